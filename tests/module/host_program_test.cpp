// The zeva host program on the simulated build of the module: a whole capture, from loading the
// module by name to the SVG and PNG pictures of the strokes that the built-in pad signed, the JSON
// that scripts read, and the exit statuses and texts of a command-line tool.

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/pad.h"
#include "sim/signature_script.h"
#include "support/program_run.h"
#include "zeva.h"

namespace {

using point = std::pair<int, int>;

// The points of every polyline of the picture, in order.
std::vector<std::vector<point>> polylines(const std::string &svg) {
    std::vector<std::vector<point>> lines;
    const std::regex polyline(R"re(<polyline [^>]*points="([^"]*)")re");
    for (std::sregex_iterator it(svg.begin(), svg.end(), polyline), end; it != end; ++it) {
        std::vector<point> line;
        std::istringstream points((*it)[1].str());
        int x = 0;
        int y = 0;
        char comma = 0;
        while (points >> x >> comma >> y) {
            line.emplace_back(x, y);
        }
        lines.push_back(line);
    }
    return lines;
}

std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the zeva host with the arguments and answers its exit status and output, ending it after
// a minute.
test::program_result run_zeva(const std::string &arguments) {
    return test::run_program(KELVANE_ZEVA_PATH, arguments);
}

// The strokes that the simulated pad signs, as the host sees them: x as the pad sends it and y in
// the display's proportions.
std::vector<std::vector<point>> signed_strokes() {
    const sim::pad_description pad;
    std::vector<std::vector<point>> expected;
    for (const sim::stroke &stroke : sim::scripted_signature(pad)) {
        std::vector<point> line;
        for (const auto &[x, y] : stroke) {
            line.emplace_back(x, static_cast<int>(static_cast<double>(y) / pad.display_width *
                                                  pad.display_height));
        }
        expected.push_back(line);
    }
    return expected;
}

TEST(HostProgram, SimulatedCaptureWritesTheStrokesThePadSigned) {
    const std::string output = ::testing::TempDir() + "zeva-capture.svg";
    std::remove(output.c_str());
    ASSERT_EQ(run_zeva("--simulated capture --output \"" + output + "\"").status, 0);
    EXPECT_EQ(polylines(read_file(output)), signed_strokes());
}

// The PNG shows what the SVG shows: every signed point, placed by the SVG's view box scaled to
// the picture's width, is drawn black, and most of the picture stays white.
TEST(HostProgram, PngCaptureDrawsTheStrokesWhereTheSvgHasThem) {
    const std::string svg_path = ::testing::TempDir() + "zeva-png-frame.svg";
    const std::string png_path = ::testing::TempDir() + "zeva-capture.PNG";
    std::remove(png_path.c_str());
    ASSERT_EQ(run_zeva("--simulated capture --output \"" + svg_path + "\"").status, 0);
    ASSERT_EQ(run_zeva("-s capture -o \"" + png_path + "\"").status, 0);

    std::smatch box;
    const std::string svg = read_file(svg_path);
    ASSERT_TRUE(
        std::regex_search(svg, box, std::regex(R"re(viewBox="(-?\d+) (-?\d+) (\d+) (\d+)")re")));
    const double left = std::stod(box[1]);
    const double top = std::stod(box[2]);
    const double view_width = std::stod(box[3]);

    const std::string png = read_file(png_path);
    ASSERT_GT(png.size(), 8U);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    int width = 0;
    int height = 0;
    int channels = 0;
    const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(png.data()),
                              static_cast<int>(png.size()), &width, &height, &channels, 1),
        stbi_image_free);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(width, 600);
    const double scale = width / view_width;
    const auto grey = [&](int x, int y) { return pixels.get()[y * width + x]; };
    int points = 0;
    for (const auto &stroke : signed_strokes()) {
        for (const auto &[x, y] : stroke) {
            const int px = static_cast<int>((x - left) * scale);
            const int py = static_cast<int>((y - top) * scale);
            ASSERT_TRUE(px >= 0 && px < width && py >= 0 && py < height) << px << "," << py;
            EXPECT_LT(grey(px, py), 128) << "point " << x << "," << y << " not drawn";
            ++points;
        }
    }
    EXPECT_GT(points, 10);
    long white = 0;
    for (int i = 0; i < width * height; ++i) {
        white += pixels.get()[i] > 128 ? 1 : 0;
    }
    EXPECT_GT(white, width * height * 3L / 4);
    EXPECT_GT(grey(0, 0), 128);
}

// What scripts read: one JSON object on standard output, and nothing else there.
TEST(HostProgram, ListAndInfoGiveJsonForScripts) {
    const test::program_result listed = run_zeva("--simulated list --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const nlohmann::json pads = nlohmann::json::parse(listed.out).at("pads");
    ASSERT_EQ(pads.size(), 1U);
    const std::string path = pads[0].at("path");
    EXPECT_FALSE(path.empty());
    EXPECT_NE(pads[0].at("description").get<std::string>().find("Name = "), std::string::npos);

    const test::program_result info = run_zeva("--simulated --json info --pad \"" + path + "\"");
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json answer = nlohmann::json::parse(info.out);
    EXPECT_EQ(answer.at("path"), path);
    const auto entry = [&](int code) {
        for (const nlohmann::json &item : answer.at("info")) {
            if (item.at("code") == code) {
                return item;
            }
        }
        return nlohmann::json();
    };
    EXPECT_EQ(entry(ZEVA_INFO_DEVICE_KIND).at("value"), 1003);
    EXPECT_EQ(entry(ZEVA_INFO_SIGNING_AREA).at("value").size(), 4U);
    const std::string product = entry(ZEVA_INFO_PRODUCT_NAME).at("value");
    EXPECT_FALSE(product.empty());
    EXPECT_NE(pads[0].at("description").get<std::string>().find("Name = " + product),
              std::string::npos);
    EXPECT_EQ(entry(ZEVA_INFO_STRING_40).at("status"), ZEVA_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(entry(ZEVA_INFO_STRING_40).at("value").is_null());
}

// Exit statuses 0, 1 and 2, help and version on standard output, errors on standard error.
TEST(HostProgram, ExitsAsACommandLineToolDoes) {
    const struct {
        const char *arguments;
        int status;
        const char *out;  // expected in standard output
        const char *err;  // expected in standard error
    } cases[] = {
        {"--help", 0, "usage: zeva", ""},
        {"-h", 0, "Exit status:", ""},
        {"--version", 0, "zeva " KELVANE_VERSION, ""},
        {"", 2, "", "no command given"},
        {"bogus", 2, "", "unknown command 'bogus'"},
        {"--frobnicate list", 2, "", "unknown option '--frobnicate'"},
        {"list --pad", 2, "", "needs an argument"},
        {"show", 2, "", "show needs the image file"},
        {"--json capture", 2, "", "--json is for list and info"},
        {"list extra", 2, "", "unexpected argument 'extra'"},
        {"--module no-such-module-file list", 1, "", "cannot load no-such-module-file"},
        {"--simulated --pad no-such-pad info", 1, "", "no pad with that path"},
        {"--simulated show no-such-picture.bmp", 1, "", "cannot read no-such-picture.bmp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        const test::program_result result = run_zeva(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (c.status == 2) {
            EXPECT_NE(result.err.find("Try 'zeva --help'"), std::string::npos);
        }
    }
}

}  // namespace
