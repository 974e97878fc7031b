#include "zeva_drawing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zeva_system.h"

namespace zeva {
namespace {

// The strokes' extent in pad units, with a margin, and the width of the line drawn.
struct frame {
    std::int32_t left, top, width, height, line;
};

frame frame_of(const strokes &drawn) {
    std::int32_t min_x = 0, max_x = 1, min_y = 0, max_y = 1;
    bool first = true;
    for (const auto &stroke : drawn) {
        for (const point &p : stroke) {
            min_x = first ? p.first : std::min(min_x, p.first);
            max_x = first ? p.first : std::max(max_x, p.first);
            min_y = first ? p.second : std::min(min_y, p.second);
            max_y = first ? p.second : std::max(max_y, p.second);
            first = false;
        }
    }
    const std::int32_t margin = std::max(10, std::max(max_x - min_x, max_y - min_y) / 20);
    const std::int32_t width = max_x - min_x + 2 * margin;
    const std::int32_t height = max_y - min_y + 2 * margin;
    return {min_x - margin, min_y - margin, width, height,
            std::max(1, std::max(width, height) / 150)};
}

// Pictures are 600 pixels wide, their height as the strokes' extent asks.
constexpr std::int32_t picture_width = 600;

bool write_svg(const std::string &path, const strokes &drawn) {
    const frame f = frame_of(drawn);
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "zeva: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%d %d %d %d\" "
                 "width=\"%d\" height=\"%d\">\n"
                 "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"white\"/>\n",
                 f.left, f.top, f.width, f.height, picture_width,
                 std::max(1, picture_width * f.height / std::max(1, f.width)), f.left, f.top,
                 f.width, f.height);
    for (const auto &stroke : drawn) {
        std::fprintf(file,
                     "<polyline fill=\"none\" stroke=\"black\" stroke-width=\"%d\" "
                     "stroke-linecap=\"round\" stroke-linejoin=\"round\" points=\"",
                     f.line);
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            std::fprintf(file, "%s%d,%d", i == 0 ? "" : " ", stroke[i].first, stroke[i].second);
        }
        std::fprintf(file, "\"/>\n");
    }
    std::fprintf(file, "</svg>\n");
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "zeva: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The strokes drawn black on white, as the SVG shows them: round pens along each segment.
gray_picture draw(const strokes &drawn) {
    const frame f = frame_of(drawn);
    const double scale = static_cast<double>(picture_width) / std::max(1, f.width);
    gray_picture picture;
    picture.width = picture_width;
    picture.height = std::max(1, static_cast<int>(std::lround(f.height * scale)));
    picture.pixels.assign(
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height), 0xFF);
    const double radius = std::max(0.75, f.line * scale / 2);
    const auto dot = [&](double cx, double cy) {
        const int x0 = std::max(0, static_cast<int>(std::floor(cx - radius)));
        const int x1 = std::min(picture.width - 1, static_cast<int>(std::ceil(cx + radius)));
        const int y0 = std::max(0, static_cast<int>(std::floor(cy - radius)));
        const int y1 = std::min(picture.height - 1, static_cast<int>(std::ceil(cy + radius)));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) {
                    picture.pixels[static_cast<std::size_t>(y) *
                                       static_cast<std::size_t>(picture.width) +
                                   static_cast<std::size_t>(x)] = 0;
                }
            }
        }
    };
    const auto at = [&](const point &p) {
        return std::pair<double, double>{(p.first - f.left) * scale, (p.second - f.top) * scale};
    };
    for (const auto &stroke : drawn) {
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            const auto [x1, y1] = at(stroke[i]);
            const auto [x0, y0] = i == 0 ? at(stroke[i]) : at(stroke[i - 1]);
            // Dots half a pixel apart, so the segment has no gaps.
            const int steps = std::max(1, static_cast<int>(std::hypot(x1 - x0, y1 - y0) * 2));
            for (int step = 0; step <= steps; ++step) {
                const double t = static_cast<double>(step) / steps;
                dot(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t);
            }
        }
    }
    return picture;
}

bool ends_with_png(const std::string &path) {
    if (path.size() < 4) {
        return false;
    }
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".png";
}

}  // namespace

bool write_picture(const std::string &path, const strokes &drawn) {
    if (!ends_with_png(path)) {
        return write_svg(path, drawn);
    }
    std::string error;
    if (!write_png(path, draw(drawn), error)) {
        std::fprintf(stderr, "zeva: cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace zeva
