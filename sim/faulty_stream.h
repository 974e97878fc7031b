#pragma once

// A byte stream over another that misbehaves on purpose, as the far end of a channel may: it cuts
// each write into pieces of random length, each written on its own; it can hold the messages
// written to it while more bytes wait to be read and then send them in a shuffled order, written
// together so that messages share chunks; and it can give every message written a type of its
// choosing. Writes from several threads at once are kept apart; one thread reads.

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "platform/event.h"
#include "sim/byte_stream.h"

namespace sim {

struct stream_faults {
    // Each write is cut into pieces of 1 to max_piece bytes at random; 0: whole writes.
    std::uint32_t max_piece = 0;
    // Messages are held while more bytes wait to be read, then sent in a shuffled order.
    bool shuffle = false;
    std::uint32_t seed = 1;
};

class faulty_stream final : public byte_stream {
  public:
    faulty_stream(stream_ptr inner, stream_faults faults);

    // One whole message, which gets the type set by answer_with_type and is held back when
    // shuffling.
    bool write_all(const std::uint8_t *bytes, std::size_t length) override;
    // Bytes as they are, in pieces.
    bool write_unaltered(const std::uint8_t *bytes, std::size_t length);
    // Every message written through write_all from now on has this type (none: its own).
    void answer_with_type(std::optional<std::uint32_t> type);

    // When shuffling, a wait for bytes first sends the messages held back, and sends those held
    // while it waits.
    read_result read_beside(std::uint8_t *buffer, std::size_t capacity, std::size_t &count,
                            bool wait, const platform::event *const *events,
                            std::size_t event_count, int timeout_ms, std::size_t &which) override;
    void shut_down_reading() override { inner_->shut_down_reading(); }
    void shut_down() override { inner_->shut_down(); }

  private:
    bool write_pieces(const std::uint8_t *bytes, std::size_t length);  // under lock_
    bool retyped(const std::uint8_t *bytes, std::size_t length, std::vector<std::uint8_t> &out);
    void flush_held();

    const stream_ptr inner_;
    const stream_faults faults_;
    const platform::event_ptr held_event_;  // set while messages are held back
    std::mutex lock_;                       // the inner stream's writes and what follows
    std::optional<std::uint32_t> answer_type_;
    std::vector<std::vector<std::uint8_t>> held_;
    std::mt19937 random_;
};

}  // namespace sim
