#pragma once

// Pads producing reports on a clock: each of `pads` pads makes `rate` reports a second, pad i a
// fraction i/pads of a period after pad 0, as independent pads would. A pacer that falls behind
// makes the reports it owes at once, so that the count offered follows the clock, not the
// consumer.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace load {

class pacer {
  public:
    // due(pad) makes one report of that pad; offered counts every report made.
    pacer(unsigned pads, unsigned rate, std::function<void(unsigned)> due,
          std::atomic<std::uint64_t> &offered);
    ~pacer();
    pacer(const pacer &) = delete;
    pacer &operator=(const pacer &) = delete;

    // Starts making reports from start_ns on the monotonic clock (shared by every process).
    void start(std::uint64_t start_ns);
    void stop();
    // The pacing thread's id, once started.
    pid_t thread_id() const { return tid_.load(); }

  private:
    void run(std::uint64_t start_ns);

    unsigned pads_;
    unsigned rate_;
    std::function<void(unsigned)> due_;
    std::atomic<std::uint64_t> &offered_;
    std::atomic<bool> stopping_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

}  // namespace load
