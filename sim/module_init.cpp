// The simulated build of the module: the simulated backends with one built-in pad, installed
// when the module file is loaded, before the host can call ZEVA_Initialize.

#include "platform/backends.h"
#include "sim/hid_backend.h"

namespace {

[[gnu::constructor]] void install_simulated_backends() {
    // Lives until the process ends, as installed backends do.
    static sim::hid_backend hid;
    hid.add(sim::pad_interface("/dev/hidraw-sim0", std::make_shared<sim::pad>()));
    platform::install_backends({.hid = &hid});
}

}  // namespace
