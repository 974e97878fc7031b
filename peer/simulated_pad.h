#pragma once

// What a test that drives a front's test build from outside may do to the simulated pad the front
// serves (peer/simulated_pad.cpp, KLVANVC_SIMULATED_PAD). Each answers false, or none, while the
// front serves no simulated pad.

#include <chrono>
#include <optional>

namespace peer::simulated {

// The pad is unplugged: a read waiting on it ends, the listing no longer has it, and the notices
// tell of its removal.
bool unplug();

// The pad writes the scripted signature and taps OK now (sim::sign_and_tap_ok), without waiting
// for a session start: for a test whose host says when it waits for the pen. Returns when done.
bool sign();

// How many handles of the simulated HID stack are open (every pad the module opened, once each).
std::optional<int> open_handles();

// While held, feature reports to and from the pad wait until they are let go: a pad that is slow
// to answer.
bool hold_feature_reports(bool held);
// Waits until at least count feature reports wait at once; false after the limit.
bool wait_feature_reports_held(int count, std::chrono::milliseconds limit);

}  // namespace peer::simulated
