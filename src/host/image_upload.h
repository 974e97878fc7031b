#pragma once

// The pad's 1-bit picture and the image report that carries it.

#include <cstdint>

#include "device/device.h"
#include "platform/image.h"

inline constexpr std::uint8_t image_report_id = 103;
inline constexpr std::uint32_t image_report_length = 2049;
inline constexpr std::uint32_t image_bits_size = 2039;
inline constexpr std::uint32_t image_max_pixels = image_bits_size * 8;  // 16312

// Built zero-filled for each upload. bits holds the pixels column by column (x from 0, within a
// column y from the top), pixel k in bit 7 - k mod 8 of byte k div 8; 1 is dark.
struct kelvane_image {
    std::uint16_t value1;
    std::uint16_t value3;
    std::uint16_t width;
    std::uint16_t height;
    std::uint8_t byte9;
    std::uint8_t bits[image_bits_size];
};

// Reduces a decoded picture to the pad's picture: dark where (red + green + blue) div 3 is below
// 128, alpha ignored; a pixel that cannot be read uses no bit. False, with a message and the
// picture untouched, when the picture has more pixels than bits holds.
bool kelvane_pack_image(const platform::image::picture &picture, kelvane_image &image);

// Report 103 of the picture, image_report_length bytes.
void kelvane_encode_image_report(const kelvane_image &image, std::uint8_t *report);

// Sends report 103: true when the device's set_feature took the 2049 bytes. Writes no message of
// its own.
bool kelvane_write_image(kelvane_device *device, const kelvane_image &image);
