#pragma once

// What the channel transports need of the remote-desktop system: a static virtual channel of the
// current session, its connection state, and binding a channel library by name at run time.
// Failures leave the reason in the last error code (platform/system_error.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class event;
}

namespace platform::channel {

// An open static virtual channel; each backend derives its own kind.
class virtual_channel {
  public:
    virtual ~virtual_channel() = default;
};

enum class read_result { data, stopped, failed };

class rdp_backend {
  public:
    virtual ~rdp_backend() = default;
    // Opens the named static virtual channel of the current session; none on failure.
    virtual virtual_channel *open(const char *name) = 0;
    virtual void close(virtual_channel *channel) = 0;
    // Writes all bytes as one unit that no other write interleaves with.
    virtual bool write(virtual_channel *channel, const std::uint8_t *bytes, std::size_t length) = 0;
    // Reads at most capacity bytes, waiting at most timeout_ms; count 0 when nothing came in time.
    virtual bool read_with_limit(virtual_channel *channel, std::uint8_t *buffer,
                                 std::size_t capacity, int timeout_ms, std::size_t &count) = 0;
    // The channel's file value as the system hands it back (its length is checked by the caller).
    virtual bool query_file(virtual_channel *channel, std::vector<std::uint8_t> &value) = 0;
    // One blocking read of up to capacity bytes that the stop event interrupts; a read still
    // pending when the stop event wins never completes into buffer.
    virtual read_result read(virtual_channel *channel, std::uint8_t *buffer, std::size_t capacity,
                             std::size_t &count, event *stop_event) = 0;
    // The current session's connection state; 0 means active. False when it cannot be asked.
    virtual bool connection_state(std::uint32_t &state) = 0;
};

// Loads channel libraries by file name and fetches their entry points by name.
class library_loader {
  public:
    virtual ~library_loader() = default;
    virtual void *load(const char *file_name) = 0;              // none on failure
    virtual void *symbol(void *library, const char *name) = 0;  // none when missing
};

}  // namespace platform::channel
