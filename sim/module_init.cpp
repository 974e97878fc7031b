// The simulated build of the module: the simulated backends with one built-in pad, installed
// when the module file is loaded, before the host can call ZEVA_Initialize. Once a session has
// started on the pad (report 10), the pad's signer writes a short signature and taps the OK
// button.

#include <memory>
#include <utility>

#include "platform/backends.h"
#include "sim/notices_backend.h"
#include "sim/session_watch.h"

namespace {

[[gnu::constructor]] void install_simulated_backends() {
    // They live until the process ends, as installed backends do; the signer never stops.
    auto *hid = new sim::session_watching_hid;
    auto *notices = new sim::notices_backend;  // the simulated stack, not the machine's udev
    auto pad = std::make_shared<sim::pad>();
    hid->hid.add(sim::pad_interface("/dev/hidraw-sim0", pad));
    platform::install_backends({.hid = hid, .device_notices = notices});
    sim::sign_at_every_session(*hid, std::move(pad));
}

}  // namespace
