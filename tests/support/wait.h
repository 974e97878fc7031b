#pragma once

// Waiting in tests: always with a limit, so that a fault shows as a failure, never as a hang.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace test {

inline constexpr std::chrono::milliseconds default_limit{10000};

// Waits until condition holds, checking it every interval (a condition that costs more than a
// glance, such as a listing of the system's devices, takes a longer one).
bool eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds limit = default_limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

// A latch that records how often it was signalled and lets a test wait for a count.
class signal_counter {
  public:
    void notify();
    int count() const;
    bool wait_for(int count, std::chrono::milliseconds limit = default_limit) const;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    int count_ = 0;
};

// Where threads of a test meet, round after round. Not std::barrier: where the C++ run-time has no
// futex (GCC 12's libstdc++ for Windows), its wait reads the count before it takes the lock that
// the last arrival does not take to wake it, and a wake-up in between is lost for ever.
class barrier {
  public:
    explicit barrier(int count) : count_(count) {}
    // Waits until count threads have arrived in this round; false when the limit passed first.
    bool arrive_and_wait(std::chrono::milliseconds limit = default_limit);

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    const int count_;
    int arrived_ = 0;  // in this round
    unsigned round_ = 0;
};

}  // namespace test
