#include "sim/bmp_file.h"

#include <algorithm>

namespace sim {
namespace {

void put_le(std::vector<std::uint8_t> &out, std::uint32_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
    }
}

void set_le(std::vector<std::uint8_t> &out, std::size_t at, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

std::uint32_t component(std::uint32_t argb, unsigned shift) {
    return (argb >> shift) & 0xFF;
}

}  // namespace

std::vector<std::uint8_t> make_bmp(unsigned width, unsigned height, const pixel_colour &colour,
                                   bmp_layout layout) {
    const unsigned bits = layout.bits_per_pixel;
    const bool palette_format = bits <= 8;
    const bool masks = layout.bitfields && (bits == 16 || bits == 32);
    std::vector<std::uint32_t> palette;
    if (palette_format) {
        const std::size_t capacity = std::size_t{1} << bits;
        for (unsigned y = 0; y < height; ++y) {
            for (unsigned x = 0; x < width; ++x) {
                const std::uint32_t c = colour(x, y) & 0xFFFFFF;
                if (palette.size() < capacity &&
                    std::find(palette.begin(), palette.end(), c) == palette.end()) {
                    palette.push_back(c);
                }
            }
        }
        if (palette.empty()) {
            palette.push_back(0);
        }
    }
    const std::uint32_t row_bytes = (width * bits + 31) / 32 * 4;
    const std::uint32_t offset =
        14 + 40 + (masks ? 12 : 0) + static_cast<std::uint32_t>(palette.size()) * 4;
    std::vector<std::uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    put_le(out, 0, 4);  // file size, set below
    put_le(out, 0, 4);
    put_le(out, offset, 4);
    put_le(out, 40, 4);
    put_le(out, width, 4);
    const auto signed_height = static_cast<std::int32_t>(height);
    put_le(out, static_cast<std::uint32_t>(layout.top_down ? -signed_height : signed_height), 4);
    put_le(out, 1, 2);
    put_le(out, bits, 2);
    put_le(out, masks ? 3 : 0, 4);
    put_le(out, row_bytes * height, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, static_cast<std::uint32_t>(palette.size()), 4);
    put_le(out, 0, 4);
    if (masks && bits == 16) {
        put_le(out, 0xF800, 4);
        put_le(out, 0x07E0, 4);
        put_le(out, 0x001F, 4);
    } else if (masks) {
        put_le(out, 0x00FF0000, 4);
        put_le(out, 0x0000FF00, 4);
        put_le(out, 0x000000FF, 4);
    }
    for (const std::uint32_t c : palette) {
        put_le(out, c, 3);  // blue, green, red
        out.push_back(0);
    }
    for (unsigned row = 0; row < height; ++row) {
        const unsigned y = layout.top_down ? row : height - 1 - row;
        std::vector<std::uint8_t> line(row_bytes, 0);
        for (unsigned x = 0; x < width; ++x) {
            const std::uint32_t argb = colour(x, y);
            const std::uint32_t r = component(argb, 16);
            const std::uint32_t g = component(argb, 8);
            const std::uint32_t b = component(argb, 0);
            if (palette_format) {
                const auto found = std::find(palette.begin(), palette.end(), argb & 0xFFFFFF);
                const auto index = static_cast<std::uint32_t>(
                    found == palette.end() ? 0 : found - palette.begin());
                const unsigned bit = x * bits;
                line[bit / 8] |= static_cast<std::uint8_t>(index << (8 - bits - bit % 8));
            } else if (bits == 16) {
                const std::uint32_t v = masks ? ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)
                                              : ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
                line[2 * x] = static_cast<std::uint8_t>(v & 0xFF);
                line[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            } else {
                const unsigned at = x * bits / 8;
                line[at] = static_cast<std::uint8_t>(b);
                line[at + 1] = static_cast<std::uint8_t>(g);
                line[at + 2] = static_cast<std::uint8_t>(r);
                if (bits == 32) {
                    line[at + 3] = static_cast<std::uint8_t>(component(argb, 24));
                }
            }
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    set_le(out, 2, static_cast<std::uint32_t>(out.size()));
    return out;
}

}  // namespace sim
