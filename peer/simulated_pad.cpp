// What a test build of a front serves: with KLVANVC_SIMULATED_PAD=1 a simulated pad under
// /dev/hidraw-sim0 that signs by itself once a session has started on it (report 10), with =still
// one that never signs, and otherwise this machine's pads. KLVANVC_RECORD=FILE appends each report
// the simulated pad is sent to FILE, as "feature HEX" or "output HEX", one a line.

#include "peer/simulated_pad.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "peer/served_pads.h"
#include "sim/feature_holding_hid.h"
#include "sim/notices_backend.h"
#include "sim/session_watch.h"
#include "sim/signature_script.h"

namespace peer {

namespace {

constexpr const char *simulated_pad_path = "/dev/hidraw-sim0";

// The simulated stack, which watches for session starts and records what the pad is sent, with
// feature reports that can be held back.
struct simulated_stack {
    explicit simulated_stack(std::FILE *record) : watched(record) {}
    sim::session_watching_hid watched;
    sim::feature_holding_hid held{watched};
    std::shared_ptr<sim::pad> pad = std::make_shared<sim::pad>();
};

// The simulated pad once served; it lives until the process ends, as the system's backends do.
std::atomic<simulated_stack *> served_stack{nullptr};

served_pads simulated_pad(const char *record_file, bool signs) {
    std::FILE *record = record_file == nullptr ? nullptr : std::fopen(record_file, "a");
    auto *stack = new simulated_stack(record);
    auto *notices = new sim::notices_backend;
    stack->watched.hid.attach_notices(notices);
    stack->watched.hid.add(sim::pad_interface(simulated_pad_path, stack->pad));
    if (signs) {
        sim::sign_at_every_session(stack->watched, stack->pad);  // the signer never stops
    }
    served_stack = stack;
    return {local_pads(stack->held), notices};
}

}  // namespace

served_pads pads_to_serve() {
    static const served_pads served = [] {
        const char *wanted = std::getenv("KLVANVC_SIMULATED_PAD");
        const bool signs = wanted != nullptr && std::strcmp(wanted, "1") == 0;
        if (!signs && (wanted == nullptr || std::strcmp(wanted, "still") != 0)) {
            return machine_pads();
        }
        return simulated_pad(std::getenv("KLVANVC_RECORD"), signs);
    }();
    return served;
}

namespace simulated {

bool unplug() {
    simulated_stack *const stack = served_stack.load();
    if (stack == nullptr) {
        return false;
    }
    stack->watched.hid.remove(simulated_pad_path);
    return true;
}

bool sign() {
    simulated_stack *const stack = served_stack.load();
    if (stack == nullptr) {
        return false;
    }
    sim::sign_and_tap_ok(*stack->pad, std::chrono::milliseconds(0));
    return true;
}

std::optional<int> open_handles() {
    simulated_stack *const stack = served_stack.load();
    if (stack == nullptr) {
        return std::nullopt;
    }
    return stack->watched.hid.open_handles();
}

bool hold_feature_reports(bool held) {
    simulated_stack *const stack = served_stack.load();
    if (stack == nullptr) {
        return false;
    }
    stack->held.hold(held);
    return true;
}

bool wait_feature_reports_held(int count, std::chrono::milliseconds limit) {
    simulated_stack *const stack = served_stack.load();
    return stack != nullptr && stack->held.wait_held(count, limit);
}

}  // namespace simulated

}  // namespace peer
