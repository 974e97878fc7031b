#pragma once

// The byte lengths of a HID device's reports, from its report descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::linux_backend {

// The longest report of each kind in bytes, with the report id byte counted as the system's HID
// capabilities count it: one byte before every report, also when the device numbers none (it is
// then 0). A kind the device has no report of has length 0.
struct report_lengths {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
    std::uint32_t feature = 0;
};

// None when the descriptor cannot be a valid one: an item runs past the end, a report id is 0,
// a pop has no push before it, pushes nest too deep, or a report grows beyond what HID allows.
std::optional<report_lengths> parse_report_lengths(const std::uint8_t *descriptor,
                                                   std::size_t size);

}  // namespace platform::linux_backend
