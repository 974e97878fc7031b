#pragma once

// One blocking read of a simulated device's input, as a HID stack reads an interface: it waits for
// a report, the close event, or the device's leaving (unplugged, or taken away when an event for
// that is given). A device that leaves ends the pending read with nothing and marks the handle
// gone, so that its later reads fail. Device is anything with input_ready(), next_input() and
// unplugged(), as sim::pad; waiting(+1) and waiting(-1) go around the wait, for a count of the
// reads that wait for input.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/event.h"
#include "platform/hid.h"
#include "platform/system_error.h"

namespace sim {

template <typename Device, typename Waiting>
platform::hid::read_result read_device_input(Device &device, platform::event *close_event,
                                             const platform::event *taken_away,
                                             std::uint8_t *buffer, std::size_t capacity,
                                             std::size_t &count, std::atomic<bool> &gone,
                                             Waiting &&waiting) {
    count = 0;
    if (gone) {
        platform::set_last_error(platform::failure::device_gone);
        return platform::hid::read_result::failed;
    }
    const platform::event *const events[] = {close_event, device.input_ready(), taken_away};
    struct waiting_scope {
        Waiting &waiting;
        explicit waiting_scope(Waiting &w) : waiting(w) { waiting(+1); }
        ~waiting_scope() { waiting(-1); }
        waiting_scope(const waiting_scope &) = delete;
        waiting_scope &operator=(const waiting_scope &) = delete;
    } const scope(waiting);
    for (;;) {
        const int which = platform::wait_any(events, 3, platform::wait_forever);
        if (which == 0) {
            return platform::hid::read_result::closed;
        }
        if (which < 0) {
            return platform::hid::read_result::failed;
        }
        if (which == 1) {
            if (std::optional<std::vector<std::uint8_t>> report = device.next_input()) {
                count = std::min(capacity, report->size());
                std::memcpy(buffer, report->data(), count);
                return platform::hid::read_result::report;
            }
        }
        if (which == 2 || device.unplugged()) {
            gone = true;
            return platform::hid::read_result::report;
        }
        // Another reader took the report that woke this one; wait again.
    }
}

}  // namespace sim
