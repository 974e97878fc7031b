#pragma once

// A request/response service over a byte channel: a reader thread moves channel chunks into a
// 4096-byte ring, a parser thread cuts the ring's bytes into messages and hands each to the
// request waiting for its sequence number, or to the unsolicited hook.
//
// Lifetime: a dispatcher is held by std::shared_ptr (dispatcher_create). Its transport keeps one
// reference and every operation on it works on a copy, so that a stop (from the transport's
// monitor) never releases what a host thread is still using. A stopped dispatcher stays a valid
// object that answers every request with failure until its last reference goes.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/list.h"
#include "platform/event.h"
#include "remote/protocol.h"

// Writes one complete encoded message to the channel, its bytes together; true on success. Called
// from several threads at once, outside every lock of the dispatcher.
using dispatcher_write_hook = std::function<bool(const std::uint8_t *bytes, std::uint32_t length)>;
// Blocks until the channel delivers a chunk of at most size bytes and stores its count; true on
// success. Called only by the reader thread; must return (failure) once stop_event is set.
using dispatcher_read_hook = std::function<bool(std::uint8_t *buffer, std::uint32_t size,
                                                std::uint32_t &count, platform::event *stop_event)>;
// Receives every message that matches no pending request, on the parser thread. Must not wait
// for a response and must not keep the message.
using dispatcher_unsolicited_hook = std::function<void(remote_message *message)>;
// Told once, on the thread that found the stream dead (the channel's read or a write failed, or
// the stream can no longer be followed), before the waiting requests are failed. Must return
// soon and must not stop the dispatcher on that thread.
using dispatcher_dead_hook = std::function<void(const char *reason)>;
// Called by dispatcher_stop once stop_event is set and before it waits for the reader: ends a
// channel read that the stop event cannot interrupt (a library read that only a close ends).
using dispatcher_interrupt_hook = std::function<void()>;

inline constexpr std::uint32_t dispatcher_ring_capacity = 4096;
inline constexpr std::uint32_t dispatcher_first_sequence = 10;
// Limit of a request that has no extra handle to wait on.
inline constexpr int dispatcher_request_limit_ms = 5000;
// Entries (with their events) kept for reuse by later requests, and how many a new dispatcher
// makes at once, so that a host's requests (a feature report, say) need no allocation.
inline constexpr std::size_t dispatcher_spare_requests = 64;
inline constexpr std::size_t dispatcher_requests_made_at_start = 4;

// One request in flight. Created (or taken from the spare entries) by its requester, which lets
// go of it when its wait ends. An entry that dispatcher_stop takes over (claimed_by_stop) is
// released by the stop, once the requester set done_event under pending_mutex; the requester
// touches nothing of it afterwards.
struct pending_request {
    std::uint32_t sequence = 0;
    platform::event_ptr response_event;  // manual-reset: response attached, or stop
    platform::event_ptr done_event;      // manual-reset: the requester has let go
    remote_message_ptr response;         // attached by the parser
    bool claimed_by_stop = false;        // under pending_mutex
};

enum class dispatcher_state : std::uint8_t { zeroed, initialised, running, stopping, stopped };

struct remote_dispatcher {
    remote_dispatcher() = default;
    ~remote_dispatcher();
    remote_dispatcher(const remote_dispatcher &) = delete;
    remote_dispatcher &operator=(const remote_dispatcher &) = delete;

    std::uint32_t next_sequence = 0;  // guarded by sequence_mutex
    std::mutex sequence_mutex;
    kelvane_list<pending_request *> pending;  // guarded by pending_mutex
    // Entries let go, their events clear; guarded by pending_mutex.
    std::vector<std::unique_ptr<pending_request>> spare_requests;
    std::mutex pending_mutex;

    std::array<std::uint8_t, dispatcher_ring_capacity> ring{};  // guarded by ring_mutex
    std::uint32_t capacity = 0;
    std::uint32_t write_pos = 0;
    std::uint32_t read_pos = 0;
    std::uint32_t buffered = 0;
    bool reader_waits_for_room = false;
    std::mutex ring_mutex;
    platform::event_ptr data_event;  // manual-reset: bytes were stored
    platform::event_ptr room_event;  // manual-reset: the parser took bytes out
    platform::event_ptr stop_event;  // manual-reset: dispatcher_stop has begun
    platform::event_ptr dead_event;  // manual-reset: the stream is dead

    std::thread parser_thread;
    std::atomic<bool> parser_running{false};
    std::thread reader_thread;
    std::atomic<bool> reader_running{false};

    // Set by the transport between dispatcher_init and dispatcher_start.
    dispatcher_write_hook write_hook;
    dispatcher_read_hook read_hook;
    dispatcher_unsolicited_hook unsolicited_hook;
    dispatcher_dead_hook dead_hook;
    dispatcher_interrupt_hook interrupt_hook;
    int request_limit_ms = dispatcher_request_limit_ms;

    std::atomic<dispatcher_state> state{dispatcher_state::zeroed};  // changed under pending_mutex
    std::atomic<bool> dead_claimed{false};
    std::atomic<bool> stream_dead{false};
    std::string dead_reason;  // written once, before stream_dead is set
};

// Creates the mutex-guarded state, an empty pending list, the ring, the events (stop_event
// included, so that hooks may be given it before the start) and a few request entries;
// sequence numbers start at 10; clears write_hook and read_hook. False with the system's text.
// The events live until the dispatcher is destroyed, so that a stopped dispatcher stays safe to
// ask.
bool dispatcher_init(remote_dispatcher &dispatcher);

// A new, initialised dispatcher; none (with the system's text) when it cannot be built.
std::shared_ptr<remote_dispatcher> dispatcher_create();

// Starts the parser thread and, when a read hook is set, the reader thread. False with a text
// when the dispatcher is not freshly initialised or a thread cannot be started.
bool dispatcher_start(remote_dispatcher &dispatcher);

// Ends both threads, wakes every waiting request (each fails with "Acquired message was null and
// it shouldn't be.") and waits until each has let go of its entry. Returns when both threads have
// ended; later calls do nothing. Must not be called on the dispatcher's own threads.
void dispatcher_stop(remote_dispatcher &dispatcher);

// Encodes the message and hands the whole encoding to write_hook in one call. True when the hook
// answered 1; false with the encoder's or the hook's text, and on a stopped dispatcher. A failed
// write marks the stream dead.
bool dispatcher_send(remote_dispatcher &dispatcher, const remote_message &message);

// Takes exactly n bytes out of the ring, waiting for them; false when the dispatcher stops first.
bool dispatcher_read(remote_dispatcher &dispatcher, std::uint8_t *destination, std::uint32_t n);

// Decodes one message from the ring. Only the parser thread calls it.
remote_message_ptr dispatcher_receive(remote_dispatcher &dispatcher,
                                      remote_decode_failure *failure = nullptr);

// Numbers the message, sends it and waits for the response with its sequence number. With an
// extra handle the wait has no limit and ends (0, no text) when the handle is set; without one it
// ends after request_limit_ms. Fails at once on a dispatcher that is not running, and promptly
// (after sending) on a dead stream. On true the caller owns the response; the caller keeps the
// request message in every case. Allocates nothing while spare entries last.
bool dispatcher_request(remote_dispatcher &dispatcher, remote_message &message,
                        remote_message_ptr &response, platform::event *extra = nullptr);

// Whether the dispatcher's threads run (started and not stopped).
bool dispatcher_running(const remote_dispatcher &dispatcher);
// Whether the stream is dead: no answer can arrive any more. The transport then takes itself
// down; dead_event can be waited on beside other events.
bool dispatcher_stream_dead(const remote_dispatcher &dispatcher);
