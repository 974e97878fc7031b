#include "platform/linux/report_descriptor.h"

#include <array>
#include <vector>

namespace platform::linux_backend {
namespace {

// Item types and tags of the short items that matter here (HID 1.11, 6.2.2).
enum item_type : std::uint8_t { main_item = 0, global_item = 1, local_item = 2 };
inline constexpr std::uint8_t tag_input = 0x8;
inline constexpr std::uint8_t tag_output = 0x9;
inline constexpr std::uint8_t tag_feature = 0xB;
inline constexpr std::uint8_t tag_report_size = 0x7;
inline constexpr std::uint8_t tag_report_id = 0x8;
inline constexpr std::uint8_t tag_report_count = 0x9;
inline constexpr std::uint8_t tag_push = 0xA;
inline constexpr std::uint8_t tag_pop = 0xB;
inline constexpr std::uint8_t long_item_prefix = 0xFE;

// Limits of the kernel's parser, which refuses a descriptor beyond them: no hidraw node exists
// for such a device.
inline constexpr std::size_t max_push_depth = 4;
inline constexpr std::uint64_t max_report_bits = 16384ULL * 8;

// The global state that push and pop save and restore.
struct globals {
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint8_t report_id = 0;
};

std::uint32_t item_value(const std::uint8_t *data, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    }
    return value;
}

std::uint32_t bytes_with_id(std::uint64_t bits) {
    return static_cast<std::uint32_t>((bits + 7) / 8 + 1);
}

}  // namespace

std::optional<report_lengths> parse_report_lengths(const std::uint8_t *descriptor,
                                                   std::size_t size) {
    if (descriptor == nullptr && size > 0) {
        return std::nullopt;
    }
    // Bits declared so far for each kind (input, output, feature) and report id.
    std::array<std::array<std::uint64_t, 256>, 3> bits{};
    std::array<std::array<bool, 256>, 3> present{};
    globals current;
    std::vector<globals> stack;

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == long_item_prefix) {
            if (size - at < 3) {
                return std::nullopt;
            }
            const std::size_t data_size = descriptor[at + 1];
            if (size - at - 3 < data_size) {
                return std::nullopt;
            }
            at += 3 + data_size;  // no long item is defined; skipped
            continue;
        }
        const std::size_t data_size = (prefix & 3U) == 3U ? 4 : (prefix & 3U);
        if (size - at - 1 < data_size) {
            return std::nullopt;
        }
        const auto type = static_cast<std::uint8_t>((prefix >> 2) & 3U);
        const auto tag = static_cast<std::uint8_t>(prefix >> 4);
        const std::uint32_t value = item_value(descriptor + at + 1, data_size);
        at += 1 + data_size;

        if (type == main_item && (tag == tag_input || tag == tag_output || tag == tag_feature)) {
            const std::size_t kind = tag == tag_input ? 0 : tag == tag_output ? 1 : 2;
            std::uint64_t &total = bits[kind][current.report_id];
            total += static_cast<std::uint64_t>(current.report_size) * current.report_count;
            if (total > max_report_bits) {
                return std::nullopt;
            }
            present[kind][current.report_id] = true;
        } else if (type == global_item) {
            switch (tag) {
                case tag_report_size:
                    current.report_size = value;
                    break;
                case tag_report_count:
                    current.report_count = value;
                    break;
                case tag_report_id:
                    if (value == 0 || value > 255) {
                        return std::nullopt;
                    }
                    current.report_id = static_cast<std::uint8_t>(value);
                    break;
                case tag_push:
                    if (stack.size() == max_push_depth) {
                        return std::nullopt;
                    }
                    stack.push_back(current);
                    break;
                case tag_pop:
                    if (stack.empty()) {
                        return std::nullopt;
                    }
                    current = stack.back();
                    stack.pop_back();
                    break;
                default:
                    break;
            }
        }
        // Local items, collections and reserved items do not change a report's size.
    }

    report_lengths lengths;
    std::uint32_t *const results[3] = {&lengths.input, &lengths.output, &lengths.feature};
    for (std::size_t kind = 0; kind < 3; ++kind) {
        for (std::size_t id = 0; id < 256; ++id) {
            if (present[kind][id]) {
                const std::uint32_t length = bytes_with_id(bits[kind][id]);
                if (length > *results[kind]) {
                    *results[kind] = length;
                }
            }
        }
    }
    return lengths;
}

}  // namespace platform::linux_backend
