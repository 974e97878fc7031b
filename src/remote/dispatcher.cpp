#include "remote/dispatcher.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "device/last_error.h"

namespace {

std::string without_line_end(const char *text) {
    std::string reason = text != nullptr ? text : "";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return reason;
}

}  // namespace

remote_dispatcher::~remote_dispatcher() {
    stop();
}

bool remote_dispatcher::init() {
    stop_event_ = platform::event_create(true);
    dead_event_ = platform::event_create(true);
    if (stop_event_ == nullptr || dead_event_ == nullptr) {
        kelvane_format_system_error();
        return false;
    }
    events_ = {stop_event_.get(), dead_event_.get()};
    return table_.make_spares(dispatcher_requests_made_at_start);
}

bool remote_dispatcher::start(dispatcher_hooks hooks, dispatcher_limits limits) {
    {
        const lock held = table_.hold();
        if (state_.load() != state::initialised) {
            kelvane_set_last_error("The remote dispatcher cannot be started in this state.\n");
            return false;
        }
        hooks_ = std::move(hooks);
        limits_ = limits;
        state_.store(state::running);
        // Where requesters can read for themselves, the reader thread first looks whether one
        // does; otherwise it reads from the start.
        role_.open(held, !hooks_.reads_beside_events, limits_.reader_look_ms);
    }
    if (!hooks_.read) {
        return true;
    }
    try {
        reader_thread_ = std::thread([this]() noexcept { reader_thread_main(); });
    } catch (const std::system_error &error) {
        kelvane_set_last_error("Unable to start a thread of the remote dispatcher: %s\n",
                               error.what());
        stop();
        return false;
    } catch (...) {
        stop();
        throw;
    }
    return true;
}

void remote_dispatcher::stop() {
    {
        const lock held = table_.hold();
        const state now = state_.load();
        if (now == state::initialised) {
            state_.store(state::stopped);
            return;
        }
        if (now != state::running) {
            return;
        }
        if (std::this_thread::get_id() == reader_thread_.get_id()) {
            kelvane_set_last_error(
                "The remote dispatcher cannot be stopped from its own thread.\n");
            return;
        }
        state_.store(state::stopping);
        role_.close(held);
    }
    platform::event_set(stop_event_.get());
    if (hooks_.interrupt) {
        hooks_.interrupt();
    }
    if (reader_thread_.joinable()) {
        reader_thread_.join();
    }
    // No request enters any more; those waiting are woken, and each lets go of its entry.
    lock held = table_.hold();
    table_.wake_all(held, request_wake::stop);
    table_.wait_until_all_let_go(held);
    state_.store(state::stopped);
}

void remote_dispatcher::mark_dead(const char *reason) noexcept {
    bool expected = false;
    if (!dead_claimed_.compare_exchange_strong(expected, true)) {
        return;
    }
    try {
        dead_reason_ = without_line_end(reason);
        if (hooks_.dead) {
            hooks_.dead(dead_reason_.c_str());
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): the requests are failed all the same
    }
    {
        const lock held = table_.hold();
        stream_dead_.store(true, std::memory_order_release);
        table_.wake_all(held, request_wake::dead);
    }
    platform::event_set(dead_event_.get());
}

void remote_dispatcher::read_failed(bool overflowed) {
    if (stopping()) {
        return;
    }
    if (overflowed) {
        mark_dead("the channel read reported more bytes than its buffer holds");
        return;
    }
    const std::string text = without_line_end(last_error_text());
    mark_dead(text.empty() ? "the channel read failed" : text.c_str());
}

bool remote_dispatcher::send(const remote_message &message) {
    if (state_.load() == state::stopped) {
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return false;
    }
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return false;
    }
    if (!hooks_.write) {
        kelvane_set_last_error("The remote dispatcher has no channel to write to.\n");
        return false;
    }
    if (!hooks_.write(encoding.bytes.data(), encoding.length)) {
        // A write that failed may have cut its message in two: nothing after it can be trusted
        // to arrive in step. The write's own text stays.
        if (state_.load() == state::running) {
            char text[last_error_text_size];
            std::memcpy(text, last_error_text(), sizeof text);
            const std::string reason = without_line_end(text);
            mark_dead(reason.empty() ? "the channel write failed" : reason.c_str());
            kelvane_set_last_error("%s", text);
        }
        return false;
    }
    return true;
}

bool remote_dispatcher::request(remote_message &message, dispatcher_answer &answer,
                                platform::event *extra) {
    dispatcher_pending sent;
    return issue(message, answer, extra, sent, dispatcher_entry::any, true) ==
               dispatcher_issued::sent &&
           complete(sent);
}

dispatcher_issued remote_dispatcher::issue(remote_message &message, dispatcher_answer &answer,
                                           platform::event *extra, dispatcher_pending &sent,
                                           dispatcher_entry from, bool waits_at_once) {
    answer.reset();
    if (state_.load() != state::running) {
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return dispatcher_issued::not_sent;
    }
    sent.extra_ = extra;
    sent.deadline_.reset();
    if (extra == nullptr) {
        sent.deadline_ = request_clock::now() + std::chrono::milliseconds(limits_.request_ms);
    }

    // Entries are reused while the dispatcher runs; a new one is made only when more requests
    // are under way than ever before.
    lock held = table_.hold();
    request_entry entry =
        from == dispatcher_entry::spare_only ? table_.take_spare(held) : table_.take(held);
    if (entry == nullptr) {
        return from == dispatcher_entry::spare_only ? dispatcher_issued::no_spare
                                                    : dispatcher_issued::not_sent;
    }
    if (state_.load() != state::running) {
        table_.put_back(held, std::move(entry));
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return dispatcher_issued::not_sent;
    }
    // Numbered once it has an entry, so that a request that never goes out takes no number.
    message.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    const bool may_read = hooks_.read && hooks_.reads_beside_events;
    table_.enter(held, *entry, message.sequence, answer, extra != nullptr, may_read, waits_at_once);
    if (stream_dead_.load(std::memory_order_relaxed)) {
        // A dead stream answers nothing: the request still goes out, and then fails at once.
        table_.wake(held, *entry, request_wake::dead);
    }
    if (!may_read && hooks_.read && role_.nobody_reads(held)) {
        // Nobody reads the channel, and this request cannot: the reader thread does.
        role_.call_reader(held);
    }
    held.unlock();
    sent.dispatcher_ = this;
    sent.answer_ = &answer;
    sent.entry_ = std::move(entry);
    sent.type_ = message.type;
    sent.sequence_ = message.sequence;
    sent.went_out_ = send(message);
    return sent.went_out_ ? dispatcher_issued::sent : dispatcher_issued::not_sent;
}

bool remote_dispatcher::complete(dispatcher_pending &sent) {
    if (sent.dispatcher_ == nullptr) {
        return false;
    }
    dispatcher_answer &answer = *sent.answer_;
    lock held = table_.hold();
    request_wait_end end = request_wait_end::woken;
    if (sent.went_out_) {
        table_.waits_now(held, *sent.entry_);
        end = await(held, *sent.entry_, sent.extra_, sent.deadline_, answer.allocation_allowed());
    }
    // Out of the table nothing writes into the answer any more.
    table_.leave(held, *sent.entry_);
    // Under the lock: a stop lets the dispatcher go once every entry is let go.
    const bool answered = sent.went_out_ && outcome(sent, table_.woke(held, *sent.entry_), end);
    held.unlock();
    sent.dispatcher_ = nullptr;
    table_.let_go(std::move(sent.entry_));
    if (!answered) {
        answer.reset();
    }
    return answered;
}

void remote_dispatcher::abandon(dispatcher_pending &sent) noexcept {
    if (sent.dispatcher_ == nullptr) {
        return;
    }
    {
        const lock held = table_.hold();
        table_.leave(held, *sent.entry_);
    }
    sent.dispatcher_ = nullptr;
    table_.let_go(std::move(sent.entry_));
    sent.answer_->reset();
}

request_wait_end remote_dispatcher::await(lock &held, pending_request &entry,
                                          platform::event *extra, const request_deadline &deadline,
                                          bool may_allocate) {
    for (;;) {
        if (table_.woke(held, entry) != request_wake::none) {
            return request_wait_end::woken;
        }
        (void)table_.take_offer(held, entry);
        if (table_.may_read(held, entry) && role_.free_for_requester(held) &&
            state_.load() == state::running && !stream_dead_.load(std::memory_order_relaxed)) {
            // Nobody reads the channel, and the reader thread has not been called to: this
            // request reads for itself.
            role_.requester_takes(held);
            held.unlock();
            turn_end end = turn_end::stream_ended;
            try {
                end = read_as_requester(entry, extra, deadline, may_allocate);
            } catch (...) {
                mark_dead("Out of memory.");
            }
            held.lock();
            role_.requester_leaves(held);
            if (end == turn_end::for_the_reader) {
                role_.call_reader(held);
            } else {
                pass_reading_on(held, &entry);
            }
            switch (end) {
                case turn_end::own_answer:
                    return request_wait_end::woken;
                case turn_end::by_extra:
                    return request_wait_end::by_extra;
                case turn_end::timed_out:
                    return request_wait_end::timed_out;
                case turn_end::stream_ended:    // a stop or a dead stream wakes the request
                case turn_end::for_the_reader:  // the reader thread hands the answer over
                    break;
            }
            continue;
        }
        const request_wait_end end = table_.wait(held, entry, extra, deadline);
        if (end != request_wait_end::woken) {
            return end;
        }
    }
}

bool remote_dispatcher::outcome(const dispatcher_pending &sent, request_wake woke,
                                request_wait_end end) const {
    if (end == request_wait_end::by_extra) {
        return false;
    }
    if (end == request_wait_end::failed) {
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
                                   dead_reason_.c_str());
            return false;
        case request_wake::none:
            break;
    }
    kelvane_set_last_error(
        "No answer from the remote peer within %d ms (message type %u, sequence %u).\n",
        limits_.request_ms, sent.type_, sent.sequence_);
    return false;
}

std::shared_ptr<remote_dispatcher> dispatcher_create() {
    auto dispatcher = std::make_shared<remote_dispatcher>(remote_dispatcher::made_by_create{});
    if (!dispatcher->init()) {
        return nullptr;
    }
    return dispatcher;
}

bool dispatcher_start(remote_dispatcher &dispatcher, dispatcher_hooks hooks,
                      dispatcher_limits limits) {
    return dispatcher.start(std::move(hooks), limits);
}

void dispatcher_stop(remote_dispatcher &dispatcher) {
    dispatcher.stop();
}

bool dispatcher_send(remote_dispatcher &dispatcher, const remote_message &message) {
    return dispatcher.send(message);
}

bool dispatcher_request(remote_dispatcher &dispatcher, remote_message &message,
                        dispatcher_answer &answer, platform::event *extra) {
    return dispatcher.request(message, answer, extra);
}

dispatcher_pending::~dispatcher_pending() {
    if (dispatcher_ != nullptr) {
        dispatcher_->abandon(*this);
    }
}

dispatcher_issued dispatcher_issue(remote_dispatcher &dispatcher, remote_message &message,
                                   dispatcher_answer &answer, dispatcher_pending &pending,
                                   dispatcher_entry entry, platform::event *extra) {
    dispatcher_abandon(pending);
    return dispatcher.issue(message, answer, extra, pending, entry, false);
}

bool dispatcher_complete(dispatcher_pending &pending) {
    return pending.dispatcher_ != nullptr && pending.dispatcher_->complete(pending);
}

void dispatcher_abandon(dispatcher_pending &pending) noexcept {
    if (pending.dispatcher_ != nullptr) {
        pending.dispatcher_->abandon(pending);
    }
}

bool dispatcher_reserve(remote_dispatcher &dispatcher, std::size_t count) {
    return dispatcher.table_.reserve_spares(count);
}

bool dispatcher_running(const remote_dispatcher &dispatcher) {
    return dispatcher.state_.load() == remote_dispatcher::state::running;
}

bool dispatcher_stream_dead(const remote_dispatcher &dispatcher) {
    return dispatcher.stream_dead_.load(std::memory_order_acquire);
}

std::size_t dispatcher_requests_in_flight(remote_dispatcher &dispatcher) {
    const request_table::lock held = dispatcher.table_.hold();
    return dispatcher.table_.in_flight(held);
}

std::thread::id dispatcher_reader_thread(const remote_dispatcher &dispatcher) {
    return dispatcher.reader_thread_.get_id();
}
