#include "remote/message_cutter.h"

#include <algorithm>
#include <cstring>

cut_status message_cutter::status_of(remote_decode_failure failure) {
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

void message_cutter::compact() {
    std::memmove(inbox_.data(), inbox_.data() + pos_, count_ - pos_);
    count_ -= pos_;
    pos_ = 0;
}
