// What a test build of a front serves: with KLVANVC_SIMULATED_PAD=1 a simulated pad under
// /dev/hidraw-sim0 that signs by itself once a session has started on it (report 10), with =still
// one that never signs, and otherwise this machine's pads. KLVANVC_RECORD=FILE appends each report
// the simulated pad is sent to FILE, as "feature HEX" or "output HEX", one a line.

#include "peer/simulated_pad.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "peer/served_pads.h"
#include "sim/hid_decorator.h"
#include "sim/notices_backend.h"
#include "sim/session_watch.h"

namespace peer {

namespace {

constexpr const char *simulated_pad_path = "/dev/hidraw-sim0";

// The simulated stack with feature reports that can be held back.
class holding_hid final : public sim::hid_decorator {
  public:
    explicit holding_hid(std::FILE *record) : hid_decorator(watched), watched(record) {}

    sim::session_watching_hid watched;

    void hold(bool held) {
        {
            const std::lock_guard guard(lock_);
            held_ = held;
        }
        changed_.notify_all();
    }
    bool set_feature(platform::hid::device_handle &handle, const std::uint8_t *bytes,
                     std::size_t length) override {
        wait_until_let_go();
        return hid_decorator::set_feature(handle, bytes, length);
    }
    bool get_feature(platform::hid::device_handle &handle, std::uint8_t *bytes,
                     std::size_t length) override {
        wait_until_let_go();
        return hid_decorator::get_feature(handle, bytes, length);
    }

  private:
    void wait_until_let_go() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !held_; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
};

// The simulated pad once served; it lives until the process ends, as the system's backends do.
std::atomic<holding_hid *> served_stack{nullptr};

served_pads simulated_pad(const char *record_file, bool signs) {
    std::FILE *record = record_file == nullptr ? nullptr : std::fopen(record_file, "a");
    auto *hid = new holding_hid(record);
    auto *notices = new sim::notices_backend;
    hid->watched.hid.attach_notices(notices);
    auto pad = std::make_shared<sim::pad>();
    hid->watched.hid.add(sim::pad_interface(simulated_pad_path, pad));
    if (signs) {
        sim::sign_at_every_session(hid->watched, std::move(pad));  // the signer never stops
    }
    served_stack = hid;
    return {local_pads(*hid), notices};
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
    holding_hid *const stack = served_stack.load();
    if (stack == nullptr) {
        return false;
    }
    stack->watched.hid.remove(simulated_pad_path);
    return true;
}

std::optional<int> open_handles() {
    holding_hid *const stack = served_stack.load();
    if (stack == nullptr) {
        return std::nullopt;
    }
    return stack->watched.hid.open_handles();
}

bool hold_feature_reports(bool held) {
    holding_hid *const stack = served_stack.load();
    if (stack == nullptr) {
        return false;
    }
    stack->hold(held);
    return true;
}

}  // namespace simulated

}  // namespace peer
