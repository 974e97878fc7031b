// A module that asks for the native backends when told to, as the module does on its first use:
// the backends pin the module that holds them.

#include "platform/backends.h"

extern "C" __declspec(dllexport) int pin_probe_ask_for_backends() {
    const platform::backends native = platform::native_backends();
    return native.hid != nullptr && native.clock != nullptr ? 1 : 0;
}
