#pragma once

// The signature that the simulated build's built-in pad writes by itself: a looped cursive line,
// a swung underline and a dot.

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/pad.h"

namespace sim {

// The points of one stroke, in the pad's own coordinates.
using stroke = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// The strokes for a pad, drawn in the units of the host's pen events (x as the pad reports it, y
// scaled by the display's height over its width) and turned into the pad's coordinates.
std::vector<stroke> scripted_signature(const pad_description &pad);

// A signer at the pad: takes up the pen for lead (while the host registers its callbacks, which
// the pad cannot see), writes the scripted signature at a hand's pace, then taps the OK button
// (region 4). Returns when done.
void sign_and_tap_ok(pad &pad, std::chrono::milliseconds lead = std::chrono::milliseconds(300));

}  // namespace sim
