// The simulated build of the module: the simulated backends with one built-in pad, installed
// when the module file is loaded, before the host can call ZEVA_Initialize. Once a session has
// started on the pad (report 10), the pad's signer writes a short signature and taps the OK
// button.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/backends.h"
#include "platform/thread.h"
#include "sim/hid_backend.h"
#include "sim/hid_decorator.h"
#include "sim/notices_backend.h"
#include "sim/signature_script.h"

namespace {

constexpr std::uint8_t session_start_report = 10;

// The simulated HID stack, with an ear for the session-start report.
class watched_hid final : public sim::hid_decorator {
  public:
    watched_hid() : hid_decorator(hid) {}

    sim::hid_backend hid;

    // Waits for the next session-start report sent to the pad.
    void wait_for_session_start() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return session_starts_ > seen_; });
        seen_ = session_starts_;
    }

    bool set_feature(platform::hid::device_handle &handle, const std::uint8_t *bytes,
                     std::size_t length) override {
        const bool sent = hid_decorator::set_feature(handle, bytes, length);
        if (sent && length > 0 && bytes[0] == session_start_report) {
            {
                const std::lock_guard guard(lock_);
                ++session_starts_;
            }
            changed_.notify_all();
        }
        return sent;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned session_starts_ = 0;
    unsigned seen_ = 0;
};

void sign_at_every_session(watched_hid *hid, std::shared_ptr<sim::pad> pad) {
    for (;;) {
        hid->wait_for_session_start();
        sim::sign_and_tap_ok(*pad);
    }
}

[[gnu::constructor]] void install_simulated_backends() {
    // They live until the process ends, as installed backends do; the signer never stops.
    auto *hid = new watched_hid;
    auto *notices = new sim::notices_backend;  // the simulated stack, not the machine's udev
    auto pad = std::make_shared<sim::pad>();
    hid->hid.add(sim::pad_interface("/dev/hidraw-sim0", pad));
    platform::install_backends({.hid = hid, .device_notices = notices});
    // The module's kind of thread: a std::thread detached at once sometimes never runs with
    // mingw's winpthreads under Wine.
    platform::start_detached_thread(
        [hid, pad = std::move(pad)] { sign_at_every_session(hid, pad); });
}

}  // namespace
