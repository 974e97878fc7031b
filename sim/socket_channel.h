#pragma once

// A byte channel over one end of a stream pair, with the dispatcher's write and read hooks: every
// write puts one whole message on the stream, never interleaved with another; a read waits for
// the stream or the dispatcher's stop event.

#include <cstdint>
#include <mutex>

#include "platform/channel.h"
#include "remote/dispatcher.h"
#include "sim/byte_stream.h"

namespace sim {

// One read of the stream, waiting, as a channel reads: its end fails the read too (ended, when
// given, tells it apart).
platform::channel::read_result read_as_channel(byte_stream &stream, std::uint8_t *buffer,
                                               std::size_t capacity,
                                               const platform::channel::read_wait &wait,
                                               bool *ended = nullptr);

class socket_channel {
  public:
    explicit socket_channel(stream_ptr stream);  // takes the stream over
    socket_channel(const socket_channel &) = delete;
    socket_channel &operator=(const socket_channel &) = delete;

    // True when all bytes went out; false with the system's text.
    bool write(const std::uint8_t *bytes, std::uint32_t length);
    // One chunk, or the first of the wait's events, or the time limit; failed with "The channel
    // was closed by the other end.\n" at the stream's end, else with the system's text.
    platform::channel::read_result read(std::uint8_t *buffer, std::size_t size,
                                        const platform::channel::read_wait &wait);
    // Ends both directions; a blocked read sees the end.
    void shut_down();

    // Sets the dispatcher's write and read hooks to this channel, which must outlive its use; its
    // reads wait beside events.
    void attach(dispatcher_hooks &hooks);

  private:
    stream_ptr stream_;
    std::mutex write_lock_;
};

}  // namespace sim
