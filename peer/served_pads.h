#pragma once

// The pads a front of the peer serves, and the notices of their arrivals and removals. What ships
// serves this machine's own (machine_pads.cpp); a test build of a front links simulated_pad.cpp
// instead, which can serve a simulated pad.

#include "peer/peer_core.h"
#include "platform/backends.h"
#include "platform/device_notices.h"

namespace peer {

struct served_pads {
    pad_source pads;
    platform::device_notices::backend *notices = nullptr;
};

// This machine's pads through the system's HID stack and its device notices.
inline served_pads machine_pads() {
    const platform::backends native = platform::native_backends();
    return {local_pads(*native.hid), native.device_notices};
}

// The pads this front serves; their backends last until the process ends.
served_pads pads_to_serve();

}  // namespace peer
