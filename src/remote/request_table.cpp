#include "remote/request_table.h"

#include <thread>
#include <utility>

#include "device/last_error.h"

request_entry request_table::make_entry() {
    auto entry = std::make_unique<pending_request>();
    entry->wake_ = std::make_shared<request_wake_point>();
    entry->wake_->event = platform::event_create(true);
    if (entry->wake_->event == nullptr) {
        kelvane_format_system_error();
        return nullptr;
    }
    return entry;
}

request_table::request_table() {
    spare_.reserve(dispatcher_spare_requests);
}

bool request_table::make_spares(std::size_t count) {
    const lock held = hold();
    for (std::size_t i = 0; i < count && spare_.size() < dispatcher_spare_requests; ++i) {
        request_entry entry = make_entry();
        if (entry == nullptr) {
            return false;
        }
        spare_.push_back(std::move(entry));
    }
    return true;
}

bool request_table::reserve_spares(std::size_t count) {
    std::size_t spare = 0;
    {
        const lock held = hold();
        spare = spare_.size();
    }
    if (spare >= count) {
        return true;
    }
    return make_spares(count - spare);
}

request_entry request_table::take_spare(const lock & /*held*/) {
    if (spare_.empty()) {
        return nullptr;
    }
    request_entry entry = std::move(spare_.back());
    spare_.pop_back();
    return entry;
}

request_entry request_table::take(lock &held) {
    if (request_entry entry = take_spare(held); entry != nullptr) {
        return entry;
    }
    // More requests are under way than ever before.
    held.unlock();
    request_entry entry = make_entry();
    held.lock();
    return entry;
}

request_entry request_table::keep_spare(const lock & /*held*/, request_entry entry) {
    if (spare_.size() < dispatcher_spare_requests) {
        spare_.push_back(std::move(entry));
    }
    return entry;
}

void request_table::put_back(const lock &held, request_entry entry) {
    (void)keep_spare(held, std::move(entry));
}

void request_table::enter(const lock & /*held*/, pending_request &entry, std::uint32_t sequence,
                          dispatcher_answer &answer, bool waits_on_event, bool may_read,
                          bool awaited) {
    entry.sequence_ = sequence;
    entry.answer_ = &answer;
    entry.waits_on_event_ = waits_on_event;
    entry.may_read_ = may_read;
    entry.awaited_ = awaited;
    pending_request *&slot = slot_of(sequence);
    entry.next_ = slot;
    slot = &entry;
    ++in_flight_;
}

void request_table::leave(const lock & /*held*/, pending_request &entry) {
    for (pending_request **link = &slot_of(entry.sequence_); *link != nullptr;
         link = &(*link)->next_) {
        if (*link == &entry) {
            *link = entry.next_;
            break;
        }
    }
    entry.next_ = nullptr;
}

void request_table::let_go(request_entry entry) {
    // A waker still holding the wake point woke this requester and lost the CPU before it let go
    // of it. Nothing waits for it (the entry is free to go either way), but giving way to it once
    // lets it go back to its read before this thread's next request, whose answer on a shared
    // CPU is then there before the request waits for it.
    if (entry->wake_.use_count() > 1) {
        std::this_thread::yield();
    }
    if (entry->event_signalled_) {
        platform::event_reset(entry->wake_->event.get());
    }
    entry->answer_ = nullptr;
    entry->woke_ = request_wake::none;
    entry->event_signalled_ = false;
    entry->may_read_ = false;
    entry->awaited_ = false;
    entry->offered_ = false;
    request_entry surplus;
    {
        const lock held = hold();
        surplus = keep_spare(held, std::move(entry));
        if (--in_flight_ == 0 && draining_) {
            all_let_go_.notify_all();
        }
    }
    // An entry beyond the spare ones is released here, outside the lock.
}

void request_table::wait_until_all_let_go(lock &held) {
    draining_ = true;
    all_let_go_.wait(held, [this] { return in_flight_ == 0; });
    draining_ = false;
}

void request_table::signal(request_wake_point &point, bool on_event) {
    if (on_event) {
        platform::event_set(point.event.get());
    } else {
        point.cv.notify_one();
    }
}

void request_table::wake(const lock & /*held*/, pending_request &entry, request_wake reason) {
    if (entry.woke_ != request_wake::none) {
        return;
    }
    entry.woke_ = reason;
    entry.event_signalled_ = entry.waits_on_event_;
    signal(*entry.wake_, entry.waits_on_event_);
}

void request_table::wake_all(const lock &held, request_wake reason) {
    for (pending_request *first : slots_) {
        for (pending_request *entry = first; entry != nullptr; entry = entry->next_) {
            wake(held, *entry, reason);
        }
    }
}

void request_table::answered_itself(const lock & /*held*/, pending_request &entry) {
    entry.woke_ = request_wake::response;
}

request_table::handover request_table::answered(const lock & /*held*/, pending_request &entry) {
    entry.woke_ = request_wake::response;
    entry.event_signalled_ = entry.waits_on_event_;
    // A requester that does not wait for this one yet cannot read for it either.
    return {entry.wake_, entry.waits_on_event_, entry.may_read_ && entry.awaited_};
}

bool request_table::hand_over(const handover &wake) {
    signal(*wake.point, wake.on_event);
    return wake.may_read;
}

request_table::offer request_table::offer_reading(const lock & /*held*/,
                                                  const pending_request *leaving) {
    if (in_flight_ == 0 || (in_flight_ == 1 && leaving != nullptr)) {
        return offer::nobody_waits;
    }
    bool someone_waits = false;
    for (pending_request *first : slots_) {
        for (pending_request *entry = first; entry != nullptr; entry = entry->next_) {
            if (entry == leaving || entry->woke_ != request_wake::none) {
                continue;
            }
            if (entry->may_read_ && entry->awaited_ && !entry->offered_) {
                entry->offered_ = true;
                entry->event_signalled_ = entry->waits_on_event_;
                signal(*entry->wake_, entry->waits_on_event_);
                return offer::made;
            }
            someone_waits = true;
        }
    }
    return someone_waits ? offer::someone_waits : offer::nobody_waits;
}

bool request_table::take_offer(const lock & /*held*/, pending_request &entry) {
    if (!entry.offered_) {
        return false;
    }
    entry.offered_ = false;
    if (entry.event_signalled_) {
        entry.event_signalled_ = false;
        platform::event_reset(entry.wake_->event.get());
    }
    return true;
}

request_wait_end request_table::wait(lock &held, pending_request &entry, platform::event *extra,
                                     const request_deadline &deadline) {
    const auto ended = [&entry] { return entry.woke_ != request_wake::none || entry.offered_; };
    if (!entry.waits_on_event_) {
        if (!deadline) {
            entry.wake_->cv.wait(held, ended);
            return request_wait_end::woken;
        }
        return entry.wake_->cv.wait_until(held, *deadline, ended) ? request_wait_end::woken
                                                                  : request_wait_end::timed_out;
    }
    for (;;) {
        held.unlock();
        const int woke =
            platform::wait_any({entry.wake_->event.get(), extra}, platform::wait_forever);
        held.lock();
        if (woke != 0) {
            return woke == 1 ? request_wait_end::by_extra : request_wait_end::failed;
        }
        if (ended()) {
            return request_wait_end::woken;
        }
        // Set by a wake of the entry's earlier request that came late: nothing happened here.
        platform::event_reset(entry.wake_->event.get());
    }
}
