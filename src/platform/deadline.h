#pragma once

// A time limit that several waits share.

#include <chrono>

namespace platform {

class deadline {
  public:
    // limit_ms below 0: no limit, and the clock is never read.
    explicit deadline(int limit_ms) : unlimited_(limit_ms < 0) {
        if (!unlimited_) {
            end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        }
    }

    // What is left of the limit in whole milliseconds, 0 once it has passed; -1 without a limit.
    int remaining_ms() const {
        if (unlimited_) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    bool passed() const { return remaining_ms() == 0; }

  private:
    bool unlimited_;
    std::chrono::steady_clock::time_point end_{};
};

}  // namespace platform
