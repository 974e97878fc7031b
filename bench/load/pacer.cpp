#include "load/pacer.h"

#include <sys/prctl.h>

#include "load/proc_stats.h"
#include "load/processes.h"

namespace load {

pacer::pacer(unsigned pads, unsigned rate, std::function<void(unsigned)> due,
             std::atomic<std::uint64_t> &offered)
    : pads_(pads), rate_(rate), due_(std::move(due)), offered_(offered) {}

pacer::~pacer() {
    stop();
}

void pacer::start(std::uint64_t start_ns) {
    if (pads_ == 0 || rate_ == 0 || thread_.joinable()) {
        return;
    }
    thread_ = std::thread([this, start_ns] { run(start_ns); });
    tid_.wait(0);  // the id is set as the thread's first act
}

void pacer::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void pacer::run(std::uint64_t start_ns) {
    tid_ = current_thread_id();
    tid_.notify_all();
    // Wake at the report's time, not up to 50 us later with the default timer slack, which
    // would bunch reports of pads that are meant to be apart.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const std::uint64_t per_second = static_cast<std::uint64_t>(rate_) * pads_;
    for (std::uint64_t made = 0; !stopping_.load(std::memory_order_relaxed); ++made) {
        // Report `made` is pad made % pads at made / (rate * pads) seconds.
        const std::uint64_t at = start_ns + made * std::uint64_t{1000000000} / per_second;
        if (monotonic_ns() < at) {
            sleep_until_ns(at);
        }
        due_(static_cast<unsigned>(made % pads_));
        offered_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace load
