#include "device/input_reports.h"

#include <cstring>

#include "device/last_error.h"
#include "platform/byte_order.h"

namespace {

struct report_layout {
    std::uint8_t id;
    std::uint32_t minimum_length;
    const char *too_short;
};

constexpr report_layout layouts[] = {
    {1, 6, "Buffer was too small to be an input coordinate buffer.\n"},
    {2, 7, "Buffer was too small to be an extended input coordinate buffer.\n"},
    {3, 11, "Buffer was too small to be an adc value buffer.\n"},
    {12, 231, "Buffer was too small to be a card swipe buffer.\n"},
    {254, 22, "Buffer was too small to be a debug coordinate buffer.\n"},
};

void set_status(kelvane_input_report &report, std::uint8_t status) {
    report.pen_down = static_cast<std::uint8_t>(status & 0x01U);
    report.status_bit4 = static_cast<std::uint8_t>(status & 0x10U);
}

// Copies region number (counting from 1) of the device's table into out; false when the table
// has no such region, or when buttons_only and it is not a button region. Region 0, the drawing
// area, is answered before the lock: most reports are the pen in the drawing area.
bool copy_region(kelvane_device *device, std::uint8_t number, kelvane_region &out,
                 bool buttons_only) {
    if (number == 0) {
        return false;
    }
    const std::lock_guard guard(device->regions_lock);
    if (number > device->display_info.region_count || device->regions == nullptr) {
        return false;
    }
    const kelvane_region &region = device->regions[number - 1U];
    if (buttons_only && region.type != kelvane_button_region_type) {
        return false;
    }
    out = region;
    return true;
}

void parse_extended_coordinate(kelvane_device *device, const std::uint8_t *b,
                               kelvane_input_report &report) {
    const std::uint8_t status = b[1];
    const std::uint8_t number = b[6];
    report.x = kelvane_get_le16(b + 2);
    report.y = kelvane_get_le16(b + 4);
    if (copy_region(device, number, report.button_region_copy, true)) {
        report.button = &report.button_region_copy;
        if (device->button_active == 0) {
            device->button_active = 1;
            device->button_region = number;
            report.type = input_report_type::button_press;
        } else if ((status & 0x01U) != 0) {
            report.type = input_report_type::button_hold;
        } else {
            device->button_active = 0;
            report.type = input_report_type::button_release;
        }
        return;
    }
    if (device->button_active != 0) {
        device->button_active = 0;
        // The press began in a region of the table, which keeps its size while the device is open.
        if (!copy_region(device, device->button_region, report.button_region_copy, false)) {
            report.button_region_copy.number = device->button_region;
        }
        report.button = &report.button_region_copy;
        report.type = input_report_type::button_leave;
        return;
    }
    report.type = input_report_type::extended_coordinate;
    set_status(report, status);
    report.region = number;
}

}  // namespace

bool kelvane_parse_input_report(kelvane_device *device, const std::uint8_t *bytes,
                                std::uint32_t length, kelvane_input_report &report) {
    std::memset(&report, 0, sizeof report);
    if (bytes == nullptr || length == 0) {
        kelvane_set_last_error(
            "Buffer passed into kelvane_parse_input_report was null or empty.\n");
        return false;
    }
    const report_layout *layout = nullptr;
    for (const report_layout &candidate : layouts) {
        if (candidate.id == bytes[0]) {
            layout = &candidate;
        }
    }
    if (layout == nullptr) {
        kelvane_set_last_error("Unknown input report in buffer.\n");
        return false;
    }
    if (length < layout->minimum_length) {
        kelvane_set_last_error("%s", layout->too_short);
        return false;
    }
    const std::uint8_t *b = bytes;
    switch (b[0]) {
        case 1:
            report.type = input_report_type::coordinate;
            set_status(report, b[1]);
            report.x = kelvane_get_le16(b + 2);
            report.y = kelvane_get_le16(b + 4);
            break;
        case 2:
            parse_extended_coordinate(device, b, report);
            break;
        case 3:
            report.type = input_report_type::adc_value;
            report.adc_kind = b[1];
            if (b[1] == 2 || b[1] == 3) {
                if (b[1] == 2) {
                    set_status(report, b[2]);
                } else {
                    report.adc_status = b[2];
                }
                for (std::size_t i = 0; i < 4; ++i) {
                    report.adc[i] = kelvane_get_le16(b + 3 + 2 * i);
                }
            }
            break;
        case 12:
            report.type = input_report_type::card_swipe;
            report.card_byte1 = b[1];
            report.card_byte2 = b[2];
            report.card_byte3 = b[3];
            report.card_byte4 = b[4];
            std::memcpy(report.track1, b + 5, sizeof report.track1);
            std::memcpy(report.track2, b + 84, sizeof report.track2);
            std::memcpy(report.track3, b + 124, sizeof report.track3);
            break;
        default:  // 254
            report.type = input_report_type::debug_coordinate;
            set_status(report, b[2]);
            for (std::size_t i = 0; i < 9; ++i) {
                report.values[i] = kelvane_get_le16(b + 3 + 2 * i);
            }
            report.last_byte = b[21];
            break;
    }
    return true;
}
