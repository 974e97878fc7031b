#include "remote/dispatcher.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "device/last_error.h"
#include "platform/event.h"

namespace {

std::string without_line_end(const char *text) {
    std::string reason = text != nullptr ? text : "";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return reason;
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
    d.stream_dead.store(true, std::memory_order_release);
    platform::event_set(d.dead_event.get());
}

bool stopping(const remote_dispatcher &d) {
    return d.state.load() != dispatcher_state::running;
}

void read_chunks(remote_dispatcher &d) {
    std::array<std::uint8_t, dispatcher_ring_capacity> chunk;
    while (d.reader_running.load()) {
        std::uint32_t count = 0;
        if (!d.read_hook ||
            !d.read_hook(chunk.data(), dispatcher_ring_capacity, count, d.stop_event.get())) {
            if (!stopping(d)) {
                const std::string text = without_line_end(last_error_text());
                mark_dead(d, text.empty() ? "the channel read failed" : text.c_str());
            }
            return;
        }
        if (count > dispatcher_ring_capacity) {
            mark_dead(d, "the channel read reported more bytes than its buffer holds");
            return;
        }
        // Nobody parses a dead stream; keep draining the channel so that its writer never blocks.
        std::uint32_t stored = 0;
        while (stored < count && !d.stream_dead.load(std::memory_order_acquire)) {
            std::unique_lock guard(d.ring_mutex);
            const std::uint32_t room = d.capacity - d.buffered;
            if (room == 0) {
                d.reader_waits_for_room = true;
                platform::event_reset(d.room_event.get());
                guard.unlock();
                const int woke =
                    platform::wait_any({d.stop_event.get(), d.dead_event.get(), d.room_event.get()},
                                       platform::wait_forever);
                if (woke == 0) {
                    return;
                }
                if (woke != 2 && woke != 1) {
                    mark_dead(d, "waiting for room in the dispatch buffer failed");
                }
                continue;
            }
            const std::uint32_t take = std::min(room, count - stored);
            const std::uint32_t first = std::min(take, d.capacity - d.write_pos);
            std::memcpy(d.ring.data() + d.write_pos, chunk.data() + stored, first);
            std::memcpy(d.ring.data(), chunk.data() + stored + first, take - first);
            d.write_pos = (d.write_pos + take) % d.capacity;
            d.buffered += take;
            stored += take;
            platform::event_set(d.data_event.get());
        }
    }
}

void reader_thread(remote_dispatcher &d) noexcept {
    try {
        read_chunks(d);
    } catch (...) {
        // Ends as on a failed read: the stream cannot be followed any more.
        mark_dead(d, "Out of memory.");
    }
    d.reader_running.store(false);
}

void parse_messages(remote_dispatcher &d) {
    while (d.parser_running.load()) {
        remote_decode_failure failure = remote_decode_failure::none;
        remote_message_ptr message = dispatcher_receive(d, &failure);
        if (!message) {
            if (failure == remote_decode_failure::block_too_long) {
                mark_dead(d, last_error_text());
                return;
            }
            continue;  // stopping, or an unknown type whose header is consumed
        }
        {
            const std::lock_guard guard(d.pending_mutex);
            for (auto *e = d.pending.first; e != nullptr; e = e->next) {
                pending_request *request = e->item;
                if (request->sequence == message->sequence && request->response == nullptr) {
                    request->response = std::move(message);
                    platform::event_set(request->response_event.get());
                    break;
                }
            }
        }
        if (message && d.unsolicited_hook) {
            d.unsolicited_hook(message.get());
        }
    }
}

void parser_thread(remote_dispatcher &d) noexcept {
    try {
        parse_messages(d);
    } catch (...) {
        // A message that cannot be taken in leaves the stream out of step.
        mark_dead(d, "Out of memory.");
    }
}

// A new entry with its two events, or none with the system's text.
std::unique_ptr<pending_request> make_request() {
    auto request = std::make_unique<pending_request>();
    request->response_event = platform::event_create(true);
    request->done_event = platform::event_create(true);
    if (request->response_event == nullptr || request->done_event == nullptr) {
        kelvane_format_system_error();
        return nullptr;
    }
    return request;
}

}  // namespace

remote_dispatcher::~remote_dispatcher() {
    dispatcher_stop(*this);
    for (auto *e = pending.first; e != nullptr; e = e->next) {
        delete e->item;
    }
}

bool dispatcher_init(remote_dispatcher &d) {
    if (d.state.load() != dispatcher_state::zeroed) {
        kelvane_set_last_error("The remote dispatcher was already initialised.\n");
        return false;
    }
    d.ring.fill(0);
    d.capacity = dispatcher_ring_capacity;
    d.write_pos = d.read_pos = d.buffered = 0;
    d.next_sequence = dispatcher_first_sequence;
    d.write_hook = nullptr;
    d.read_hook = nullptr;
    d.data_event = platform::event_create(true);
    d.room_event = platform::event_create(true);
    d.stop_event = platform::event_create(true);
    d.dead_event = platform::event_create(true);
    if (d.data_event == nullptr || d.room_event == nullptr || d.stop_event == nullptr ||
        d.dead_event == nullptr) {
        kelvane_format_system_error();
        return false;
    }
    d.pending.reserve(dispatcher_requests_made_at_start);
    d.spare_requests.reserve(dispatcher_spare_requests);
    for (std::size_t i = 0; i < dispatcher_requests_made_at_start; ++i) {
        std::unique_ptr<pending_request> request = make_request();
        if (request == nullptr) {
            return false;
        }
        d.spare_requests.push_back(std::move(request));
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
        const std::lock_guard guard(d.pending_mutex);
        if (d.state.load() != dispatcher_state::initialised) {
            kelvane_set_last_error("The remote dispatcher cannot be started in this state.\n");
            return false;
        }
        d.state.store(dispatcher_state::running);
    }
    try {
        d.parser_running.store(true);
        d.parser_thread = std::thread(parser_thread, std::ref(d));
        if (d.read_hook) {
            d.reader_running.store(true);
            d.reader_thread = std::thread(reader_thread, std::ref(d));
        }
    } catch (const std::system_error &error) {
        kelvane_set_last_error("Unable to start a thread of the remote dispatcher: %s\n",
                               error.what());
        d.reader_running.store(false);
        dispatcher_stop(d);
        return false;
    } catch (...) {
        d.reader_running.store(false);
        dispatcher_stop(d);
        throw;
    }
    return true;
}

void dispatcher_stop(remote_dispatcher &d) {
    {
        const std::lock_guard guard(d.pending_mutex);
        const dispatcher_state state = d.state.load();
        if (state == dispatcher_state::zeroed || state == dispatcher_state::initialised) {
            d.state.store(state == dispatcher_state::initialised ? dispatcher_state::stopped
                                                                 : state);
            return;
        }
        if (state != dispatcher_state::running) {
            return;
        }
        const auto self = std::this_thread::get_id();
        if (self == d.parser_thread.get_id() || self == d.reader_thread.get_id()) {
            kelvane_set_last_error(
                "The remote dispatcher cannot be stopped from its own thread.\n");
            return;
        }
        d.state.store(dispatcher_state::stopping);
    }
    d.parser_running.store(false);
    d.reader_running.store(false);
    platform::event_set(d.stop_event.get());
    if (d.interrupt_hook) {
        d.interrupt_hook();
    }
    if (d.reader_thread.joinable()) {
        d.reader_thread.join();
    }
    if (d.parser_thread.joinable()) {
        d.parser_thread.join();
    }
    // Take every entry over; each requester lets go of its entry and sets done_event. The
    // claimed entries are counted into an array on the stack: stopping needs no allocation.
    std::size_t claimed = 0;
    {
        const std::lock_guard guard(d.pending_mutex);
        for (auto *e = d.pending.first; e != nullptr; e = e->next) {
            e->item->claimed_by_stop = true;
            platform::event_set(e->item->response_event.get());
            ++claimed;
        }
    }
    for (; claimed > 0; --claimed) {
        pending_request *request = nullptr;
        {
            const std::lock_guard guard(d.pending_mutex);
            request = d.pending.first->item;
        }
        platform::wait_any({request->done_event.get()}, platform::wait_forever);
        // The requester set done_event under the mutex; once it is ours the requester is done.
        const std::lock_guard guard(d.pending_mutex);
        d.pending.remove(d.pending.first);
        delete request;
    }
    const std::lock_guard guard(d.pending_mutex);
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

bool dispatcher_read(remote_dispatcher &d, std::uint8_t *destination, std::uint32_t n) {
    if (n > d.capacity) {
        kelvane_set_last_error("Unable to read %u bytes at once from a dispatch buffer of %u.\n", n,
                               d.capacity);
        return false;
    }
    for (;;) {
        {
            const std::lock_guard guard(d.ring_mutex);
            if (d.buffered >= n) {
                const std::uint32_t first = std::min(n, d.capacity - d.read_pos);
                std::memcpy(destination, d.ring.data() + d.read_pos, first);
                std::memcpy(destination + first, d.ring.data(), n - first);
                d.read_pos = (d.read_pos + n) % d.capacity;
                d.buffered -= n;
                if (d.reader_waits_for_room && n > 0) {
                    d.reader_waits_for_room = false;
                    platform::event_set(d.room_event.get());
                }
                return true;
            }
            platform::event_reset(d.data_event.get());
        }
        const int woke =
            platform::wait_any({d.data_event.get(), d.stop_event.get()}, platform::wait_forever);
        if (woke == 1) {
            return false;
        }
        if (woke != 0) {
            kelvane_set_last_error(
                "Unable to acquire mutex to read from dispatch buffer: result: %u\n",
                static_cast<unsigned>(woke));
            return false;
        }
    }
}

remote_message_ptr dispatcher_receive(remote_dispatcher &d, remote_decode_failure *failure) {
    return remote_message_decode(
        [&d](std::uint8_t *destination, std::uint32_t n) -> std::int32_t {
            return dispatcher_read(d, destination, n) ? 1 : 0;
        },
        failure);
}

namespace {

enum wake { by_response = 0, by_stop = 1, by_dead = 2, by_extra = 3 };

// The outcome of a request once its entry is let go: hands over the attached response or writes
// the failure's text.
bool finish_request(const remote_dispatcher &d, const remote_message &message, bool sent, int woke,
                    remote_message_ptr attached, remote_message_ptr &response) {
    if (!sent) {
        return false;  // the send's own text stays
    }
    if (woke == by_extra) {
        return false;
    }
    if (attached && woke != platform::wait_failed) {
        response = std::move(attached);
        return true;
    }
    switch (woke) {
        case by_response:
        case by_stop:
            kelvane_set_last_error("Acquired message was null and it shouldn't be.");
            break;
        case by_dead:
            (void)dispatcher_stream_dead(d);  // acquires dead_reason
            kelvane_set_last_error("The remote channel is broken, no answer can come: %s\n",
                                   d.dead_reason.c_str());
            break;
        case platform::wait_timed_out:
            kelvane_set_last_error(
                "No answer from the remote peer within %d ms (message type %u, sequence %u).\n",
                d.request_limit_ms, message.type, message.sequence);
            break;
        default:
            kelvane_set_last_error("Couldn't acquire mutex for dispatch events.");
            break;
    }
    return false;
}

}  // namespace

bool dispatcher_request(remote_dispatcher &d, remote_message &message, remote_message_ptr &response,
                        platform::event *extra) {
    response.reset();
    if (d.state.load() != dispatcher_state::running) {
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return false;
    }
    std::uint32_t sequence = 0;
    {
        const std::lock_guard guard(d.sequence_mutex);
        sequence = d.next_sequence++;
    }
    message.sequence = sequence;

    // Entries and their events are reused while the dispatcher runs; a new one is made only
    // when more requests are under way than ever before.
    std::unique_ptr<pending_request> spare;
    {
        const std::lock_guard guard(d.pending_mutex);
        if (!d.spare_requests.empty()) {
            spare = std::move(d.spare_requests.back());
            d.spare_requests.pop_back();
        }
    }
    if (spare == nullptr) {
        spare = make_request();
        if (spare == nullptr) {
            return false;
        }
    }
    spare->sequence = sequence;
    kelvane_list<pending_request *>::entry *link = nullptr;
    pending_request *request = spare.get();
    {
        const std::lock_guard guard(d.pending_mutex);
        if (d.state.load() != dispatcher_state::running) {
            kelvane_set_last_error("The remote dispatcher is not running.\n");
            return false;
        }
        link = d.pending.add(request);
        spare.release();  // the list holds it now
    }

    int woke = platform::wait_failed;
    const bool sent = dispatcher_send(d, message);
    if (sent) {
        const int limit = extra != nullptr ? platform::wait_forever : d.request_limit_ms;
        woke = platform::wait_any(
            {request->response_event.get(), d.stop_event.get(), d.dead_event.get(), extra}, limit);
    }

    remote_message_ptr attached;
    {
        const std::lock_guard guard(d.pending_mutex);
        attached = std::move(request->response);
        if (request->claimed_by_stop) {
            // The stop releases the entry once told (and once it holds the mutex after this);
            // nothing of the entry is touched afterwards.
            platform::event_set(request->done_event.get());
        } else {
            d.pending.remove(link);
            spare.reset(request);
            if (d.spare_requests.size() < dispatcher_spare_requests) {
                // Only an attached response sets response_event of an entry nobody claimed.
                if (attached != nullptr) {
                    platform::event_reset(request->response_event.get());
                }
                d.spare_requests.push_back(std::move(spare));
            }
        }
    }
    return finish_request(d, message, sent, woke, std::move(attached), response);
}

bool dispatcher_running(const remote_dispatcher &d) {
    return d.state.load() == dispatcher_state::running;
}

bool dispatcher_stream_dead(const remote_dispatcher &d) {
    return d.stream_dead.load(std::memory_order_acquire);
}
