#pragma once

// Drawing a captured signature into a picture file: SVG, or PNG for a name ending in .png.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zeva {

// One stroke: the points while the pen was down, in pad units.
using point = std::pair<std::int32_t, std::int32_t>;
using strokes = std::vector<std::vector<point>>;

// Draws the strokes into the file, PNG when its name ends in .png (in any letter case), SVG
// otherwise; false, told on standard error, when it cannot be written.
bool write_picture(const std::string &path, const strokes &drawn);

}  // namespace zeva
