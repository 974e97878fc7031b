#pragma once

// The pad's input reports and their parsed records, with button tracking.

#include <cstdint>
#include <memory>

#include "device/device.h"
#include "device/records.h"

// The type codes of a parsed input report.
namespace input_report_type {
inline constexpr std::uint8_t coordinate = 1;
inline constexpr std::uint8_t extended_coordinate = 2;
inline constexpr std::uint8_t adc_value = 3;
inline constexpr std::uint8_t card_swipe = 12;
inline constexpr std::uint8_t button_press = 250;
inline constexpr std::uint8_t button_hold = 251;
inline constexpr std::uint8_t button_leave = 252;
inline constexpr std::uint8_t button_release = 253;
inline constexpr std::uint8_t debug_coordinate = 254;
}  // namespace input_report_type

// One parsed input report: the type and the fields of every variant, those the type does not use
// left 0. Zero-filled by the parser; do not copy it (button refers into the record itself).
struct kelvane_input_report {
    std::uint8_t type;

    // coordinate, extended_coordinate; also adc_value of kind 2 and debug_coordinate.
    std::uint8_t pen_down;     // status bit 0
    std::uint8_t status_bit4;  // 16 when status bit 4 is set, else 0
    // coordinate, extended_coordinate and the four button events.
    std::uint16_t x;
    std::uint16_t y;
    std::uint8_t region;  // extended_coordinate: byte 6 as received

    // The button events: the region the event concerns, as the device's table held it when the
    // report was parsed. Points at button_region_copy, which stays valid as long as the record.
    const kelvane_region *button;
    kelvane_region button_region_copy;

    // adc_value.
    std::uint32_t adc_kind;
    std::uint8_t adc_status;  // kind 3: report byte 2 whole
    std::uint16_t adc[4];

    // card_swipe.
    std::uint32_t card_byte1;
    std::uint32_t card_byte2;
    std::uint32_t card_byte3;
    std::uint32_t card_byte4;
    std::uint8_t track1[79];
    std::uint8_t track2[40];
    std::uint8_t track3[107];

    // debug_coordinate.
    std::uint16_t values[9];
    std::uint8_t last_byte;
};

// Fills report (zero-filled first) from the raw report; false with a message in
// last_error_text. Changes the device's button tracking (button_active, button_region); reads its
// region table under regions_lock. Runs on the device's read thread only, which keeps the record
// on its stack: a pad sends up to 1000 reports a second.
bool kelvane_parse_input_report(kelvane_device *device, const std::uint8_t *bytes,
                                std::uint32_t length, kelvane_input_report &report);
