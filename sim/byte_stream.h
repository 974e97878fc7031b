#pragma once

// One end of a connected byte stream between two parties of this process (the module's channel
// and a simulated peer, say): a socketpair on POSIX systems, a loopback connection on Windows.
// Writes from several threads at once are the caller's to keep apart; one thread reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/event.h"

namespace sim {

class byte_stream {
  public:
    enum class read_result { data, nothing_yet, ended, stopped, failed };

    virtual ~byte_stream() = default;  // closes this end

    // Writes every byte; false (with the system's last error) when the other end is gone.
    virtual bool write_all(const std::uint8_t *bytes, std::size_t length) = 0;
    // Takes what has arrived, at most capacity bytes. With wait, waits for bytes, the end of the
    // stream or the stop event (when given; without one only shut_down_reading ends the wait);
    // without, answers nothing_yet when nothing is there.
    read_result read(std::uint8_t *buffer, std::size_t capacity, std::size_t &count, bool wait,
                     const platform::event *stop) {
        std::size_t which = 0;
        return read_beside(buffer, capacity, count, wait, &stop, stop != nullptr ? 1 : 0,
                           platform::wait_forever, which);
    }
    // The same waiting also for any of the events, and at most timeout_ms (platform::wait_forever:
    // no limit): stopped with which set to the index of the event that ended the wait,
    // nothing_yet when the time ran out.
    virtual read_result read_beside(std::uint8_t *buffer, std::size_t capacity, std::size_t &count,
                                    bool wait, const platform::event *const *events,
                                    std::size_t event_count, int timeout_ms,
                                    std::size_t &which) = 0;
    // Ends reading at this end (a waiting read sees the end), or both directions.
    virtual void shut_down_reading() = 0;
    virtual void shut_down() = 0;
};

using stream_ptr = std::unique_ptr<byte_stream>;

// A connected pair; none when the system refuses one.
std::pair<stream_ptr, stream_ptr> make_stream_pair();

}  // namespace sim
