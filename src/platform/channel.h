#pragma once

// What the channel transports need of the remote-desktop systems: a virtual channel to the client
// of the current session, the session's state, and for Citrix the WinFrame API library bound by
// name at run time. Failures leave the reason in the last error code (platform/system_error.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class event;
}

namespace platform::channel {

enum class read_result { data, stopped, failed };

// An open virtual channel; closed when destroyed. Any number of threads may write at once; one
// reads.
class stream {
  public:
    virtual ~stream() = default;
    // Writes every byte as one unit that no other write interleaves with, waiting at most the
    // backend's send limit; a failed write leaves the stream broken for good.
    virtual bool write(const std::uint8_t *bytes, std::size_t length) = 0;
    // One blocking read of up to capacity bytes that the stop event interrupts; a read still
    // pending when the stop event wins is cancelled first and never completes into buffer.
    virtual read_result read(std::uint8_t *buffer, std::size_t capacity, std::size_t &count,
                             event *stop_event) = 0;
    // Ends a pending read and every later one, and fails every later write; the stream counts as
    // broken. Any thread may call it, while a read waits and writes go on; a write under way
    // ends first. For a stream whose read the stop event cannot end: the others need none.
    virtual void interrupt() {}
    // Whether read_beside works on this stream.
    virtual bool reads_beside_events() const { return false; }
    // A read like read that also ends when one of the events is set first, or once timeout_ms
    // have passed (wait_forever: no limit): stopped, with which the event's index, or
    // event_count when the time ran out.
    virtual read_result read_beside(std::uint8_t * /*buffer*/, std::size_t /*capacity*/,
                                    std::size_t &count, const event *const * /*events*/,
                                    std::size_t /*event_count*/, int /*timeout_ms*/,
                                    std::size_t & /*which*/) {
        count = 0;
        return read_result::failed;
    }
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
