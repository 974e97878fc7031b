#include "sim/faulty_stream.h"

#include <algorithm>
#include <cstring>

#include "remote/protocol.h"

namespace sim {

faulty_stream::faulty_stream(stream_ptr inner, stream_faults faults)
    : inner_(std::move(inner)),
      faults_(faults),
      held_event_(platform::event_create(true)),
      random_(faults.seed) {}

bool faulty_stream::write_pieces(const std::uint8_t *bytes, std::size_t length) {
    if (faults_.max_piece == 0) {
        return inner_->write_all(bytes, length);
    }
    // Each piece written on its own, so that the other end may read it on its own.
    std::uniform_int_distribution<std::size_t> pick(1, faults_.max_piece);
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(length - done, pick(random_));
        if (!inner_->write_all(bytes + done, piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

bool faulty_stream::write_unaltered(const std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(lock_);
    return write_pieces(bytes, length);
}

void faulty_stream::answer_with_type(std::optional<std::uint32_t> type) {
    const std::lock_guard guard(lock_);
    answer_type_ = type;
}

// The message again with the type set (the rest encoded as that type has it); false when it is
// no message or that type cannot carry it.
bool faulty_stream::retyped(const std::uint8_t *bytes, std::size_t length,
                            std::vector<std::uint8_t> &out) {
    std::size_t at = 0;
    remote_message_ptr message =
        remote_message_decode([&](std::uint8_t *destination, std::uint32_t count) -> std::int32_t {
            if (length - at < count) {
                return 0;
            }
            std::memcpy(destination, bytes + at, count);
            at += count;
            return 1;
        });
    if (message == nullptr) {
        return false;
    }
    message->type = *answer_type_;
    remote_encoding encoding;
    if (remote_message_encode(*message, encoding) != 1) {
        return false;
    }
    out.assign(encoding.bytes.begin(), encoding.bytes.begin() + encoding.length);
    return true;
}

bool faulty_stream::write_all(const std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(lock_);
    std::vector<std::uint8_t> message;
    if (answer_type_) {
        if (!retyped(bytes, length, message)) {
            return false;
        }
        bytes = message.data();
        length = message.size();
    }
    if (!faults_.shuffle) {
        return write_pieces(bytes, length);
    }
    held_.emplace_back(bytes, bytes + length);
    platform::event_set(held_event_.get());
    return true;
}

void faulty_stream::flush_held() {
    const std::lock_guard guard(lock_);
    platform::event_reset(held_event_.get());
    if (held_.empty()) {
        return;
    }
    std::shuffle(held_.begin(), held_.end(), random_);
    std::vector<std::uint8_t> all;
    for (const std::vector<std::uint8_t> &bytes : held_) {
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    held_.clear();
    write_pieces(all.data(), all.size());
}

byte_stream::read_result faulty_stream::read_beside(std::uint8_t *buffer, std::size_t capacity,
                                                    std::size_t &count, bool wait,
                                                    const platform::event *const *events,
                                                    std::size_t event_count, int timeout_ms,
                                                    std::size_t &which) {
    if (!faults_.shuffle) {
        return inner_->read_beside(buffer, capacity, count, wait, events, event_count, timeout_ms,
                                   which);
    }
    std::vector<const platform::event *> watched(events, events + event_count);
    watched.push_back(held_event_.get());
    for (;;) {
        // A look first: while more bytes wait, what they ask for is held back with the rest.
        read_result got = inner_->read_beside(buffer, capacity, count, false, nullptr, 0,
                                              platform::wait_forever, which);
        if (got != read_result::nothing_yet || !wait) {
            return got;
        }
        // Nothing more waits to be read: the messages held back go out now.
        flush_held();
        got = inner_->read_beside(buffer, capacity, count, true, watched.data(), watched.size(),
                                  timeout_ms, which);
        if (got != read_result::stopped || which != event_count) {
            return got;
        }
        // A message was held while nothing was read (an answer to a read, say): out with it.
    }
}

}  // namespace sim
