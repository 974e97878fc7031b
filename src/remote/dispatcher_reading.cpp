// The dispatcher's reading of its channel: the reader thread's turns and a requester's turn, and
// where each message they cut goes.

#include <array>
#include <chrono>
#include <optional>

#include "device/last_error.h"
#include "remote/dispatcher.h"

using platform::channel::read_result;
using platform::channel::read_wait;

// What became of the message at the front of the inbox.
enum class remote_dispatcher::cut_end : std::uint8_t {
    short_of_bytes,    // not all of it is there yet
    handed_on,         // to another requester or to the unsolicited hook
    handed_to_reader,  // to a requester that could have read it itself
    own_answer,        // it answered the requester that reads
    needs_allocation,  // it can only be decoded on its own, which the thread that reads may not
    skipped,           // an unknown type, of which only the header is taken
    unfollowable,      // the stream can no longer be followed: it is marked dead
};

namespace {

// The time left until the deadline, in whole milliseconds rounded up; none when there is no
// deadline.
int time_left_ms(const request_deadline &deadline) {
    if (!deadline) {
        return platform::wait_forever;
    }
    const auto left = *deadline - request_clock::now();
    if (left <= request_clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

read_result remote_dispatcher::read_chunk(std::span<std::uint8_t> into, const read_wait &wait) {
    return hooks_.read(into.data(), into.size(), wait);
}

read_wait remote_dispatcher::reader_wait() const {
    return read_wait{std::span(events_).first(1)};
}

void remote_dispatcher::give_to_hook(remote_message_ptr message) {
    if (hooks_.unsolicited) {
        hooks_.unsolicited(message.get());
    }
}

// With held: the answer laid into the entry's answer has come. Its requester is woken once the
// lock is let go, unless it is the one that reads.
remote_dispatcher::cut_end remote_dispatcher::answer_came(lock &held, pending_request &entry,
                                                          const pending_request *self) {
    if (&entry == self) {
        table_.answered_itself(held, entry);
        return cut_end::own_answer;
    }
    const request_table::handover wake = table_.answered(held, entry);
    held.unlock();
    return request_table::hand_over(wake) ? cut_end::handed_to_reader : cut_end::handed_on;
}

// A message decoded on its own to the request waiting for its sequence number, or else to the
// unsolicited hook. self: the requester that reads, if any.
remote_dispatcher::cut_end remote_dispatcher::deliver(remote_message_ptr message,
                                                      const pending_request *self) {
    {
        lock held = table_.hold();
        if (pending_request *entry = table_.waiting_for(held, message->sequence);
            entry != nullptr) {
            table_.answer_of(held, *entry).owned_ = std::move(message);
            return answer_came(held, *entry, self);
        }
    }
    give_to_hook(std::move(message));
    return cut_end::handed_on;
}

// Cuts the message at the front of the inbox when all of it is there. A message that a request
// waits for is decoded straight into that request's answer room when it fits, so that nothing is
// allocated on either side. Any other is decoded on its own, where may_allocate, for its
// requester or the unsolicited hook. self: the requester that reads, if any.
remote_dispatcher::cut_end remote_dispatcher::cut_message(const pending_request *self,
                                                          bool may_allocate) {
    const std::optional<std::uint32_t> sequence = cutter_.front_sequence();
    if (!sequence) {
        return cut_end::short_of_bytes;
    }
    cut_status laid = cut_status::no_room;  // where nobody waits, nothing is laid in a room
    bool awaited = false;
    {
        lock held = table_.hold();
        if (pending_request *entry = table_.waiting_for(held, *sequence); entry != nullptr) {
            awaited = true;
            dispatcher_answer &answer = table_.answer_of(held, *entry);
            laid = cutter_.cut_into(answer.laid_, answer.room_);
            if (laid == cut_status::cut) {
                answer.in_room_ = true;
                return answer_came(held, *entry, self);
            }
        }
    }
    switch (laid) {
        case cut_status::short_of_bytes:
            return cut_end::short_of_bytes;
        case cut_status::unknown_type:
            return cut_end::skipped;
        case cut_status::unfollowable:
            mark_dead(last_error_text());
            return cut_end::unfollowable;
        default:
            break;
    }
    if (!may_allocate) {
        return cut_end::needs_allocation;
    }
    remote_message_ptr message;
    switch (cutter_.cut(message)) {
        case cut_status::cut:
            break;
        case cut_status::short_of_bytes:
            return cut_end::short_of_bytes;
        case cut_status::unfollowable:
            mark_dead(last_error_text());
            return cut_end::unfollowable;
        default:
            return cut_end::skipped;
    }
    if (!awaited) {
        // No request waited for its number before it came, so none can wait for it later: each
        // request is in the table before it is sent.
        give_to_hook(std::move(message));
        return cut_end::handed_on;
    }
    return deliver(std::move(message), self);
}

void remote_dispatcher::pass_reading_on(const lock &held, const pending_request *leaving) {
    if (table_.offer_reading(held, leaving) == request_table::offer::someone_waits) {
        role_.call_reader(held);
    }
}

// A stream that can no longer be followed: its bytes are still taken so that its writer never
// blocks, until the read fails or the stop.
void remote_dispatcher::drain() {
    std::array<std::uint8_t, dispatcher_chunk_capacity> chunk;
    while (read_chunk(chunk, reader_wait()).ended == read_result::end::data) {
    }
}

// A message longer than the inbox, taken in as it comes and decoded on its own, by the reader
// thread. False once the stream has ended for it; left_to_requester as read_as_reader.
bool remote_dispatcher::take_long_message(bool &left_to_requester) {
    bool overflowed = false;
    const message_cutter::read_more read =
        [this, &overflowed](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        const read_result got = read_chunk(into, reader_wait());
        if (got.ended != read_result::end::data) {
            return std::nullopt;
        }
        if (got.count > into.size()) {
            overflowed = true;
            return std::nullopt;
        }
        return got.count;
    };
    remote_message_ptr message;
    switch (cutter_.cut_long(read, message)) {
        case cut_status::cut:
            left_to_requester = deliver(std::move(message), nullptr) == cut_end::handed_to_reader;
            return true;
        case cut_status::read_failed:
            read_failed(overflowed);
            return false;
        case cut_status::unfollowable:
            mark_dead(last_error_text());
            drain();
            return false;
        default:
            return true;  // an unknown type, of which only the header is taken
    }
}

// The reader thread's turn at the channel. True when it leaves the channel to a requester that
// reads for itself; false once the stream has ended for it.
bool remote_dispatcher::read_as_reader() {
    if (stream_dead_.load(std::memory_order_acquire)) {
        drain();
        return false;
    }
    for (;;) {
        bool left_to_requester = false;
        switch (cut_message(nullptr, true)) {
            case cut_end::handed_to_reader:
                left_to_requester = true;
                break;
            case cut_end::unfollowable:
                drain();
                return false;
            case cut_end::short_of_bytes: {
                const std::span<std::uint8_t> room = cutter_.room();
                if (room.empty()) {
                    if (!take_long_message(left_to_requester)) {
                        return false;
                    }
                    break;
                }
                const read_result got = read_chunk(room, reader_wait());
                const bool overflowed =
                    got.ended == read_result::end::data && got.count > room.size();
                if (got.ended != read_result::end::data || overflowed) {
                    read_failed(overflowed);
                    return false;
                }
                cutter_.received(got.count);
                break;
            }
            case cut_end::handed_on:
            case cut_end::own_answer:
            case cut_end::needs_allocation:
            case cut_end::skipped:
                break;
        }
        if (left_to_requester) {
            // A requester that can read for itself is about: the channel is left to it, and its
            // next answer needs no hand-over.
            const lock held = table_.hold();
            role_.reader_leaves(held);
            pass_reading_on(held, nullptr);
            return true;
        }
    }
}

void remote_dispatcher::reader_thread_main() noexcept {
    try {
        for (;;) {
            {
                lock held = table_.hold();
                if (!role_.reader_takes(held)) {
                    return;
                }
            }
            if (!read_as_reader()) {
                return;
            }
        }
    } catch (...) {
        // A message that cannot be taken in leaves the stream out of step.
        mark_dead("Out of memory.");
    }
}

// A requester's turn at the channel, holding the read role: cuts the inbox's whole messages,
// handing each to its requester, and reads more beside the stop, the dead stream and the
// request's own event, until its own answer comes or its deadline passes. Unless may_allocate,
// allocates nothing: a message that needs it is left to the reader thread.
remote_dispatcher::turn_end remote_dispatcher::read_as_requester(pending_request &self,
                                                                 platform::event *extra,
                                                                 const request_deadline &deadline,
                                                                 bool may_allocate) {
    const std::array<const platform::event *, 3> events = {events_[0], events_[1], extra};
    const std::span<const platform::event *const> watched =
        std::span(events).first(extra != nullptr ? 3 : 2);
    for (;;) {
        switch (cut_message(&self, may_allocate)) {
            case cut_end::own_answer:
                return turn_end::own_answer;
            case cut_end::needs_allocation:
                return turn_end::for_the_reader;
            case cut_end::unfollowable:
                return turn_end::stream_ended;
            case cut_end::handed_on:
            case cut_end::handed_to_reader:
            case cut_end::skipped:
                continue;
            case cut_end::short_of_bytes:
                break;
        }
        const std::span<std::uint8_t> room = cutter_.room();
        if (room.empty()) {
            return turn_end::for_the_reader;  // a message longer than the inbox
        }
        const int timeout_ms = time_left_ms(deadline);
        if (timeout_ms == 0) {
            return turn_end::timed_out;
        }
        const read_result got = read_chunk(room, read_wait{watched, timeout_ms});
        switch (got.ended) {
            case read_result::end::data:
                if (got.count > room.size()) {
                    read_failed(true);
                    return turn_end::stream_ended;
                }
                cutter_.received(got.count);
                continue;
            case read_result::end::timed_out:
                return turn_end::timed_out;
            case read_result::end::event:
                // The stop or the dead stream wake the request on their own.
                return got.event == 2 ? turn_end::by_extra : turn_end::stream_ended;
            case read_result::end::failed:
                read_failed(false);
                return turn_end::stream_ended;
        }
    }
}
