#pragma once

// A request/response service over a byte channel: the channel's chunks are cut into messages as
// they come (remote/message_cutter.h) and each is handed to the request waiting for its sequence
// number (remote/request_table.h), or to the unsolicited hook. A reader thread reads the channel,
// except while a requester reads for itself (on a channel whose reads wait beside events): then
// its answer needs no hand-over from another thread (remote/read_role.h). An answer is decoded
// straight into room its requester provides (dispatcher_answer), so that a host's thread can read
// for itself without allocating.
//
// Lifetime: a dispatcher is held by std::shared_ptr (dispatcher_create). Its transport keeps one
// reference and every operation on it works on a copy, so that a stop (from the transport's
// monitor) never releases what a host thread is still using. A stopped dispatcher stays a valid
// object that answers every request with failure until its last reference goes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "platform/channel.h"
#include "platform/event.h"
#include "remote/message_cutter.h"
#include "remote/protocol.h"
#include "remote/read_role.h"
#include "remote/request_table.h"

// Writes one complete encoded message to the channel, its bytes together; true on success. Called
// from several threads at once, outside every lock of the dispatcher.
using dispatcher_write_hook = std::function<bool(const std::uint8_t *bytes, std::uint32_t length)>;
// One read of a chunk of at most size bytes from the channel, which also ends on the wait's events
// or at its time limit. The reader thread's reads wait beside the stop event alone, without a
// limit, and must end (by the event, or failing) once it is set. Requesters read only where
// reads_beside_events is set; their reads must not allocate.
using dispatcher_read_hook = std::function<platform::channel::read_result(
    std::uint8_t *buffer, std::size_t size, const platform::channel::read_wait &wait)>;
// Receives every message that matches no pending request, on the thread that reads the channel
// (the reader thread, or a requester reading for itself). Must not wait for a response and must
// not keep the message; the channel is not read while it runs.
using dispatcher_unsolicited_hook = std::function<void(remote_message *message)>;
// Told once, on the thread that found the stream dead (the channel's read or a write failed, or
// the stream can no longer be followed), before the waiting requests are failed. Must return
// soon and must not stop the dispatcher on that thread.
using dispatcher_dead_hook = std::function<void(const char *reason)>;
// Called by dispatcher_stop once the stop event is set and before it waits for the reader: ends a
// channel read that the stop event cannot interrupt (a library read that only a close ends).
using dispatcher_interrupt_hook = std::function<void()>;

// What a dispatcher is given to run: its channel and where the messages for nobody go.
struct dispatcher_hooks {
    dispatcher_write_hook write;
    dispatcher_read_hook read;  // none: no message ever arrives, and no reader thread runs
    // Whether the channel's reads wait beside any events and a time limit: then a requester reads
    // the channel itself while no other thread does.
    bool reads_beside_events = false;
    dispatcher_interrupt_hook interrupt;      // optional
    dispatcher_unsolicited_hook unsolicited;  // optional: unmatched messages are then released
    dispatcher_dead_hook dead;                // optional
};

inline constexpr std::uint32_t dispatcher_first_sequence = 10;
// Limit of a request that has no extra handle to wait on.
inline constexpr int dispatcher_request_limit_ms = 5000;

struct dispatcher_limits {
    int request_ms = dispatcher_request_limit_ms;
    int reader_look_ms = dispatcher_reader_look_ms;  // see remote/read_role.h
};

// Room in a dispatcher_answer for its blocks: a pad's path and a report with room to spare.
inline constexpr std::size_t dispatcher_answer_room = 1024;

// The thread a request runs on: a host's, which must not allocate, or one of the module's own
// (a read loop, the transport's monitor), which may.
enum class requester_thread : std::uint8_t { host, module };

// Where a request's answer lands, on the requester's side. Whichever thread reads the channel
// decodes an answer that fits straight into the answer's room, so that neither that thread nor
// the requester allocates; a longer answer, or a device list, is decoded on its own and handed
// over. Not to be moved or copied: the laid answer's blocks point into the room.
class dispatcher_answer {
  public:
    // A requester on a thread of the module's own may allocate: reading the channel for itself it
    // then also takes in messages that fit no room, and gives notices to the unsolicited hook on
    // its thread, instead of calling the reader thread for them.
    explicit dispatcher_answer(requester_thread thread = requester_thread::host)
        : allocation_allowed_(thread == requester_thread::module) {}
    dispatcher_answer(const dispatcher_answer &) = delete;
    dispatcher_answer &operator=(const dispatcher_answer &) = delete;

    // The answer, or none.
    const remote_message *get() const { return in_room_ ? &laid_ : owned_.get(); }
    const remote_message *operator->() const { return get(); }
    const remote_message &operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    void reset() {
        in_room_ = false;
        owned_.reset();
    }
    bool allocation_allowed() const { return allocation_allowed_; }

  private:
    friend class remote_dispatcher;

    bool allocation_allowed_;
    remote_message laid_;
    remote_message_ptr owned_;
    bool in_room_ = false;
    std::array<std::uint8_t, dispatcher_answer_room> room_;
};

class remote_dispatcher;

// A request sent with dispatcher_issue whose answer is awaited later with dispatcher_complete, or
// given up with dispatcher_abandon (as its destructor does). Its requester may have several
// outstanding at once and wait for them in any order. Neither copied nor moved; the dispatcher
// and the answer must outlive it.
class dispatcher_pending {
  public:
    dispatcher_pending() = default;
    ~dispatcher_pending();
    dispatcher_pending(const dispatcher_pending &) = delete;
    dispatcher_pending &operator=(const dispatcher_pending &) = delete;

    // Whether it holds a request neither completed nor abandoned.
    bool outstanding() const { return dispatcher_ != nullptr; }

  private:
    friend class remote_dispatcher;
    friend bool dispatcher_complete(dispatcher_pending &pending);
    friend void dispatcher_abandon(dispatcher_pending &pending) noexcept;

    remote_dispatcher *dispatcher_ = nullptr;  // while outstanding
    dispatcher_answer *answer_ = nullptr;
    request_entry entry_;
    request_deadline deadline_;  // none: it waits for extra instead
    platform::event *extra_ = nullptr;
    std::uint32_t type_ = 0;
    std::uint32_t sequence_ = 0;
    bool went_out_ = false;
};

// What became of a dispatcher_issue.
enum class dispatcher_issued : std::uint8_t {
    sent,      // it went out; dispatcher_complete waits for its answer
    not_sent,  // it did not go out (the text says why); dispatcher_complete answers false
    no_spare,  // with dispatcher_entry::spare_only: no entry was free; nothing happened
};

// Where a request's entry in the table comes from: a spare one, or a new one when none is spare;
// or a spare one only, for a requester that would rather wait for its earlier requests first.
enum class dispatcher_entry : std::uint8_t { any, spare_only };

// A new dispatcher, not yet started: its events, an empty table and a few request entries;
// sequence numbers start at 10. None (with the system's text) when it cannot be built.
std::shared_ptr<remote_dispatcher> dispatcher_create();

// Starts the dispatcher over the hooks, and its reader thread when there is a read hook. False
// with a text when the dispatcher is not fresh or the thread cannot be started.
bool dispatcher_start(remote_dispatcher &dispatcher, dispatcher_hooks hooks,
                      dispatcher_limits limits = {});

// Ends the reader thread, wakes every waiting request (each fails with "Acquired message was null
// and it shouldn't be.") and waits until each has let go of its entry. Returns when the reader has
// ended; later calls do nothing. Must not be called on the reader thread.
void dispatcher_stop(remote_dispatcher &dispatcher);

// Encodes the message and hands the whole encoding to the write hook in one call. True when the
// hook succeeded; false with the encoder's or the hook's text, and on a stopped dispatcher. A
// failed write marks the stream dead.
bool dispatcher_send(remote_dispatcher &dispatcher, const remote_message &message);

// Numbers the message, sends it and waits for the response with its sequence number. With an
// extra handle the wait has no limit and ends (0, no text) when the handle is set; without one it
// ends after the request limit. Fails at once on a dispatcher that is not running, and promptly
// (after sending) on a dead stream. On true answer holds the response, on false nothing; the
// caller keeps the request message in every case. While spare entries last nothing is allocated
// on the caller's thread, unless answer allows it.
bool dispatcher_request(remote_dispatcher &dispatcher, remote_message &message,
                        dispatcher_answer &answer, platform::event *extra = nullptr);

// dispatcher_request in two halves, so that a requester can send several requests before it
// waits for the first answer: dispatcher_issue numbers the message and sends it (the time limit
// counts from here), dispatcher_complete waits for the answer and answers as dispatcher_request
// would. While one is outstanding the dispatcher's stop waits for its requester to complete or
// abandon it; a dispatcher_complete woken by the stop fails as dispatcher_request does.
dispatcher_issued dispatcher_issue(remote_dispatcher &dispatcher, remote_message &message,
                                   dispatcher_answer &answer, dispatcher_pending &pending,
                                   dispatcher_entry entry = dispatcher_entry::any,
                                   platform::event *extra = nullptr);
bool dispatcher_complete(dispatcher_pending &pending);
// Gives the request up without waiting: an answer that comes later goes to the unsolicited hook.
void dispatcher_abandon(dispatcher_pending &pending) noexcept;
// Makes spare entries until at least count are spare (at most dispatcher_spare_requests), for
// requests that a requester will have in flight together; false with the system's text.
bool dispatcher_reserve(remote_dispatcher &dispatcher, std::size_t count);

// Whether the dispatcher runs (started and not stopped).
bool dispatcher_running(const remote_dispatcher &dispatcher);
// Whether the stream is dead: no answer can arrive any more. The transport then takes itself
// down.
bool dispatcher_stream_dead(const remote_dispatcher &dispatcher);
// Requests between their numbering and their requester letting go.
std::size_t dispatcher_requests_in_flight(remote_dispatcher &dispatcher);
// The reader thread's id; none when no reader thread runs.
std::thread::id dispatcher_reader_thread(const remote_dispatcher &dispatcher);

class remote_dispatcher {
  public:
    // Only through dispatcher_create.
    class made_by_create {
        friend std::shared_ptr<remote_dispatcher> dispatcher_create();
        made_by_create() = default;
    };
    explicit remote_dispatcher(made_by_create /*key*/) {}
    ~remote_dispatcher();
    remote_dispatcher(const remote_dispatcher &) = delete;
    remote_dispatcher &operator=(const remote_dispatcher &) = delete;

  private:
    friend std::shared_ptr<remote_dispatcher> dispatcher_create();
    friend bool dispatcher_start(remote_dispatcher &, dispatcher_hooks, dispatcher_limits);
    friend void dispatcher_stop(remote_dispatcher &);
    friend bool dispatcher_send(remote_dispatcher &, const remote_message &);
    friend bool dispatcher_request(remote_dispatcher &, remote_message &, dispatcher_answer &,
                                   platform::event *);
    friend dispatcher_issued dispatcher_issue(remote_dispatcher &, remote_message &,
                                              dispatcher_answer &, dispatcher_pending &,
                                              dispatcher_entry, platform::event *);
    friend bool dispatcher_complete(dispatcher_pending &);
    friend void dispatcher_abandon(dispatcher_pending &) noexcept;
    friend bool dispatcher_reserve(remote_dispatcher &, std::size_t);
    friend class dispatcher_pending;
    friend bool dispatcher_running(const remote_dispatcher &);
    friend bool dispatcher_stream_dead(const remote_dispatcher &);
    friend std::size_t dispatcher_requests_in_flight(remote_dispatcher &);
    friend std::thread::id dispatcher_reader_thread(const remote_dispatcher &);

    using lock = request_table::lock;
    enum class state : std::uint8_t { initialised, running, stopping, stopped };
    // What became of the message at the front of the inbox.
    enum class cut_end : std::uint8_t;
    // How a requester's turn at the channel ended.
    enum class turn_end : std::uint8_t {
        own_answer,
        by_extra,
        timed_out,
        stream_ended,    // by the stop, a dead stream or a failed read
        for_the_reader,  // a message needs the reader thread
    };
    bool init();
    bool start(dispatcher_hooks hooks, dispatcher_limits limits);
    void stop();
    bool send(const remote_message &message);

    bool request(remote_message &message, dispatcher_answer &answer, platform::event *extra);
    // Numbers the message, enters it into the table and sends it. not_sent (with a text) when
    // the dispatcher does not run or no entry can be had: then nothing went out. A request whose
    // requester waits at once is entered as waiting; any other once it is completed.
    dispatcher_issued issue(remote_message &message, dispatcher_answer &answer,
                            platform::event *extra, dispatcher_pending &sent, dispatcher_entry from,
                            bool waits_at_once);
    // Waits for the answer of a request that was issued (none when it did not go out), and lets
    // its entry go.
    bool complete(dispatcher_pending &sent);
    void abandon(dispatcher_pending &sent) noexcept;
    request_wait_end await(lock &held, pending_request &entry, platform::event *extra,
                           const request_deadline &deadline, bool may_allocate);
    bool outcome(const dispatcher_pending &sent, request_wake woke, request_wait_end end) const;

    // Reading (dispatcher_reading.cpp).
    void reader_thread_main() noexcept;
    bool read_as_reader();
    turn_end read_as_requester(pending_request &self, platform::event *extra,
                               const request_deadline &deadline, bool may_allocate);
    bool take_long_message(bool &left_to_requester);
    cut_end cut_message(const pending_request *self, bool may_allocate);
    cut_end deliver(remote_message_ptr message, const pending_request *self);
    cut_end answer_came(lock &held, pending_request &entry, const pending_request *self);
    void give_to_hook(remote_message_ptr message);
    void pass_reading_on(const lock &held, const pending_request *leaving);
    platform::channel::read_result read_chunk(std::span<std::uint8_t> into,
                                              const platform::channel::read_wait &wait);
    // The reader thread's reads wait beside the stop alone.
    platform::channel::read_wait reader_wait() const;
    void read_failed(bool overflowed);
    void drain();
    void mark_dead(const char *reason) noexcept;
    bool stopping() const { return state_.load() != state::running; }

    std::atomic<std::uint32_t> next_sequence_{dispatcher_first_sequence};
    request_table table_;
    read_role role_;                  // guarded by the table's lock
    message_cutter cutter_;           // touched only by the thread that holds the read role
    platform::event_ptr stop_event_;  // manual-reset: dispatcher_stop has begun
    platform::event_ptr dead_event_;  // manual-reset: the stream is dead
    std::array<const platform::event *, 2> events_{};  // the two, for waits beside the channel
    std::thread reader_thread_;

    // Set by dispatcher_start, before any thread reads them.
    dispatcher_hooks hooks_;
    dispatcher_limits limits_;

    std::atomic<state> state_{state::initialised};  // changed under the table's lock
    std::atomic<bool> dead_claimed_{false};
    std::atomic<bool> stream_dead_{false};  // set under the table's lock
    std::string dead_reason_;               // written once, before stream_dead_ is set
};
