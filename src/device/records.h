#pragma once

// Decoded feature reports and display regions, as the pad describes itself. Every record is
// built zero-filled; a decoded report whose report_id is 0 counts as not fetched.

#include <cstdint>

// Feature report 100.
struct display_info {
    std::uint8_t report_id;
    std::uint16_t display_width;
    std::uint16_t display_height;
    std::uint8_t byte5;
    std::uint8_t byte6;
    std::uint8_t byte7;
    std::uint8_t region_count;
    std::uint8_t region_text_length;
};

// Feature report 22: kept with the device, never interpreted.
struct report_22_info {
    std::uint8_t report_id;
    std::uint8_t bytes[6];
    std::uint16_t value;
};

// Feature report 23, in the pad's pen coordinates.
struct signing_area {
    std::uint8_t report_id;
    std::uint16_t x_min;
    std::uint16_t x_max;
    std::uint16_t y_min;
    std::uint16_t y_max;
};

// Feature report 11. Only has_display is interpreted; the rest is kept as the pad sent it.
struct capability_report {
    std::uint8_t report_id;
    std::uint16_t value1;
    std::uint16_t value3;
    std::uint32_t has_display;
    std::uint8_t bytes6[3];
    std::uint16_t values9[8];
    std::uint32_t values25[4];
    std::uint32_t value41;
    std::uint8_t byte42;
    std::uint16_t value43;
    std::uint32_t values45[5];
};

// Region text buffer: room for the longest text field a pad can announce (a byte, so 255) and
// its terminating zero.
inline constexpr unsigned kelvane_region_text_size = 256;

// One display region definition; type 1 is a button region.
struct kelvane_region {
    std::uint8_t number;
    std::uint32_t type;
    std::uint8_t flag0;
    std::uint8_t flag1;
    std::uint8_t flag2;
    std::uint8_t flag3;
    std::uint8_t flag4;
    std::uint8_t byte3;
    std::uint32_t value4;
    std::uint16_t x_min;
    std::uint16_t x_max;
    std::uint16_t y_min;
    std::uint16_t y_max;
    std::uint32_t value16;
    std::uint32_t value20;
    std::uint8_t opt0;
    std::uint8_t opt1;
    std::uint8_t opt2;
    std::uint8_t opt3;
    std::uint16_t extra;
    char text[kelvane_region_text_size];
};

inline constexpr std::uint32_t kelvane_button_region_type = 1;
