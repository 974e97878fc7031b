#pragma once

// A HID backend that hands every call on to another one, and whose feature reports (get and set)
// wait while they are held: a pad that is slow to answer, for tests of who waits for it.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sim/hid_decorator.h"

namespace sim {

class feature_holding_hid final : public hid_decorator {
  public:
    explicit feature_holding_hid(platform::hid::backend &inner) : hid_decorator(inner) {}

    // Held: feature reports wait from now on; let go: every waiting one goes on.
    void hold(bool held);
    // Waits until at least count feature reports wait at once; false after the limit.
    bool wait_held(int count, std::chrono::milliseconds limit) const;

    bool set_feature(platform::hid::device_handle &handle, const std::uint8_t *bytes,
                     std::size_t length) override;
    bool get_feature(platform::hid::device_handle &handle, std::uint8_t *bytes,
                     std::size_t length) override;

  private:
    void wait_until_let_go();

    mutable std::mutex lock_;  // held_ and waiting_
    mutable std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

}  // namespace sim
