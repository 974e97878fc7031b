#pragma once

// A request/response service over a byte channel: the channel's chunks are cut into messages as
// they come and each is handed to the request waiting for its sequence number, or to the
// unsolicited hook. A reader thread reads the channel, except while a requester reads for itself
// (on a channel with a read_beside_hook): then its answer needs no hand-over from another thread.
// An answer is decoded straight into room its requester provides (dispatcher_answer), so that a
// host's thread can read for itself without allocating.
//
// Lifetime: a dispatcher is held by std::shared_ptr (dispatcher_create). Its transport keeps one
// reference and every operation on it works on a copy, so that a stop (from the transport's
// monitor) never releases what a host thread is still using. A stopped dispatcher stays a valid
// object that answers every request with failure until its last reference goes.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "remote/protocol.h"

// Writes one complete encoded message to the channel, its bytes together; true on success. Called
// from several threads at once, outside every lock of the dispatcher.
using dispatcher_write_hook = std::function<bool(const std::uint8_t *bytes, std::uint32_t length)>;
// Blocks until the channel delivers a chunk of at most size bytes and stores its count; true on
// success. Called only by the reader thread; must return (failure) once stop_event is set.
using dispatcher_read_hook = std::function<bool(std::uint8_t *buffer, std::uint32_t size,
                                                std::uint32_t &count, platform::event *stop_event)>;
// Receives every message that matches no pending request, on the thread that reads the channel
// (the reader thread, or a requester reading for itself). Must not wait for a response and must
// not keep the message; the channel is not read while it runs.
using dispatcher_unsolicited_hook = std::function<void(remote_message *message)>;
// Told once, on the thread that found the stream dead (the channel's read or a write failed, or
// the stream can no longer be followed), before the waiting requests are failed. Must return
// soon and must not stop the dispatcher on that thread.
using dispatcher_dead_hook = std::function<void(const char *reason)>;
// Called by dispatcher_stop once stop_event is set and before it waits for the reader: ends a
// channel read that the stop event cannot interrupt (a library read that only a close ends).
using dispatcher_interrupt_hook = std::function<void()>;

// Optional: a read like read_hook that also ends when one of the events is set or once timeout_ms
// have passed (platform::wait_forever: no limit). Answers 0 with a chunk, 1 + i when events[i]
// was set first, 1 + event_count when the time ran out, and -1 on failure (with a text). Must not
// allocate. With it, a requester reads the channel itself while no other thread does, so that
// its answer reaches it without a hand-over from another thread.
using dispatcher_read_beside_hook = std::function<int(
    std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
    const platform::event *const *events, std::size_t event_count, int timeout_ms)>;

// The most bytes one channel read delivers.
inline constexpr std::uint32_t dispatcher_chunk_capacity = 4096;
inline constexpr std::uint32_t dispatcher_first_sequence = 10;
// Limit of a request that has no extra handle to wait on.
inline constexpr int dispatcher_request_limit_ms = 5000;
// Entries kept for reuse by later requests, and how many a new dispatcher makes at once, so
// that a host's requests (a feature report, say) need no allocation.
inline constexpr std::size_t dispatcher_spare_requests = 64;
inline constexpr std::size_t dispatcher_requests_made_at_start = 4;
// Slots of the table that finds a waiting request by its sequence number.
inline constexpr std::size_t dispatcher_table_slots = 64;
// While requesters read the channel, the reader thread looks this often whether they still do.
inline constexpr int dispatcher_reader_look_ms = 100;

// Room in a dispatcher_answer for its blocks: a pad's path and a report with room to spare.
inline constexpr std::size_t dispatcher_answer_room = 1024;

// Where a request's answer lands, on the requester's side. Whichever thread reads the channel
// decodes an answer that fits straight into room (laid, in_room), so that neither that thread nor
// the requester allocates; a longer answer, or a device list, is decoded on its own and handed
// over (owned). Not to be moved or copied: laid's blocks point into room.
struct dispatcher_answer {
    dispatcher_answer() = default;
    dispatcher_answer(const dispatcher_answer &) = delete;
    dispatcher_answer &operator=(const dispatcher_answer &) = delete;

    // The answer, or none.
    const remote_message *get() const { return in_room ? &laid : owned.get(); }
    const remote_message *operator->() const { return get(); }
    const remote_message &operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    void reset() {
        in_room = false;
        owned.reset();
    }

    // Set by a requester on a thread of the module's own, which may allocate: reading the channel
    // for itself it then also takes in messages that fit no room, and gives notices to the
    // unsolicited hook on its thread, instead of calling the reader thread for them. A host's
    // thread, which must not allocate, leaves it clear.
    bool allocation_allowed = false;

    remote_message laid;
    remote_message_ptr owned;
    bool in_room = false;
    std::array<std::uint8_t, dispatcher_answer_room> room;
};

// Why a request's wait ended, as its waker saw it; the first reason sticks.
enum class request_wake : std::uint8_t { none, response, stop, dead };

// One request in flight, in the table slot of its sequence number from before its send until its
// requester lets go. Everything but handovers is guarded by the dispatcher's table_mutex.
struct pending_request {
    std::uint32_t sequence = 0;
    pending_request *next = nullptr;      // in the same table slot, or among the spare entries
    dispatcher_answer *answer = nullptr;  // the requester's, filled by whoever reads the answer
    request_wake woke = request_wake::none;
    // A request that also waits for another event waits on wake_event (manual-reset), the rest
    // on wake: the cheapest wake that fits the wait.
    bool waits_on_event = false;
    platform::event_ptr wake_event;
    std::condition_variable wake;
    // Whether wake_event was set (or a hand-over will set it) since the entry was taken.
    bool event_signalled = false;
    // A request that may read the channel itself (the channel has a read_beside_hook), and
    // whether the reading was offered to it while it waited.
    bool may_read = false;
    bool offered = false;
    // Wakes under way outside the mutex; the requester reuses the entry only once they are over.
    std::atomic<int> handovers{0};
};

// Who reads the channel: its bytes are cut into messages by one thread at a time.
enum class read_role : std::uint8_t { nobody, reader, requester };

enum class dispatcher_state : std::uint8_t { zeroed, initialised, running, stopping, stopped };

struct remote_dispatcher {
    remote_dispatcher() = default;
    ~remote_dispatcher();
    remote_dispatcher(const remote_dispatcher &) = delete;
    remote_dispatcher &operator=(const remote_dispatcher &) = delete;

    std::atomic<std::uint32_t> next_sequence{0};

    std::mutex table_mutex;
    std::array<pending_request *, dispatcher_table_slots> table{};  // guarded by table_mutex
    std::size_t in_flight = 0;                                      // guarded by table_mutex
    pending_request *spare = nullptr;    // entries let go, events clear; guarded by table_mutex
    std::size_t spare_count = 0;         // guarded by table_mutex
    std::condition_variable all_let_go;  // a stop waits on it for in_flight to reach 0

    // The read role and the bytes read but not yet cut into messages, which only the thread that
    // holds the role touches.
    read_role reading = read_role::nobody;  // guarded by table_mutex
    bool reader_needed = false;  // the reader thread is to read at once; guarded by table_mutex
    bool reader_sleeps = false;  // it waits for a requester to let go; guarded by table_mutex
    std::uint64_t requester_reads = 0;    // times a requester took the role; guarded by table_mutex
    std::condition_variable reader_look;  // wakes the reader thread while requesters read
    std::array<std::uint8_t, dispatcher_chunk_capacity> inbox{};
    std::uint32_t inbox_pos = 0;
    std::uint32_t inbox_count = 0;

    platform::event_ptr stop_event;  // manual-reset: dispatcher_stop has begun
    platform::event_ptr dead_event;  // manual-reset: the stream is dead

    std::thread reader_thread;

    // Set by the transport between dispatcher_init and dispatcher_start.
    dispatcher_write_hook write_hook;
    dispatcher_read_hook read_hook;
    dispatcher_read_beside_hook read_beside_hook;  // optional
    dispatcher_unsolicited_hook unsolicited_hook;
    dispatcher_dead_hook dead_hook;
    dispatcher_interrupt_hook interrupt_hook;
    int request_limit_ms = dispatcher_request_limit_ms;
    int reader_look_ms = dispatcher_reader_look_ms;

    std::atomic<dispatcher_state> state{dispatcher_state::zeroed};  // changed under table_mutex
    std::atomic<bool> dead_claimed{false};
    std::atomic<bool> stream_dead{false};  // set under table_mutex
    std::string dead_reason;               // written once, before stream_dead is set
};

// Creates the events (stop_event included, so that hooks may be given it before the start), an
// empty table and a few request entries; sequence numbers start at 10; clears write_hook and
// read_hook. False with the system's text. The events live until the dispatcher is destroyed, so
// that a stopped dispatcher stays safe to ask.
bool dispatcher_init(remote_dispatcher &dispatcher);

// A new, initialised dispatcher; none (with the system's text) when it cannot be built.
std::shared_ptr<remote_dispatcher> dispatcher_create();

// Starts the reader thread when a read hook is set (without one no message ever arrives). False
// with a text when the dispatcher is not freshly initialised or the thread cannot be started.
bool dispatcher_start(remote_dispatcher &dispatcher);

// Ends the reader thread, wakes every waiting request (each fails with "Acquired message was null
// and it shouldn't be.") and waits until each has let go of its entry. Returns when the reader has
// ended; later calls do nothing. Must not be called on the reader thread.
void dispatcher_stop(remote_dispatcher &dispatcher);

// Encodes the message and hands the whole encoding to write_hook in one call. True when the hook
// answered 1; false with the encoder's or the hook's text, and on a stopped dispatcher. A failed
// write marks the stream dead.
bool dispatcher_send(remote_dispatcher &dispatcher, const remote_message &message);

// Numbers the message, sends it and waits for the response with its sequence number. With an
// extra handle the wait has no limit and ends (0, no text) when the handle is set; without one it
// ends after request_limit_ms. Fails at once on a dispatcher that is not running, and promptly
// (after sending) on a dead stream. On true answer holds the response, on false nothing; the
// caller keeps the request message in every case. While spare entries last nothing is allocated
// on the caller's thread, unless answer allows it.
bool dispatcher_request(remote_dispatcher &dispatcher, remote_message &message,
                        dispatcher_answer &answer, platform::event *extra = nullptr);

// Whether the dispatcher runs (started and not stopped).
bool dispatcher_running(const remote_dispatcher &dispatcher);
// Whether the stream is dead: no answer can arrive any more. The transport then takes itself
// down; dead_event can be waited on beside other events.
bool dispatcher_stream_dead(const remote_dispatcher &dispatcher);
// Requests between their numbering and their requester letting go.
std::size_t dispatcher_requests_in_flight(remote_dispatcher &dispatcher);
