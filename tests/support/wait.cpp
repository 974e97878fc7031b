#include "support/wait.h"

namespace test {

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // State owned by other threads that offers no event of its own.
        std::this_thread::sleep_for(interval);
    }
    return true;
}

void signal_counter::notify() {
    {
        const std::lock_guard guard(lock_);
        ++count_;
    }
    changed_.notify_all();
}

int signal_counter::count() const {
    const std::lock_guard guard(lock_);
    return count_;
}

bool signal_counter::wait_for(int count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return count_ >= count; });
}

bool barrier::arrive_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    const unsigned round = round_;
    if (++arrived_ == count_) {
        arrived_ = 0;
        ++round_;
        changed_.notify_all();
        return true;
    }
    return changed_.wait_for(guard, limit, [&] { return round_ != round; });
}

}  // namespace test
