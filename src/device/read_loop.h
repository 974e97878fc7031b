#pragma once

// Delivering input reports to a device's listeners, and the session's read loop.

#include <cstdint>

#include "device/device.h"

// Parses one raw report, hands the record to every listener in list order, releases it. A report
// that fails to parse reaches no listener.
void kelvane_dispatch_input(kelvane_device *device, const std::uint8_t *bytes,
                            std::uint32_t length);

// The body of a session's read thread; returns 1 when the loop ends.
std::int32_t kelvane_read_loop(kelvane_device *device);

// Ends the loop; unless called on the loop's own thread, returns only after it has ended.
void kelvane_stop_read_loop(kelvane_device *device);
