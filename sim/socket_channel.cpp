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

bool socket_channel::read(std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                          platform::event *stop_event) {
    count = 0;
    std::size_t received = 0;
    switch (stream_->read(buffer, size, received, true, stop_event)) {
        case byte_stream::read_result::data:
            count = static_cast<std::uint32_t>(received);
            return true;
        case byte_stream::read_result::stopped:
        case byte_stream::read_result::nothing_yet:
            return false;
        case byte_stream::read_result::ended:
            kelvane_set_last_error("The channel was closed by the other end.\n");
            return false;
        case byte_stream::read_result::failed:
            break;
    }
    kelvane_format_system_error();
    return false;
}

int socket_channel::read_beside(std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                                const platform::event *const *events, std::size_t event_count,
                                int timeout_ms) {
    count = 0;
    std::size_t received = 0;
    std::size_t which = 0;
    switch (stream_->read_beside(buffer, size, received, true, events, event_count, timeout_ms,
                                 which)) {
        case byte_stream::read_result::data:
            count = static_cast<std::uint32_t>(received);
            return 0;
        case byte_stream::read_result::stopped:
            return 1 + static_cast<int>(which);
        case byte_stream::read_result::nothing_yet:
            return 1 + static_cast<int>(event_count);
        case byte_stream::read_result::ended:
            kelvane_set_last_error("The channel was closed by the other end.\n");
            return -1;
        case byte_stream::read_result::failed:
            break;
    }
    kelvane_format_system_error();
    return -1;
}

void socket_channel::shut_down() {
    stream_->shut_down();
}

void socket_channel::attach(remote_dispatcher &dispatcher) {
    dispatcher.write_hook = [this](const std::uint8_t *bytes, std::uint32_t length) {
        return write(bytes, length);
    };
    dispatcher.read_hook = [this](std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                                  platform::event *stop_event) {
        return read(buffer, size, count, stop_event);
    };
    dispatcher.read_beside_hook = [this](std::uint8_t *buffer, std::uint32_t size,
                                         std::uint32_t &count, const platform::event *const *events,
                                         std::size_t event_count, int timeout_ms) {
        return read_beside(buffer, size, count, events, event_count, timeout_ms);
    };
}

}  // namespace sim
