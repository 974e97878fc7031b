#include "remote/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include "device/last_error.h"
#include "platform/byte_order.h"
#include "platform/event.h"

namespace {

std::string without_line_end(const char *text) {
    std::string reason = text != nullptr ? text : "";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return reason;
}

pending_request *&slot_of(remote_dispatcher &d, std::uint32_t sequence) {
    return d.table[sequence % dispatcher_table_slots];
}

// Wakes the request's wait on whichever of its two waits it uses.
void signal(pending_request &r) {
    if (r.waits_on_event) {
        platform::event_set(r.wake_event.get());
    } else {
        r.wake.notify_one();
    }
}

// With table_mutex held: ends the request's wait for the reason, unless something ended it first.
void wake_locked(pending_request &r, request_wake reason) {
    if (r.woke != request_wake::none) {
        return;
    }
    r.woke = reason;
    r.event_signalled = r.waits_on_event;
    signal(r);
}

// With table_mutex held.
void wake_all_locked(remote_dispatcher &d, request_wake reason) {
    for (pending_request *first : d.table) {
        for (pending_request *r = first; r != nullptr; r = r->next) {
            wake_locked(*r, reason);
        }
    }
}

// Marks the stream dead once: every waiting and later request fails promptly.
void mark_dead(remote_dispatcher &d, const char *reason) noexcept {
    bool expected = false;
    if (!d.dead_claimed.compare_exchange_strong(expected, true)) {
        return;
    }
    try {
        d.dead_reason = without_line_end(reason);
        if (d.dead_hook) {
            d.dead_hook(d.dead_reason.c_str());
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): the requests are failed all the same
    }
    {
        const std::lock_guard guard(d.table_mutex);
        d.stream_dead.store(true, std::memory_order_release);
        wake_all_locked(d, request_wake::dead);
    }
    platform::event_set(d.dead_event.get());
}

bool stopping(const remote_dispatcher &d) {
    return d.state.load() != dispatcher_state::running;
}

// With table_mutex held: the request that waits for the sequence number, or none.
pending_request *waiting_for_locked(remote_dispatcher &d, std::uint32_t sequence) {
    for (pending_request *r = slot_of(d, sequence); r != nullptr; r = r->next) {
        if (r->sequence == sequence && r->woke == request_wake::none) {
            return r;
        }
    }
    return nullptr;
}

// With table_mutex held: marks the request answered and pins it for the wake that follows
// outside the mutex (wake_pinned), so that the requester it wakes does not find the mutex taken.
void answered_locked(pending_request &r) {
    r.woke = request_wake::response;
    r.event_signalled = r.waits_on_event;
    r.handovers.fetch_add(1, std::memory_order_relaxed);
}

// Wakes a request that answered_locked pinned. Answers whether it could have read the channel
// itself.
bool wake_pinned(pending_request &r) {
    signal(r);
    const bool may_read = r.may_read;
    r.handovers.fetch_sub(1, std::memory_order_release);
    return may_read;
}

// What became of a message.
enum class cut {
    short_of_bytes,    // not all of it is there yet
    handed_on,         // to another requester or to the unsolicited hook
    handed_to_reader,  // to a requester that could have read it itself
    own_answer,        // it answered the requester that reads
    needs_allocation,  // it can only be decoded on its own, which the thread that reads may not
    skipped,           // an unknown type, of which only the header is taken
    unfollowable,      // the stream can no longer be followed: it is marked dead
};

void give_to_hook(remote_dispatcher &d, remote_message_ptr message) {
    if (d.unsolicited_hook) {
        d.unsolicited_hook(message.get());
    }
}

// A message decoded on its own to the request waiting for its sequence number, or else to the
// unsolicited hook. self: the requester that reads, if any.
cut deliver(remote_dispatcher &d, remote_message_ptr message, const pending_request *self) {
    pending_request *request = nullptr;
    {
        const std::lock_guard guard(d.table_mutex);
        request = waiting_for_locked(d, message->sequence);
        if (request != nullptr) {
            request->answer->owned = std::move(message);
            if (request == self) {
                request->woke = request_wake::response;
                return cut::own_answer;
            }
            answered_locked(*request);
        }
    }
    if (request != nullptr) {
        return wake_pinned(*request) ? cut::handed_to_reader : cut::handed_on;
    }
    give_to_hook(d, std::move(message));
    return cut::handed_on;
}

// With table_mutex held, once the read role is free: offers it to a request that waits and may
// read, or else, when some request still waits for an answer, calls the reader thread.
void pass_reading_on_locked(remote_dispatcher &d, const pending_request *leaving) {
    if (d.in_flight == 0 || (d.in_flight == 1 && leaving != nullptr)) {
        return;
    }
    pending_request *waiting = nullptr;
    for (pending_request *first : d.table) {
        for (pending_request *r = first; r != nullptr; r = r->next) {
            if (r == leaving || r->woke != request_wake::none) {
                continue;
            }
            if (r->may_read && !r->offered) {
                r->offered = true;
                r->event_signalled = r->waits_on_event;
                signal(*r);
                return;
            }
            waiting = r;
        }
    }
    if (waiting != nullptr) {
        d.reader_needed = true;
        d.reader_look.notify_one();
    }
}

// The channel's bytes, one at a time as the decoder asks for them, out of the inbox and then
// chunk by chunk from the channel: for a message longer than the inbox, which only the reader
// thread takes in, waiting for the channel as long as it takes.
class chunk_source {
  public:
    explicit chunk_source(remote_dispatcher &d) : d_(d) {}

    std::int32_t operator()(std::uint8_t *destination, std::uint32_t n) {
        while (n > 0) {
            if (d_.inbox_pos == d_.inbox_count && !next_chunk()) {
                return 0;
            }
            const std::uint32_t take = std::min(n, d_.inbox_count - d_.inbox_pos);
            std::memcpy(destination, d_.inbox.data() + d_.inbox_pos, take);
            d_.inbox_pos += take;
            destination += take;
            n -= take;
        }
        return 1;
    }

    bool overflowed() const { return overflowed_; }

  private:
    bool next_chunk() {
        std::uint32_t count = 0;
        if (!d_.read_hook(d_.inbox.data(), dispatcher_chunk_capacity, count, d_.stop_event.get())) {
            return false;
        }
        if (count > dispatcher_chunk_capacity) {
            overflowed_ = true;
            return false;
        }
        d_.inbox_pos = 0;
        d_.inbox_count = count;
        return true;
    }

    remote_dispatcher &d_;
    bool overflowed_ = false;
};

// The inbox's bytes without waiting: a message is cut only once all of it is there.
class inbox_source {
  public:
    explicit inbox_source(remote_dispatcher &d) : d_(d) {}

    std::int32_t operator()(std::uint8_t *destination, std::uint32_t n) {
        if (d_.inbox_count - d_.inbox_pos < n) {
            short_ = true;
            return 0;
        }
        std::memcpy(destination, d_.inbox.data() + d_.inbox_pos, n);
        d_.inbox_pos += n;
        return 1;
    }

    bool short_of_bytes() const { return short_; }

  private:
    remote_dispatcher &d_;
    bool short_ = false;
};

void read_failed(remote_dispatcher &d, bool overflowed) {
    if (stopping(d)) {
        return;
    }
    if (overflowed) {
        mark_dead(d, "the channel read reported more bytes than its buffer holds");
        return;
    }
    const std::string text = without_line_end(last_error_text());
    mark_dead(d, text.empty() ? "the channel read failed" : text.c_str());
}

// A stream that can no longer be followed: its bytes are still taken so that its writer never
// blocks, until the read fails or the stop.
void drain(remote_dispatcher &d) {
    std::array<std::uint8_t, dispatcher_chunk_capacity> chunk;
    std::uint32_t count = 0;
    while (d.read_hook(chunk.data(), dispatcher_chunk_capacity, count, d.stop_event.get())) {
    }
}

// Moves what is left of a message to the front of the inbox, for the next read to complete.
void compact_inbox(remote_dispatcher &d) {
    if (d.inbox_pos == d.inbox_count) {
        d.inbox_pos = d.inbox_count = 0;
    } else if (d.inbox_pos > 0) {
        std::memmove(d.inbox.data(), d.inbox.data() + d.inbox_pos, d.inbox_count - d.inbox_pos);
        d.inbox_count -= d.inbox_pos;
        d.inbox_pos = 0;
    }
}

// Cuts the message at the front of the inbox when all of it is there. A message that a request
// waits for is decoded straight into that request's answer room when it fits, so that nothing
// is allocated on either side. Any other is decoded on its own, where may_allocate, for its
// requester or the unsolicited hook. self: the requester that reads, if any.
cut cut_message(remote_dispatcher &d, const pending_request *self, bool may_allocate) {
    if (d.inbox_count - d.inbox_pos < remote_header_size) {
        return cut::short_of_bytes;
    }
    const std::uint32_t start = d.inbox_pos;
    const std::uint32_t sequence = kelvane_get_le32(d.inbox.data() + start + 1);
    remote_decode_failure failure = remote_decode_failure::none;
    bool short_of_bytes = false;
    bool awaited = false;
    pending_request *answered = nullptr;
    {
        const std::lock_guard guard(d.table_mutex);
        if (pending_request *r = waiting_for_locked(d, sequence); r != nullptr) {
            awaited = true;
            inbox_source source(d);
            dispatcher_answer &answer = *r->answer;
            if (remote_message_decode_into(source, answer.laid, answer.room, failure)) {
                answer.in_room = true;
                if (r == self) {
                    r->woke = request_wake::response;
                    return cut::own_answer;
                }
                answered_locked(*r);
                answered = r;
            } else if (source.short_of_bytes() || failure == remote_decode_failure::no_room) {
                short_of_bytes = source.short_of_bytes();
                d.inbox_pos = start;
            }
        }
    }
    if (answered != nullptr) {
        return wake_pinned(*answered) ? cut::handed_to_reader : cut::handed_on;
    }
    if (short_of_bytes) {
        return cut::short_of_bytes;
    }
    if (failure == remote_decode_failure::unknown_type) {
        return cut::skipped;
    }
    if (failure == remote_decode_failure::block_too_long) {
        mark_dead(d, last_error_text());
        return cut::unfollowable;
    }
    if (!may_allocate) {
        return cut::needs_allocation;
    }
    inbox_source source(d);
    remote_message_ptr message = remote_message_decode(source, &failure);
    if (message == nullptr) {
        if (source.short_of_bytes()) {
            d.inbox_pos = start;
            return cut::short_of_bytes;
        }
        if (failure == remote_decode_failure::block_too_long) {
            mark_dead(d, last_error_text());
            return cut::unfollowable;
        }
        return cut::skipped;
    }
    if (!awaited) {
        // No request waited for its number before it came, so none can wait for it later: each
        // request is in the table before it is sent.
        give_to_hook(d, std::move(message));
        return cut::handed_on;
    }
    return deliver(d, std::move(message), self);
}

// With table_mutex held: the reader thread leaves the channel, for a requester that reads itself.
void reader_leaves_locked(remote_dispatcher &d) {
    d.reading = read_role::nobody;
    pass_reading_on_locked(d, nullptr);
}

// A message longer than the inbox, taken in as it comes and decoded on its own. False once the
// stream has ended for the reader thread; left_to_requester as read_as_reader.
bool take_long_message(remote_dispatcher &d, bool &left_to_requester) {
    chunk_source source(d);
    remote_decode_failure failure = remote_decode_failure::none;
    remote_message_ptr message = remote_message_decode(source, &failure);
    if (message == nullptr) {
        if (failure == remote_decode_failure::source_failed) {
            read_failed(d, source.overflowed());
            return false;
        }
        if (failure == remote_decode_failure::block_too_long) {
            mark_dead(d, last_error_text());
            drain(d);
            return false;
        }
        return true;  // an unknown type, of which only the header is taken
    }
    left_to_requester = deliver(d, std::move(message), nullptr) == cut::handed_to_reader;
    return true;
}

// The reader thread's turn at the channel. True when it leaves the channel to a requester that
// reads for itself; false once the stream has ended for it.
bool read_as_reader(remote_dispatcher &d) {
    if (d.stream_dead.load(std::memory_order_acquire)) {
        drain(d);
        return false;
    }
    for (;;) {
        bool left_to_requester = false;
        switch (cut_message(d, nullptr, true)) {
            case cut::handed_to_reader:
                left_to_requester = true;
                break;
            case cut::unfollowable:
                drain(d);
                return false;
            case cut::short_of_bytes:
                compact_inbox(d);
                if (d.inbox_count == dispatcher_chunk_capacity) {
                    if (!take_long_message(d, left_to_requester)) {
                        return false;
                    }
                    break;
                }
                {
                    const std::uint32_t room = dispatcher_chunk_capacity - d.inbox_count;
                    std::uint32_t count = 0;
                    if (!d.read_hook(d.inbox.data() + d.inbox_count, room, count,
                                     d.stop_event.get()) ||
                        count > room) {
                        read_failed(d, count > room);
                        return false;
                    }
                    d.inbox_count += count;
                }
                break;
            case cut::handed_on:
            case cut::own_answer:
            case cut::needs_allocation:
            case cut::skipped:
                break;
        }
        if (left_to_requester) {
            // A requester that can read for itself is about: the channel is left to it, and its
            // next answer needs no hand-over.
            const std::lock_guard guard(d.table_mutex);
            reader_leaves_locked(d);
            return true;
        }
    }
}

// Waits until the reader thread is to read: at the start, when it is called, or once requesters
// have left the channel alone for a whole look. While a requester holds the channel (a read
// that waits for a report, say) nothing is looked at: the requester calls when it lets go. False
// once the dispatcher stops.
bool take_reading(remote_dispatcher &d) {
    std::unique_lock guard(d.table_mutex);
    bool quiet = false;
    for (;;) {
        if (stopping(d)) {
            return false;
        }
        if (d.reading == read_role::requester) {
            d.reader_sleeps = true;
            d.reader_look.wait(guard);
            d.reader_sleeps = false;
            quiet = false;
            continue;
        }
        if (d.reading == read_role::nobody && (d.reader_needed || quiet)) {
            d.reading = read_role::reader;
            d.reader_needed = false;
            return true;
        }
        const std::uint64_t seen = d.requester_reads;
        quiet = d.reader_look.wait_for(guard, std::chrono::milliseconds(d.reader_look_ms)) ==
                    std::cv_status::timeout &&
                d.requester_reads == seen;
    }
}

void reader_thread(remote_dispatcher &d) noexcept {
    try {
        while (take_reading(d) && read_as_reader(d)) {
        }
    } catch (...) {
        // A message that cannot be taken in leaves the stream out of step.
        mark_dead(d, "Out of memory.");
    }
}

using request_clock = std::chrono::steady_clock;

// How a requester's turn at the channel ended.
enum class read_end { own_answer, by_extra, timed_out, stream_ended, for_the_reader };

// The time left until the deadline, in whole milliseconds rounded up; none when there is no
// deadline.
int time_left_ms(const std::optional<request_clock::time_point> &deadline) {
    if (!deadline) {
        return platform::wait_forever;
    }
    const auto left = *deadline - request_clock::now();
    if (left <= request_clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// A requester's turn at the channel, holding the read role: cuts the inbox's whole messages,
// handing each to its requester, and reads more beside the stop, the dead stream and the
// request's own event, until its own answer comes or its deadline passes. Unless the answer
// allows allocation, allocates nothing: a message that needs it is left to the reader thread.
read_end read_as_requester(remote_dispatcher &d, pending_request &r, platform::event *extra,
                           const std::optional<request_clock::time_point> &deadline) {
    const platform::event *const events[] = {d.stop_event.get(), d.dead_event.get(), extra};
    const std::size_t event_count = extra != nullptr ? 3 : 2;
    for (;;) {
        switch (cut_message(d, &r, r.answer->allocation_allowed)) {
            case cut::own_answer:
                return read_end::own_answer;
            case cut::needs_allocation:
                return read_end::for_the_reader;
            case cut::unfollowable:
                return read_end::stream_ended;
            case cut::handed_on:
            case cut::handed_to_reader:
            case cut::skipped:
                continue;
            case cut::short_of_bytes:
                break;
        }
        compact_inbox(d);
        if (d.inbox_count == dispatcher_chunk_capacity) {
            return read_end::for_the_reader;  // a message longer than the inbox
        }
        const int timeout_ms = time_left_ms(deadline);
        if (timeout_ms == 0) {
            return read_end::timed_out;
        }
        const std::uint32_t room = dispatcher_chunk_capacity - d.inbox_count;
        std::uint32_t count = 0;
        const int got = d.read_beside_hook(d.inbox.data() + d.inbox_count, room, count, events,
                                           event_count, timeout_ms);
        if (got == 0) {
            if (count > room) {
                read_failed(d, true);
                return read_end::stream_ended;
            }
            d.inbox_count += count;
            continue;
        }
        if (got == 1 + static_cast<int>(event_count)) {
            return read_end::timed_out;
        }
        if (got == 3) {
            return read_end::by_extra;
        }
        if (got != 1 && got != 2) {
            read_failed(d, false);
        }
        return read_end::stream_ended;
    }
}

// How a request's wait ended.
enum class wait_end { woken, by_extra, timed_out, failed };

// For a request that may read: waits for its answer, reading the channel itself whenever no
// other thread does (and the reader thread has not been called to). A request without extra
// waits until the deadline.
wait_end wait_reading(remote_dispatcher &d, pending_request &r, platform::event *extra,
                      const std::optional<request_clock::time_point> &deadline) {
    std::unique_lock guard(d.table_mutex);
    for (;;) {
        if (r.woke != request_wake::none) {
            return wait_end::woken;
        }
        if (r.offered) {
            r.offered = false;
            if (r.event_signalled) {
                r.event_signalled = false;
                platform::event_reset(r.wake_event.get());
            }
        }
        if (d.reading == read_role::nobody && !d.reader_needed &&
            d.state.load() == dispatcher_state::running &&
            !d.stream_dead.load(std::memory_order_relaxed)) {
            d.reading = read_role::requester;
            ++d.requester_reads;
            guard.unlock();
            read_end end = read_end::stream_ended;
            try {
                end = read_as_requester(d, r, extra, deadline);
            } catch (...) {
                mark_dead(d, "Out of memory.");
            }
            guard.lock();
            d.reading = read_role::nobody;
            if (d.reader_sleeps) {
                d.reader_look.notify_one();  // it looks again from now on
            }
            if (end == read_end::for_the_reader) {
                d.reader_needed = true;
                d.reader_look.notify_one();
            } else {
                pass_reading_on_locked(d, &r);
            }
            switch (end) {
                case read_end::own_answer:
                    return wait_end::woken;
                case read_end::by_extra:
                    return wait_end::by_extra;
                case read_end::timed_out:
                    return wait_end::timed_out;
                case read_end::stream_ended:    // a stop or a dead stream wakes the request
                case read_end::for_the_reader:  // the reader thread hands the answer over
                    break;
            }
            continue;
        }
        if (!r.waits_on_event) {
            if (!r.wake.wait_until(guard, *deadline,
                                   [&r] { return r.woke != request_wake::none || r.offered; })) {
                return wait_end::timed_out;
            }
            continue;
        }
        guard.unlock();
        const int woke = platform::wait_any({r.wake_event.get(), extra}, platform::wait_forever);
        if (woke != 0) {
            return woke == 1 ? wait_end::by_extra : wait_end::failed;
        }
        guard.lock();
    }
}

// A new entry with its event, or none with the system's text.
pending_request *make_request() {
    auto request = std::make_unique<pending_request>();
    request->wake_event = platform::event_create(true);
    if (request->wake_event == nullptr) {
        kelvane_format_system_error();
        return nullptr;
    }
    return request.release();
}

// With table_mutex held: a spare entry, or none.
pending_request *take_spare_locked(remote_dispatcher &d) {
    pending_request *r = d.spare;
    if (r != nullptr) {
        d.spare = r->next;
        --d.spare_count;
    }
    return r;
}

// With table_mutex held (or before the dispatcher is shared): keeps the entry for a later request.
void put_spare_locked(remote_dispatcher &d, pending_request *r) {
    r->next = d.spare;
    d.spare = r;
    ++d.spare_count;
}

// With table_mutex held: puts the entry in its sequence's slot.
void enter_locked(remote_dispatcher &d, pending_request &r) {
    pending_request *&slot = slot_of(d, r.sequence);
    r.next = slot;
    slot = &r;
    ++d.in_flight;
    // A dead stream answers nothing: the request still goes out, and then fails at once.
    if (d.stream_dead.load(std::memory_order_relaxed)) {
        wake_locked(r, request_wake::dead);
    }
}

// With table_mutex held: takes the entry out of its slot.
void leave_table_locked(remote_dispatcher &d, pending_request &r) {
    for (pending_request **link = &slot_of(d, r.sequence); *link != nullptr;
         link = &(*link)->next) {
        if (*link == &r) {
            *link = r.next;
            break;
        }
    }
    r.next = nullptr;
}

// Once the entry is out of the table and nothing wakes it any more: cleared and kept for a later
// request, or released.
void let_go(remote_dispatcher &d, pending_request *r) {
    while (r->handovers.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();  // the reader is between its hand-over and the wake
    }
    if (r->event_signalled) {
        platform::event_reset(r->wake_event.get());
    }
    r->answer = nullptr;
    r->woke = request_wake::none;
    r->event_signalled = false;
    r->may_read = false;
    r->offered = false;
    bool keep = false;
    {
        const std::lock_guard guard(d.table_mutex);
        if (d.spare_count < dispatcher_spare_requests) {
            put_spare_locked(d, r);
            keep = true;
        }
        if (--d.in_flight == 0 && d.state.load() == dispatcher_state::stopping) {
            d.all_let_go.notify_all();
        }
    }
    if (!keep) {
        delete r;
    }
}

}  // namespace

remote_dispatcher::~remote_dispatcher() {
    dispatcher_stop(*this);
    while (spare != nullptr) {
        delete take_spare_locked(*this);
    }
}

bool dispatcher_init(remote_dispatcher &d) {
    if (d.state.load() != dispatcher_state::zeroed) {
        kelvane_set_last_error("The remote dispatcher was already initialised.\n");
        return false;
    }
    d.next_sequence.store(dispatcher_first_sequence);
    d.write_hook = nullptr;
    d.read_hook = nullptr;
    d.stop_event = platform::event_create(true);
    d.dead_event = platform::event_create(true);
    if (d.stop_event == nullptr || d.dead_event == nullptr) {
        kelvane_format_system_error();
        return false;
    }
    for (std::size_t i = 0; i < dispatcher_requests_made_at_start; ++i) {
        pending_request *request = make_request();
        if (request == nullptr) {
            return false;
        }
        put_spare_locked(d, request);
    }
    d.state.store(dispatcher_state::initialised);
    return true;
}

std::shared_ptr<remote_dispatcher> dispatcher_create() {
    auto dispatcher = std::make_shared<remote_dispatcher>();
    if (!dispatcher_init(*dispatcher)) {
        return nullptr;
    }
    return dispatcher;
}

bool dispatcher_start(remote_dispatcher &d) {
    {
        const std::lock_guard guard(d.table_mutex);
        if (d.state.load() != dispatcher_state::initialised) {
            kelvane_set_last_error("The remote dispatcher cannot be started in this state.\n");
            return false;
        }
        d.state.store(dispatcher_state::running);
        // Where requesters can read for themselves, the reader thread first looks whether one
        // does; otherwise it reads from the start.
        d.reader_needed = !d.read_beside_hook;
    }
    if (!d.read_hook) {
        return true;
    }
    try {
        d.reader_thread = std::thread(reader_thread, std::ref(d));
    } catch (const std::system_error &error) {
        kelvane_set_last_error("Unable to start a thread of the remote dispatcher: %s\n",
                               error.what());
        dispatcher_stop(d);
        return false;
    } catch (...) {
        dispatcher_stop(d);
        throw;
    }
    return true;
}

void dispatcher_stop(remote_dispatcher &d) {
    {
        const std::lock_guard guard(d.table_mutex);
        const dispatcher_state state = d.state.load();
        if (state == dispatcher_state::zeroed || state == dispatcher_state::initialised) {
            d.state.store(state == dispatcher_state::initialised ? dispatcher_state::stopped
                                                                 : state);
            return;
        }
        if (state != dispatcher_state::running) {
            return;
        }
        if (std::this_thread::get_id() == d.reader_thread.get_id()) {
            kelvane_set_last_error(
                "The remote dispatcher cannot be stopped from its own thread.\n");
            return;
        }
        d.state.store(dispatcher_state::stopping);
        d.reader_look.notify_all();
    }
    platform::event_set(d.stop_event.get());
    if (d.interrupt_hook) {
        d.interrupt_hook();
    }
    if (d.reader_thread.joinable()) {
        d.reader_thread.join();
    }
    // No request enters any more; those waiting are woken, and each lets go of its entry.
    std::unique_lock guard(d.table_mutex);
    wake_all_locked(d, request_wake::stop);
    d.all_let_go.wait(guard, [&d] { return d.in_flight == 0; });
    d.state.store(dispatcher_state::stopped);
}

bool dispatcher_send(remote_dispatcher &d, const remote_message &message) {
    if (d.state.load() == dispatcher_state::stopped) {
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return false;
    }
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return false;
    }
    if (!d.write_hook) {
        kelvane_set_last_error("The remote dispatcher has no channel to write to.\n");
        return false;
    }
    if (!d.write_hook(encoding.bytes.data(), encoding.length)) {
        // A write that failed may have cut its message in two: nothing after it can be trusted
        // to arrive in step. The write's own text stays.
        if (d.state.load() == dispatcher_state::running) {
            char text[last_error_text_size];
            std::memcpy(text, last_error_text(), sizeof text);
            const std::string reason = without_line_end(text);
            mark_dead(d, reason.empty() ? "the channel write failed" : reason.c_str());
            kelvane_set_last_error("%s", text);
        }
        return false;
    }
    return true;
}

namespace {

// The outcome of a request whose entry is out of the table: true when its answer came, else
// false with the failure's text. by_extra: the wait ended on the caller's handle.
bool finish_request(remote_dispatcher &d, const remote_message &message, request_wake woke,
                    bool by_extra, bool wait_failed) {
    if (by_extra) {
        return false;
    }
    if (wait_failed) {
        kelvane_set_last_error("Couldn't acquire mutex for dispatch events.");
        return false;
    }
    switch (woke) {
        case request_wake::response:
            return true;
        case request_wake::stop:
            kelvane_set_last_error("Acquired message was null and it shouldn't be.");
            return false;
        case request_wake::dead:
            kelvane_set_last_error("The remote channel is broken, no answer can come: %s\n",
                                   d.dead_reason.c_str());
            return false;
        case request_wake::none:
            break;
    }
    kelvane_set_last_error(
        "No answer from the remote peer within %d ms (message type %u, sequence %u).\n",
        d.request_limit_ms, message.type, message.sequence);
    return false;
}

}  // namespace

bool dispatcher_request(remote_dispatcher &d, remote_message &message, dispatcher_answer &answer,
                        platform::event *extra) {
    answer.reset();
    if (d.state.load() != dispatcher_state::running) {
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return false;
    }
    message.sequence = d.next_sequence.fetch_add(1, std::memory_order_relaxed);
    std::optional<request_clock::time_point> deadline;
    if (extra == nullptr) {
        deadline = request_clock::now() + std::chrono::milliseconds(d.request_limit_ms);
    }

    // Entries are reused while the dispatcher runs; a new one is made only when more requests
    // are under way than ever before.
    std::unique_lock guard(d.table_mutex);
    pending_request *request = take_spare_locked(d);
    if (request == nullptr) {
        guard.unlock();
        request = make_request();
        if (request == nullptr) {
            return false;
        }
        guard.lock();
    }
    if (d.state.load() != dispatcher_state::running) {
        put_spare_locked(d, request);
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return false;
    }
    request->sequence = message.sequence;
    request->answer = &answer;
    request->waits_on_event = extra != nullptr;
    request->may_read = d.read_hook && d.read_beside_hook;
    enter_locked(d, *request);
    if (!request->may_read && d.reading == read_role::nobody && d.read_hook) {
        // Nobody reads the channel, and this request cannot: the reader thread does.
        d.reader_needed = true;
        d.reader_look.notify_one();
    }
    guard.unlock();

    wait_end end = wait_end::woken;
    const bool sent = dispatcher_send(d, message);
    if (sent && request->may_read) {
        end = wait_reading(d, *request, extra, deadline);
        guard.lock();
    } else if (sent && extra != nullptr) {
        const int woke =
            platform::wait_any({request->wake_event.get(), extra}, platform::wait_forever);
        end = woke == 0 ? wait_end::woken : woke == 1 ? wait_end::by_extra : wait_end::failed;
        guard.lock();
    } else if (sent) {
        guard.lock();
        (void)request->wake.wait_until(guard, *deadline,
                                       [request] { return request->woke != request_wake::none; });
    } else {
        guard.lock();
    }
    // Out of the table nothing writes into the answer any more.
    leave_table_locked(d, *request);
    const request_wake woke = request->woke;
    bool result = false;
    if (sent) {
        // Under the mutex: a stop lets the dispatcher go once every entry is let go.
        result =
            finish_request(d, message, woke, end == wait_end::by_extra, end == wait_end::failed);
    }
    guard.unlock();
    let_go(d, request);
    if (!result) {
        answer.reset();
    }
    return result;
}

bool dispatcher_running(const remote_dispatcher &d) {
    return d.state.load() == dispatcher_state::running;
}

bool dispatcher_stream_dead(const remote_dispatcher &d) {
    return d.stream_dead.load(std::memory_order_acquire);
}

std::size_t dispatcher_requests_in_flight(remote_dispatcher &d) {
    const std::lock_guard guard(d.table_mutex);
    return d.in_flight;
}
