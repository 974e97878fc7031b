#pragma once

// The bytes a dispatcher has read from its channel and not yet cut into messages: chunks go in at
// the back, whole messages come out at the front, as many as a chunk holds; a message that runs
// on past a chunk waits for the next one. Only the thread that holds the read role uses it, so
// that a message can be cut by whichever thread reads next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "platform/byte_order.h"
#include "remote/protocol.h"

// The most bytes one channel read delivers.
inline constexpr std::uint32_t dispatcher_chunk_capacity = 4096;

enum class cut_status : std::uint8_t {
    cut,             // the message at the front was taken out
    short_of_bytes,  // not all of it is there yet: nothing was taken
    no_room,         // it does not fit the room it was to be laid in: nothing was taken
    unknown_type,    // only its header was taken
    unfollowable,    // it announces a block longer than a message may hold: the stream is lost
    read_failed,     // cut_long only: a read for more of it failed
};

class message_cutter {
  public:
    // Reads the next chunk into the buffer: its count, or none when the read failed.
    using read_more = std::function<std::optional<std::size_t>(std::span<std::uint8_t> buffer)>;

    // The sequence number of the message at the front, once its header is there.
    std::optional<std::uint32_t> front_sequence() const {
        if (count_ - pos_ < remote_header_size) {
            return std::nullopt;
        }
        return kelvane_get_le32(inbox_.data() + pos_ + 1);
    }
    // Cuts the message at the front into message, its blocks laid in room, without allocating.
    cut_status cut_into(remote_message &message, std::span<std::uint8_t> room);
    // Cuts the message at the front as a message of its own.
    cut_status cut(remote_message_ptr &message) {
        const std::uint32_t start = pos_;
        waitless_source source(*this);
        remote_decode_failure failure = remote_decode_failure::none;
        message = remote_message_decode(source, &failure);
        if (message != nullptr) {
            return cut_status::cut;
        }
        if (source.short_of_bytes()) {
            pos_ = start;
            return cut_status::short_of_bytes;
        }
        return status_of(failure);
    }
    // A message longer than the inbox (room is empty): decodes it as read_more brings its bytes.
    cut_status cut_long(const read_more &read, remote_message_ptr &message);

    // Where the next chunk goes, behind the bytes not yet cut (moved to the front first). Empty
    // when the message at the front fills the whole inbox.
    std::span<std::uint8_t> room() {
        if (pos_ == count_) {
            pos_ = count_ = 0;
        } else if (pos_ > 0) {
            compact();
        }
        return std::span<std::uint8_t>(inbox_).subspan(count_);
    }
    // count bytes were read into room().
    void received(std::size_t count) { count_ += static_cast<std::uint32_t>(count); }

  private:
    // The inbox's bytes as a decoder's source, without waiting: short once they run out.
    class waitless_source {
      public:
        explicit waitless_source(message_cutter &cutter) : cutter_(cutter) {}

        std::int32_t operator()(std::uint8_t *destination, std::uint32_t n) {
            if (cutter_.count_ - cutter_.pos_ < n) {
                short_ = true;
                return 0;
            }
            std::memcpy(destination, cutter_.inbox_.data() + cutter_.pos_, n);
            cutter_.pos_ += n;
            return 1;
        }
        bool short_of_bytes() const { return short_; }

      private:
        message_cutter &cutter_;
        bool short_ = false;
    };

    static cut_status status_of(remote_decode_failure failure);
    void compact();

    std::array<std::uint8_t, dispatcher_chunk_capacity> inbox_{};
    std::uint32_t pos_ = 0;    // the first byte not yet cut
    std::uint32_t count_ = 0;  // the bytes in the inbox
};
