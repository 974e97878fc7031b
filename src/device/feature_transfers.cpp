#include "device/feature_transfers.h"

#include <stdexcept>

#include "device/device.h"

in_turn_transfers::~in_turn_transfers() {
    skip_all();
}

in_turn_transfers::posted &in_turn_transfers::push() {
    if (full()) {
        throw std::length_error("more feature transfers posted than a run holds");
    }
    posted &p = ring_[(first_ + count_) % ring_.size()];
    p = posted{};
    ++count_;
    return p;
}

void in_turn_transfers::pop() {
    posted &p = ring_[first_];
    const std::optional<action> then = p.then;
    p = posted{};
    first_ = (first_ + 1) % ring_.size();
    --count_;
    if (then) {
        (*then)();
    }
}

void in_turn_transfers::post_get(std::uint8_t *buffer, std::uint32_t length) {
    posted &p = push();
    p.buffer = buffer;
    p.length = length;
}

void in_turn_transfers::post_set(const std::uint8_t *bytes, std::uint32_t length) {
    posted &p = push();
    p.bytes = bytes;
    p.length = length;
}

bool in_turn_transfers::collect() {
    const posted &p = ring_[first_];
    kelvane_transport &transport = *device_->transport;
    const bool ok = p.buffer != nullptr ? transport.get_feature(device_, p.buffer, p.length)
                                        : transport.set_feature(device_, p.bytes, p.length);
    pop();
    return ok;
}

void in_turn_transfers::skip() {
    pop();
}

void in_turn_transfers::when_made(action then) {
    if (count_ == 0) {
        then();
        return;
    }
    posted &last = ring_[(first_ + count_ - 1) % ring_.size()];
    if (last.then) {
        throw std::logic_error("a feature transfer waits for one action only");
    }
    last.then = then;
}

void kelvane_transport::with_transfers(kelvane_device *device, transfers_body body) {
    in_turn_transfers transfers(device);
    body(transfers);
}

bool kelvane_transport::open_device_then(kelvane_device *device, after_open &then) {
    if (!open_device(device)) {
        return false;
    }
    in_turn_transfers transfers(device);
    then.post(transfers);
    then.collect(transfers);
    return true;
}
