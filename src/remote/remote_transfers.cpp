#include "remote/remote_transfers.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "remote/remote_device.h"
#include "remote/remote_requests.h"

remote_transfers::~remote_transfers() {
    skip_all();
    dispatcher_abandon(open_pending_);
}

std::size_t remote_transfers::in_flight() const {
    std::size_t n = open_ == open_state::pending ? 1U : 0U;
    for (std::size_t i = 0; i < count_; ++i) {
        n += slots_[(first_ + i) % slots_.size()].pending.outstanding() ? 1U : 0U;
    }
    return n;
}

void remote_transfers::lead_with_open() {
    remote_message request = remote_request_for(remote_type::open_request, device_);
    // The open goes out first however it fares: the run's transfers follow it.
    if (dispatcher_issue(dispatcher_, request, open_answer_, open_pending_) ==
        dispatcher_issued::sent) {
        open_ = open_state::pending;
        return;
    }
    (void)dispatcher_complete(open_pending_);  // lets a request whose send failed go
    open_ = open_state::refused;
}

bool remote_transfers::settle_open() {
    if (open_ == open_state::pending) {
        const bool answered = dispatcher_complete(open_pending_) &&
                              remote_checked_answer(open_answer_, remote_type::open_response,
                                                    remote_open_failed) != nullptr;
        open_ = answered ? open_state::opened : open_state::refused;
        if (!answered) {
            // Nothing of the run counts any more: what went out is given up, nothing more goes.
            for (std::size_t i = 0; i < count_; ++i) {
                slot &s = slots_[(first_ + i) % slots_.size()];
                dispatcher_abandon(s.pending);
                s.made = made_by::nothing;
            }
        }
    }
    return open_ != open_state::refused;
}

remote_transfers::slot &remote_transfers::push() {
    if (full()) {
        throw std::length_error("more feature transfers posted than a run holds");
    }
    slot &s = slots_[(first_ + count_) % slots_.size()];
    s.made = made_by::nothing;
    s.buffer = nullptr;
    s.bytes = nullptr;
    s.length = 0;
    s.then.reset();
    ++count_;
    return s;
}

void remote_transfers::send(slot &s, remote_message request) {
    if (open_ == open_state::refused) {
        return;  // made_by::nothing
    }
    if (in_turn_ || device_->is_open != 1) {
        // On a device that is not open the plain operation fails at its collect, with its text.
        in_turn_ = true;
        s.made = made_by::at_collect;
        return;
    }
    // With others of the run in flight, a request that finds no spare entry waits for them
    // rather than having one made: one by one, this thread would have needed one entry only.
    const dispatcher_entry entry =
        in_flight() == 0 ? dispatcher_entry::any : dispatcher_entry::spare_only;
    switch (dispatcher_issue(dispatcher_, request, s.answer, s.pending, entry)) {
        case dispatcher_issued::sent:
            s.made = made_by::sent;
            return;
        case dispatcher_issued::no_spare:
            in_turn_ = true;
            s.made = made_by::at_collect;
            return;
        case dispatcher_issued::not_sent:
            // The text is this one's until it is collected; what follows waits for that.
            std::memcpy(not_sent_text_.data(), last_error_text(), not_sent_text_.size());
            in_turn_ = true;
            s.made = made_by::not_sent;
            return;
    }
}

void remote_transfers::post_get(std::uint8_t *buffer, std::uint32_t length) {
    slot &s = push();
    s.buffer = buffer;
    s.length = length;
    send(s, remote_get_feature_request(device_, buffer, length));
}

void remote_transfers::post_set(const std::uint8_t *bytes, std::uint32_t length) {
    slot &s = push();
    s.bytes = bytes;
    s.length = length;
    send(s, remote_set_feature_request(device_, bytes, length));
}

bool remote_transfers::answer_of(slot &s) {
    if (!dispatcher_complete(s.pending)) {
        return false;
    }
    if (s.buffer == nullptr) {
        return remote_checked_answer(s.answer, remote_type::set_feature_response,
                                     remote_set_feature_failed) != nullptr;
    }
    const remote_message *response = remote_checked_answer(
        s.answer, remote_type::get_feature_response, remote_get_feature_failed);
    return response != nullptr && remote_take_feature_answer(*response, s.buffer, s.length);
}

void remote_transfers::pop() {
    slot &s = slots_[first_];
    const std::optional<action> then = s.then;
    s.then.reset();
    s.answer.reset();
    first_ = (first_ + 1) % slots_.size();
    --count_;
    if (then) {
        (*then)();
    }
}

bool remote_transfers::collect() {
    settle_open();
    slot &s = slots_[first_];
    bool ok = false;
    switch (s.made) {
        case made_by::sent:
            ok = answer_of(s);
            break;
        case made_by::at_collect:
            ok = s.buffer != nullptr ? remote_get_feature(dispatcher_, device_, s.buffer, s.length)
                                     : remote_set_feature(dispatcher_, device_, s.bytes, s.length);
            break;
        case made_by::not_sent:
            dispatcher_abandon(s.pending);
            kelvane_set_last_error("%s", not_sent_text_.data());
            break;
        case made_by::nothing:
            break;
    }
    pop();
    return ok;
}

void remote_transfers::skip() {
    dispatcher_abandon(slots_[first_].pending);
    pop();
}

void remote_transfers::when_made(action then) {
    if (count_ == 0 || slots_[(first_ + count_ - 1) % slots_.size()].made == made_by::sent) {
        // Everything posted so far has gone out: the peer makes it before anything sent later.
        then();
        return;
    }
    slot &last = slots_[(first_ + count_ - 1) % slots_.size()];
    if (last.then) {
        throw std::logic_error("a feature transfer waits for one action only");
    }
    last.then = then;
}
