#pragma once

// The remote device protocol as a test of the client-side peer speaks it from the module's side:
// the module's requests, each encoded whole, the peer's writes read back as the one message each
// holds, and a record of those writes to wait on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "remote/protocol.h"

namespace test {

using bytes = std::vector<std::uint8_t>;

bytes encode(const remote_message &message);

// A request of the module for the pad at path (the list and the session query carry none).
bytes request(std::uint32_t type, std::uint32_t sequence, const std::string &path);
bytes feature_request(std::uint32_t sequence, const std::string &path, std::uint8_t id,
                      std::uint32_t length);
bytes set_request(std::uint32_t sequence, const std::string &path, const bytes &report);

// The one message that a write of the peer holds (a failure, and a reply, when it holds another
// number of them).
remote_message_ptr decode_whole(const bytes &written);

// The picture report of a 240 x 64 display: its header, then a pattern in every pixel byte, 2049
// bytes in all.
bytes picture_report();

// What a peer wrote, one entry per write. Thread-safe.
class written_messages {
  public:
    bool write(const std::uint8_t *data, std::size_t length);
    // Waits until at least count writes are there; false after the limit.
    bool wait_for(std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::vector<bytes> writes() const;
    std::size_t count() const;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<bytes> writes_;
};

}  // namespace test
