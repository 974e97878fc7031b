#include "remote/message_cutter.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

class message_cutter::waitless_source {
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

namespace {

cut_status status_of(remote_decode_failure failure) {
    switch (failure) {
        case remote_decode_failure::unknown_type:
            return cut_status::unknown_type;
        case remote_decode_failure::block_too_long:
            return cut_status::unfollowable;
        case remote_decode_failure::no_room:
            return cut_status::no_room;
        case remote_decode_failure::source_failed:
        case remote_decode_failure::none:
            break;
    }
    return cut_status::short_of_bytes;
}

}  // namespace

std::optional<std::uint32_t> message_cutter::front_sequence() const {
    if (count_ - pos_ < remote_header_size) {
        return std::nullopt;
    }
    return kelvane_get_le32(inbox_.data() + pos_ + 1);
}

cut_status message_cutter::cut_into(remote_message &message, std::span<std::uint8_t> room) {
    const std::uint32_t start = pos_;
    waitless_source source(*this);
    remote_decode_failure failure = remote_decode_failure::none;
    if (remote_message_decode_into(source, message, room, failure)) {
        return cut_status::cut;
    }
    const cut_status status =
        source.short_of_bytes() ? cut_status::short_of_bytes : status_of(failure);
    if (status == cut_status::short_of_bytes || status == cut_status::no_room) {
        pos_ = start;
    }
    return status;
}

cut_status message_cutter::cut(remote_message_ptr &message) {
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

cut_status message_cutter::cut_long(const read_more &read, remote_message_ptr &message) {
    bool read_failed = false;
    // The inbox's bytes and then chunk after chunk of the channel's, as the decoder asks.
    auto source = [this, &read, &read_failed](std::uint8_t *destination,
                                              std::uint32_t n) -> std::int32_t {
        while (n > 0) {
            if (pos_ == count_) {
                const std::optional<std::size_t> got = read(inbox_);
                if (!got) {
                    read_failed = true;
                    return 0;
                }
                pos_ = 0;
                count_ = static_cast<std::uint32_t>(*got);
            }
            const std::uint32_t take = std::min(n, count_ - pos_);
            std::memcpy(destination, inbox_.data() + pos_, take);
            pos_ += take;
            destination += take;
            n -= take;
        }
        return 1;
    };
    remote_decode_failure failure = remote_decode_failure::none;
    message = remote_message_decode(source, &failure);
    if (message != nullptr) {
        return cut_status::cut;
    }
    return read_failed ? cut_status::read_failed : status_of(failure);
}

std::span<std::uint8_t> message_cutter::room() {
    if (pos_ == count_) {
        pos_ = count_ = 0;
    } else if (pos_ > 0) {
        std::memmove(inbox_.data(), inbox_.data() + pos_, count_ - pos_);
        count_ -= pos_;
        pos_ = 0;
    }
    return std::span<std::uint8_t>(inbox_).subspan(count_);
}

void message_cutter::received(std::size_t count) {
    count_ += static_cast<std::uint32_t>(count);
}
