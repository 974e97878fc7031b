#include "sim/feature_holding_hid.h"

namespace sim {

void feature_holding_hid::hold(bool held) {
    {
        const std::lock_guard guard(lock_);
        held_ = held;
    }
    changed_.notify_all();
}

bool feature_holding_hid::wait_held(int count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return waiting_ >= count; });
}

void feature_holding_hid::wait_until_let_go() {
    std::unique_lock guard(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_; });
    --waiting_;
}

bool feature_holding_hid::set_feature(platform::hid::device_handle &handle,
                                      const std::uint8_t *bytes, std::size_t length) {
    wait_until_let_go();
    return hid_decorator::set_feature(handle, bytes, length);
}

bool feature_holding_hid::get_feature(platform::hid::device_handle &handle, std::uint8_t *bytes,
                                      std::size_t length) {
    wait_until_let_go();
    return hid_decorator::get_feature(handle, bytes, length);
}

}  // namespace sim
