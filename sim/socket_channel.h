#pragma once

// A byte channel over one end of a stream pair, with the dispatcher's write and read hooks: every
// write puts one whole message on the stream, never interleaved with another; a read waits for
// the stream or the dispatcher's stop event.

#include <cstdint>
#include <mutex>

#include "remote/dispatcher.h"
#include "sim/byte_stream.h"

namespace sim {

class socket_channel {
  public:
    explicit socket_channel(stream_ptr stream);  // takes the stream over
    socket_channel(const socket_channel &) = delete;
    socket_channel &operator=(const socket_channel &) = delete;

    // True when all bytes went out; false with the system's text.
    bool write(const std::uint8_t *bytes, std::uint32_t length);
    // True with the count of one chunk; false without a text once stop_event is set, false with
    // "The channel was closed by the other end.\n" at its end, else with the system's text.
    bool read(std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
              platform::event *stop_event);
    // The same read ending also when one of the events is set or after timeout_ms: 0 with a
    // chunk, 1 + i when events[i] ended it, 1 + event_count when the time ran out, -1 on failure
    // (with a text, as read).
    int read_beside(std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                    const platform::event *const *events, std::size_t event_count, int timeout_ms);
    // Ends both directions; a blocked read sees the end.
    void shut_down();

    // Sets the dispatcher's write and read hooks (both reads) to this channel, which must outlive
    // its use.
    void attach(remote_dispatcher &dispatcher);

  private:
    stream_ptr stream_;
    std::mutex write_lock_;
};

}  // namespace sim
