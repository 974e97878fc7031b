#include "remote/dispatcher.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "device/last_error.h"
#include "platform/event.h"

namespace {

void destroy_event(platform::event *&e) {
    platform::event_destroy(e);
    e = nullptr;
}

std::string without_line_end(const char *text) {
    std::string reason = text != nullptr ? text : "";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return reason;
}

// Marks the stream dead once: every waiting and later request fails promptly.
void mark_dead(remote_dispatcher &d, std::string reason) {
    bool expected = false;
    if (!d.dead_claimed.compare_exchange_strong(expected, true)) {
        return;
    }
    d.dead_reason = std::move(reason);
    d.stream_dead.store(true, std::memory_order_release);
    if (d.dead_hook) {
        d.dead_hook(d.dead_reason.c_str());
    }
    platform::event_set(d.dead_event);
}

bool stopping(const remote_dispatcher &d) {
    return d.state.load() != dispatcher_state::running;
}

void reader_thread(remote_dispatcher &d) {
    std::array<std::uint8_t, dispatcher_ring_capacity> chunk;
    while (d.reader_running.load()) {
        std::uint32_t count = 0;
        if (!d.read_hook ||
            d.read_hook(chunk.data(), dispatcher_ring_capacity, count, d.stop_event) != 1) {
            if (!stopping(d)) {
                const std::string text = without_line_end(last_error_text());
                mark_dead(d, text.empty() ? "the channel read failed" : text);
            }
            break;
        }
        if (count > dispatcher_ring_capacity) {
            mark_dead(d, "the channel read reported more bytes than its buffer holds");
            break;
        }
        // Nobody parses a dead stream; keep draining the channel so that its writer never blocks.
        std::uint32_t stored = 0;
        while (stored < count && !d.stream_dead.load(std::memory_order_acquire)) {
            std::unique_lock guard(d.ring_mutex);
            const std::uint32_t room = d.capacity - d.buffered;
            if (room == 0) {
                d.reader_waits_for_room = true;
                platform::event_reset(d.room_event);
                guard.unlock();
                const int woke = platform::wait_any({d.stop_event, d.dead_event, d.room_event},
                                                    platform::wait_forever);
                if (woke == 0) {
                    d.reader_running.store(false);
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
            platform::event_set(d.data_event);
        }
    }
    d.reader_running.store(false);
}

void parser_thread(remote_dispatcher &d) {
    while (d.parser_running.load()) {
        remote_decode_failure failure = remote_decode_failure::none;
        remote_message_ptr message = dispatcher_receive(d, &failure);
        if (!message) {
            if (failure == remote_decode_failure::block_too_long) {
                mark_dead(d, without_line_end(last_error_text()));
                break;
            }
            continue;  // stopping, or an unknown type whose header is consumed
        }
        {
            const std::lock_guard guard(d.pending_mutex);
            for (kelvane_list_entry *e = d.pending->first; e != nullptr; e = e->next) {
                auto *request = static_cast<pending_request *>(e->item);
                if (request->sequence == message->sequence && request->response == nullptr) {
                    request->response = message.release();
                    platform::event_set(request->response_event);
                    break;
                }
            }
        }
        if (message && d.unsolicited_hook) {
            d.unsolicited_hook(message.get());
        }
    }
}

void release_entry(pending_request *request) {
    remote_message_free(request->response);
    platform::event_destroy(request->response_event);
    platform::event_destroy(request->done_event);
    delete request;
}

}  // namespace

remote_dispatcher::~remote_dispatcher() {
    dispatcher_stop(*this);
    if (pending != nullptr) {
        while (pending->first != nullptr) {
            release_entry(static_cast<pending_request *>(pending->first->item));
            kelvane_list_remove(pending, pending->first);
        }
        kelvane_list_free(pending);
    }
    for (pending_request *request : spare_requests) {
        release_entry(request);
    }
    destroy_event(data_event);
    destroy_event(room_event);
    destroy_event(stop_event);
    destroy_event(dead_event);
}

std::int32_t dispatcher_init(remote_dispatcher &d) {
    if (d.state.load() != dispatcher_state::zeroed) {
        kelvane_set_last_error("The remote dispatcher was already initialised.\n");
        return 0;
    }
    d.pending = new kelvane_list{};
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
        return 0;
    }
    d.state.store(dispatcher_state::initialised);
    return 1;
}

std::shared_ptr<remote_dispatcher> dispatcher_create() {
    auto dispatcher = std::make_shared<remote_dispatcher>();
    if (dispatcher_init(*dispatcher) != 1) {
        return nullptr;
    }
    return dispatcher;
}

std::int32_t dispatcher_start(remote_dispatcher &d) {
    {
        const std::lock_guard guard(d.pending_mutex);
        if (d.state.load() != dispatcher_state::initialised) {
            kelvane_set_last_error("The remote dispatcher cannot be started in this state.\n");
            return 0;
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
        return 0;
    }
    return 1;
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
    platform::event_set(d.stop_event);
    if (d.reader_thread.joinable()) {
        d.reader_thread.join();
    }
    if (d.parser_thread.joinable()) {
        d.parser_thread.join();
    }
    // Take every entry over; each requester lets go of its entry and sets done_event.
    std::vector<pending_request *> claimed;
    {
        const std::lock_guard guard(d.pending_mutex);
        while (d.pending->first != nullptr) {
            auto *request = static_cast<pending_request *>(d.pending->first->item);
            request->claimed_by_stop = true;
            claimed.push_back(request);
            kelvane_list_remove(d.pending, d.pending->first);
        }
        for (pending_request *request : claimed) {
            platform::event_set(request->response_event);
        }
    }
    for (pending_request *request : claimed) {
        platform::wait_any({request->done_event}, platform::wait_forever);
        {
            // The requester set done_event under the mutex; once it is ours the requester is done.
            const std::lock_guard guard(d.pending_mutex);
        }
        release_entry(request);
    }
    const std::lock_guard guard(d.pending_mutex);
    d.state.store(dispatcher_state::stopped);
}

std::int32_t dispatcher_send(remote_dispatcher &d, const remote_message &message) {
    if (d.state.load() == dispatcher_state::stopped) {
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return 0;
    }
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return 0;
    }
    if (!d.write_hook) {
        kelvane_set_last_error("The remote dispatcher has no channel to write to.\n");
        return 0;
    }
    return d.write_hook(encoding.bytes.data(), encoding.length) == 1 ? 1 : 0;
}

std::int32_t dispatcher_read(remote_dispatcher &d, std::uint8_t *destination, std::uint32_t n) {
    if (n > d.capacity) {
        kelvane_set_last_error("Unable to read %u bytes at once from a dispatch buffer of %u.\n", n,
                               d.capacity);
        return 0;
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
                    platform::event_set(d.room_event);
                }
                return 1;
            }
            platform::event_reset(d.data_event);
        }
        const int woke = platform::wait_any({d.data_event, d.stop_event}, platform::wait_forever);
        if (woke == 1) {
            return 0;
        }
        if (woke != 0) {
            kelvane_set_last_error(
                "Unable to acquire mutex to read from dispatch buffer: result: %u\n",
                static_cast<unsigned>(woke));
            return 0;
        }
    }
}

remote_message_ptr dispatcher_receive(remote_dispatcher &d, remote_decode_failure *failure) {
    return remote_message_decode(
        [&d](std::uint8_t *destination, std::uint32_t n) {
            return dispatcher_read(d, destination, n);
        },
        failure);
}

namespace {

enum wake { by_response = 0, by_stop = 1, by_dead = 2, by_extra = 3 };

// The outcome of a request once its entry is let go: hands over the attached response (owned
// here) or writes the failure's text.
std::int32_t finish_request(const remote_dispatcher &d, const remote_message &message, bool sent,
                            int woke, remote_message *attached, remote_message_ptr &response) {
    remote_message_ptr owned(attached);
    if (!sent) {
        return 0;  // the send's own text stays
    }
    if (woke == by_extra) {
        return 0;
    }
    if (owned && woke != platform::wait_failed) {
        response = std::move(owned);
        return 1;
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
    return 0;
}

}  // namespace

std::int32_t dispatcher_request(remote_dispatcher &d, remote_message &message,
                                remote_message_ptr &response, platform::event *extra) {
    response.reset();
    if (d.state.load() != dispatcher_state::running) {
        kelvane_set_last_error("The remote dispatcher is not running.\n");
        return 0;
    }
    std::uint32_t sequence = 0;
    {
        const std::lock_guard guard(d.sequence_mutex);
        sequence = d.next_sequence++;
    }
    message.sequence = sequence;

    // Entries and their events are reused while the dispatcher runs.
    pending_request *request = nullptr;
    kelvane_list_entry *link = nullptr;
    {
        const std::lock_guard guard(d.pending_mutex);
        if (d.state.load() != dispatcher_state::running) {
            kelvane_set_last_error("The remote dispatcher is not running.\n");
            return 0;
        }
        if (!d.spare_requests.empty()) {
            request = d.spare_requests.back();
            d.spare_requests.pop_back();
            request->sequence = sequence;
            link = kelvane_list_add(d.pending, request);
        }
    }
    if (request == nullptr) {
        request = new pending_request{};
        request->sequence = sequence;
        request->response_event = platform::event_create(true);
        request->done_event = platform::event_create(true);
        if (request->response_event == nullptr || request->done_event == nullptr) {
            kelvane_format_system_error();
            release_entry(request);
            return 0;
        }
        const std::lock_guard guard(d.pending_mutex);
        if (d.state.load() != dispatcher_state::running) {
            kelvane_set_last_error("The remote dispatcher is not running.\n");
            release_entry(request);
            return 0;
        }
        link = kelvane_list_add(d.pending, request);
    }

    int woke = platform::wait_failed;
    const bool sent = dispatcher_send(d, message) == 1;
    if (sent) {
        const int limit = extra != nullptr ? platform::wait_forever : d.request_limit_ms;
        woke =
            platform::wait_any({request->response_event, d.stop_event, d.dead_event, extra}, limit);
    }

    remote_message *attached = nullptr;
    bool claimed = false;
    {
        const std::lock_guard guard(d.pending_mutex);
        attached = request->response;
        request->response = nullptr;
        claimed = request->claimed_by_stop;
        if (claimed) {
            // The stop releases the entry once told (and once it holds the mutex after this);
            // nothing of the entry is touched afterwards.
            platform::event_set(request->done_event);
        } else {
            kelvane_list_remove(d.pending, link);
            if (d.spare_requests.size() < dispatcher_spare_requests) {
                // Only an attached response sets response_event of an entry nobody claimed.
                if (attached != nullptr) {
                    platform::event_reset(request->response_event);
                }
                d.spare_requests.push_back(request);
                request = nullptr;
            }
        }
    }
    if (!claimed && request != nullptr) {
        release_entry(request);
    }
    return finish_request(d, message, sent, woke, attached, response);
}

bool dispatcher_running(const remote_dispatcher &d) {
    return d.state.load() == dispatcher_state::running;
}

bool dispatcher_stream_dead(const remote_dispatcher &d) {
    return d.stream_dead.load(std::memory_order_acquire);
}
