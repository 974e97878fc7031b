#pragma once

// What the channel transports need of the remote-desktop systems: a virtual channel to the client
// of the current session, the session's state, and for Citrix the WinFrame API library bound by
// name at run time. Failures leave the reason in the last error code (platform/system_error.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/event.h"

namespace platform::channel {

// What a read waits for beside the channel's bytes: the events, the first of which to be set ends
// it, and a time limit (wait_forever: none).
struct read_wait {
    std::span<const event *const> events;
    int timeout_ms = wait_forever;

    // The only event a stream that cannot read beside events is given: the dispatcher's stop.
    const event *stop() const { return events.empty() ? nullptr : events.front(); }
};

// How a read ended: with bytes, with one of its wait's events, at its time limit, or in failure
// (the last error code tells why).
struct read_result {
    enum class end : std::uint8_t { data, event, timed_out, failed };

    end ended = end::failed;
    std::size_t count = 0;  // data: the bytes read
    std::size_t event = 0;  // event: the index in the wait's events of the one that was set

    static read_result data(std::size_t count) { return {end::data, count, 0}; }
    static read_result on_event(std::size_t index) { return {end::event, 0, index}; }
    static read_result timed_out() { return {end::timed_out, 0, 0}; }
    static read_result failed() { return {end::failed, 0, 0}; }
};

// An open virtual channel; closed when destroyed. Any number of threads may write at once; one
// reads.
class stream {
  public:
    virtual ~stream() = default;
    // Writes every byte as one unit that no other write interleaves with, waiting at most the
    // backend's send limit; a failed write leaves the stream broken for good.
    virtual bool write(const std::uint8_t *bytes, std::size_t length) = 0;
    // One blocking read of up to capacity bytes, which also ends when one of the wait's events is
    // set first or its time limit passes. A read still pending when an event wins is cancelled
    // first and never completes into buffer. A stream that cannot wait for events beside its
    // channel (reads_beside_events false) is given only a stop event and no time limit: it ends
    // its read on the stop as best it can (interrupt, or between slices of the system's read).
    virtual read_result read(std::uint8_t *buffer, std::size_t capacity, const read_wait &wait) = 0;
    // Ends a pending read and every later one, and fails every later write; the stream counts as
    // broken. Any thread may call it, while a read waits and writes go on; a write under way
    // ends first. For a stream whose read the stop event cannot end: the others need none.
    virtual void interrupt() {}
    // Whether read waits for any events and a time limit beside the channel, at once.
    virtual bool reads_beside_events() const { return false; }
};

// The static virtual channel of a Remote Desktop session.
class rdp_channel : public stream {
  public:
    // Reads at most capacity bytes, waiting at most timeout_ms; count 0 when nothing came in time.
    virtual bool read_with_limit(std::uint8_t *buffer, std::size_t capacity, int timeout_ms,
                                 std::size_t &count) = 0;
    // The channel's file value as the system hands it back (its length is checked by the
    // caller); none when it cannot be had.
    virtual std::optional<std::vector<std::uint8_t>> query_file() = 0;
};

class rdp_backend {
  public:
    virtual ~rdp_backend() = default;
    // Opens the named static virtual channel of the current session; none on failure.
    virtual std::unique_ptr<rdp_channel> open(const char *name) = 0;
    // The current session's connection state, 0 meaning active; none when it cannot be asked.
    virtual std::optional<std::uint32_t> connection_state() = 0;
    // Whether connection_state follows the client itself. Without such a query (xrdp, whose
    // channel server keeps a program's channel open and silent while the client is away) a
    // client that left shows only when the channel is used, so the monitor probes the peer.
    virtual bool has_state_query() const = 0;
    // Whether a remote session can ever appear for this process. Where none can (a Linux process
    // that did not start inside an xrdp session), nothing needs to watch for one.
    virtual bool session_can_appear() const = 0;
};

// Memory the Citrix library handed out; released to the library when destroyed.
class library_memory {
  public:
    virtual ~library_memory() = default;
};

class citrix_backend {
  public:
    enum class load_result { loaded, no_library, missing_entry_points };

    virtual ~citrix_backend() = default;
    // The file name this build loads the library by.
    virtual const char *library_file() const = 0;
    // Loads the library on the first call (it stays loaded) and fetches its entry points by name
    // on every call; loaded when every required one is there.
    virtual load_result load() = 0;
    // The client information of the current session (class 4), held until released; none when
    // the query fails.
    virtual std::unique_ptr<library_memory> query_session_info() = 0;
    // Opens the named virtual channel of the current session; none on failure.
    virtual std::unique_ptr<stream> open(const char *name) = 0;
    // Waits for the next session event of the server (any session) and answers its flags; none
    // when the wait failed.
    virtual std::optional<std::uint32_t> wait_session_event() = 0;
    // Whether the module's own session is active; false when that cannot be told.
    virtual bool own_session_active() = 0;
};

}  // namespace platform::channel
