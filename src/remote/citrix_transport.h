#pragma once

// The CITRIXVC channel transport: pads attached to the client of a remote-desktop session,
// reached over the virtual channel "KLVN_VC" of a WFAPI library loaded at run time.

#include <cstdint>

#include "device/device.h"

extern const kelvane_transport citrix_transport;

// Slots 0 and 1.
std::int32_t citrix_connect();
std::int32_t citrix_disconnect();

// The library file this build loads.
const char *citrix_library_file();
// Whether the session monitor was started (it never ends once started).
bool citrix_monitor_started();
