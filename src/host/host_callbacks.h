#pragma once

// The host's callbacks, module-wide: the latest ZEVA_SetCallback replaces all four values.

#include <atomic>
#include <cstdint>

#include "zeva.h"

struct host_callbacks {
    // Each value is stored and read whole; read threads read them while the host registers.
    std::atomic<zeva_pen_callback> pen_callback{nullptr};
    std::atomic<zeva_button_callback> button_callback{nullptr};
    std::atomic<zeva_error_callback> error_callback{nullptr};
    std::atomic<std::uintptr_t> user_value{0};
};

extern host_callbacks registered_callbacks;

// Tells the host's error callback the calling thread's last error text, when a user value other
// than 0 and an error callback are registered.
void report_error_to_host();
