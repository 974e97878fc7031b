#pragma once

// BMP files built in memory, for tests, benchmarks, fuzz seeds and the demo pad.

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

struct bmp_layout {
    unsigned bits_per_pixel = 24;  // 1, 4, 8 (with a palette), 16, 24 or 32
    bool top_down = false;         // rows from the top (negative height) instead of from the bottom
    bool bitfields = false;        // 16 and 32 bits: explicit colour masks (565 and 8888)
};

// The colour of pixel (x, y) as alpha, red, green, blue (alpha is kept by 32-bit files only).
using pixel_colour = std::function<std::uint32_t(unsigned x, unsigned y)>;

// A BMP file of the picture. Palette formats take the distinct colours in the order met; a
// picture with more colours than the palette holds keeps the first ones and maps the rest to
// entry 0. 16-bit files keep the top 5 (6 for green with bitfields) bits of each component.
std::vector<std::uint8_t> make_bmp(unsigned width, unsigned height, const pixel_colour &colour,
                                   bmp_layout layout = {});

inline constexpr std::uint32_t opaque_black = 0xFF000000;
inline constexpr std::uint32_t opaque_white = 0xFFFFFFFF;

}  // namespace sim
