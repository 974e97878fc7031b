#include "sim/socket_channel.h"

#include "device/last_error.h"

namespace sim {

socket_channel::socket_channel(stream_ptr stream) : stream_(std::move(stream)) {}

bool socket_channel::write(const std::uint8_t *bytes, std::uint32_t length) {
    const std::lock_guard guard(write_lock_);
    if (!stream_->write_all(bytes, length)) {
        kelvane_format_system_error();
        return false;
    }
    return true;
}

platform::channel::read_result read_as_channel(byte_stream &stream, std::uint8_t *buffer,
                                               std::size_t capacity,
                                               const platform::channel::read_wait &wait,
                                               bool *ended) {
    using platform::channel::read_result;
    std::size_t received = 0;
    std::size_t which = 0;
    switch (stream.read_beside(buffer, capacity, received, true, wait.events.data(),
                               wait.events.size(), wait.timeout_ms, which)) {
        case byte_stream::read_result::data:
            return read_result::data(received);
        case byte_stream::read_result::stopped:
            return read_result::on_event(which);
        case byte_stream::read_result::nothing_yet:
            return read_result::timed_out();
        case byte_stream::read_result::ended:
            if (ended != nullptr) {
                *ended = true;
            }
            break;
        case byte_stream::read_result::failed:
            break;
    }
    return read_result::failed();
}

platform::channel::read_result socket_channel::read(std::uint8_t *buffer, std::size_t size,
                                                    const platform::channel::read_wait &wait) {
    bool ended = false;
    const platform::channel::read_result result =
        read_as_channel(*stream_, buffer, size, wait, &ended);
    if (ended) {
        kelvane_set_last_error("The channel was closed by the other end.\n");
    } else if (result.ended == platform::channel::read_result::end::failed) {
        kelvane_format_system_error();
    }
    return result;
}

void socket_channel::shut_down() {
    stream_->shut_down();
}

void socket_channel::attach(dispatcher_hooks &hooks) {
    hooks.write = [this](const std::uint8_t *bytes, std::uint32_t length) {
        return write(bytes, length);
    };
    hooks.read = [this](std::uint8_t *buffer, std::size_t size,
                        const platform::channel::read_wait &wait) {
        return read(buffer, size, wait);
    };
    hooks.reads_beside_events = true;
}

}  // namespace sim
