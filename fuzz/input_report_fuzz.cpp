// Arbitrary bytes as input reports of a pad with buttons: the parser refuses or parses them
// without reading past the bytes, and its button tracking stays consistent from one input to the
// next (the device, and so the tracking state, lives across inputs).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/input_reports.h"

namespace {

constexpr std::uint32_t types[] = {0, 1, 2, 1, 7};
constexpr std::uint8_t region_count = sizeof types / sizeof types[0];

kelvane_device &device() {
    static kelvane_device *d = [] {
        auto *made = new kelvane_device;
        made->display_info.report_id = 100;
        made->display_info.region_count = region_count;
        made->display_info.region_text_length = 20;
        made->regions = std::make_unique<kelvane_region[]>(region_count);
        for (std::uint8_t i = 0; i < region_count; ++i) {
            made->regions[i].number = static_cast<std::uint8_t>(i + 1);
            made->regions[i].type = types[i];
        }
        return made;
    }();
    return *d;
}

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    kelvane_device &d = device();
    // A copy of exactly the input, so that a read past its end is seen.
    auto *bytes = size > 0 ? new std::uint8_t[size] : nullptr;
    if (size > 0) {
        std::memcpy(bytes, data, size);
    }
    const std::uint8_t active_before = d.button_active;
    const std::uint8_t region_before = d.button_region;
    kelvane_input_report parsed;
    const kelvane_input_report *report =
        kelvane_parse_input_report(&d, bytes, static_cast<std::uint32_t>(size), parsed) ? &parsed
                                                                                        : nullptr;
    if (report == nullptr) {
        check(d.button_active == active_before && d.button_region == region_before);
    } else {
        const std::uint8_t t = report->type;
        const bool button_event =
            t >= input_report_type::button_press && t <= input_report_type::button_release;
        check(button_event == (report->button != nullptr));
        if (button_event) {
            check(report->button == &report->button_region_copy);
            check(report->button->number >= 1 && report->button->number <= region_count);
            check(t == input_report_type::button_leave ||
                  report->button->type == kelvane_button_region_type);
        }
        if (t == input_report_type::button_press || t == input_report_type::button_hold) {
            check(d.button_active == 1);
        } else if (button_event || t == input_report_type::extended_coordinate) {
            check(d.button_active == 0);
        } else {
            check(d.button_active == active_before && d.button_region == region_before);
        }
        check(d.button_active == 0 || (d.button_region >= 1 && d.button_region <= region_count &&
                                       types[d.button_region - 1U] == 1));
    }
    delete[] bytes;
    return 0;
}
