#include "sim/signature_script.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace sim {

std::vector<stroke> scripted_signature(const pad_description &pad) {
    const double y_to_pad = static_cast<double>(pad.display_width) / pad.display_height;
    const auto at = [&](double x, double y) {
        return std::pair{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y * y_to_pad)};
    };
    std::vector<stroke> strokes(3);
    // A looped cursive line: a prolate cycloid, four loops.
    const double pi = std::acos(-1.0);
    for (int i = 0; i <= 45; ++i) {
        const double t = pi + i * pi / 6;
        strokes[0].push_back(at(1500 + 190 * t - 420 * std::sin(t), 360 + 230 * std::cos(t)));
    }
    // A swung underline.
    for (int i = 0; i <= 10; ++i) {
        const double u = i / 10.0;
        strokes[1].push_back(at(1300 + 5200 * u, 670 - 50 * std::sin(u * pi)));
    }
    // A dot.
    strokes[2] = {at(6900, 200), at(6920, 205)};
    return strokes;
}

void sign_and_tap_ok(pad &pad, std::chrono::milliseconds lead) {
    constexpr std::uint8_t ok_button_region = 4;
    std::this_thread::sleep_for(lead);
    for (const stroke &s : scripted_signature(pad.description())) {
        pad.send_stroke(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pad.send_button_tap(ok_button_region);
}

}  // namespace sim
