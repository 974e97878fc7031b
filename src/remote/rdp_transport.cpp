#include "remote/rdp_transport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "device/last_error.h"
#include "device/transports.h"
#include "local/device_notifications.h"
#include "platform/backends.h"
#include "platform/system_error.h"
#include "platform/thread.h"
#include "remote/channel_link.h"
#include "remote/remote_device.h"

namespace {

constexpr const char *channel_name = "KLVANVC";
constexpr unsigned monitor_first_delay_ms = 5000;
constexpr unsigned monitor_interval_ms = 2000;
constexpr int handshake_limit_ms = 1000;
constexpr std::size_t handshake_size = 5;
constexpr std::uint32_t state_active = 0;
constexpr std::uint32_t state_disconnected = 4;

// The open channel, shared by the dispatcher's hooks and the transport: the close waits for the
// calls in progress and later calls fail instead of reaching a closed channel.
struct open_channel {
    explicit open_channel(platform::channel::virtual_channel *opened) : channel(opened) {}
    ~open_channel() { close(); }
    open_channel(const open_channel &) = delete;
    open_channel &operator=(const open_channel &) = delete;

    void close() {
        const std::unique_lock guard(use);
        if (channel != nullptr) {
            platform::rdp_channel_backend().close(channel);
            channel = nullptr;
        }
    }

    std::shared_mutex use;
    platform::channel::virtual_channel *channel;
};

// The transport's state lives until the process ends, with the threads that use it: it is never
// destroyed, not even at exit.
struct rdp_state {
    channel_link link{"MSRDP"};
    std::mutex lifecycle;                    // rdp_connect and rdp_disconnect
    std::shared_ptr<open_channel> channel;   // under lifecycle
    std::vector<std::uint8_t> channel_file;  // under lifecycle
    std::atomic<std::uint32_t> session_tag{0};
    std::atomic<bool> monitor_started{false};
};
rdp_state &rdp = *new rdp_state;
channel_link &rdp_link = rdp.link;
std::mutex &rdp_lifecycle = rdp.lifecycle;
std::shared_ptr<open_channel> &rdp_channel = rdp.channel;
std::vector<std::uint8_t> &rdp_channel_file = rdp.channel_file;
std::atomic<std::uint32_t> &session_tag = rdp.session_tag;
std::atomic<bool> &monitor_started = rdp.monitor_started;

std::int32_t channel_write(open_channel &open, const std::uint8_t *bytes, std::uint32_t length) {
    const std::shared_lock guard(open.use);
    if (open.channel == nullptr) {
        kelvane_set_last_error("The MSRDP transport is not connected.\n");
        return 0;
    }
    if (!platform::rdp_channel_backend().write(open.channel, bytes, length)) {
        kelvane_format_system_error();
        return 0;
    }
    return 1;
}

std::int32_t channel_read(open_channel &open, std::uint8_t *buffer, std::uint32_t capacity,
                          std::uint32_t &count, platform::event *stop_event) {
    const std::shared_lock guard(open.use);
    if (open.channel == nullptr) {
        kelvane_set_last_error("The MSRDP transport is not connected.\n");
        return 0;
    }
    std::size_t received = 0;
    switch (platform::rdp_channel_backend().read(open.channel, buffer, capacity, received,
                                                 stop_event)) {
        case platform::channel::read_result::data:
            count = static_cast<std::uint32_t>(received);
            return 1;
        case platform::channel::read_result::stopped:
            return 0;
        case platform::channel::read_result::failed:
            break;
    }
    kelvane_format_system_error();
    return 0;
}

void rdp_session_monitor() {
    platform::clock_source &clock = platform::clock_backend();
    clock.sleep_ms(monitor_first_delay_ms);
    while (transports_running == 1) {
        std::uint32_t state = 0;
        if (platform::rdp_channel_backend().connection_state(state)) {
            const bool enabled = kelvane_transport_enabled(&rdp_transport) != 0;
            if (state == state_active && enabled && rdp_link.stream_dead()) {
                state = state_disconnected;  // the channel broke: the client has gone
            }
            if (state != state_active) {
                if (enabled) {
                    kelvane_set_transport_enabled(&rdp_transport, 0);
                    rdp_disconnect();
                }
            } else if (!enabled && rdp_connect() == 1) {
                kelvane_set_transport_enabled(&rdp_transport, 1);
                announce_listed_devices();
            }
        }
        clock.sleep_ms(monitor_interval_ms);
    }
}

void start_monitor_once() {
    bool expected = false;
    if (!monitor_started.compare_exchange_strong(expected, true)) {
        return;
    }
    if (!platform::start_detached_thread(rdp_session_monitor)) {
        monitor_started = false;
    }
}

channel_link &the_link() {
    return rdp_link;
}
const kelvane_transport &the_transport() {
    return rdp_transport;
}
using slots = link_slots<the_link, the_transport>;

const char *rdp_name() {
    return "MSRDP";
}

}  // namespace

const kelvane_transport rdp_transport = {
    rdp_connect,        rdp_disconnect,    slots::open_device,  slots::close_device,
    slots::enumerate,   slots::read_input, remote_write_output, slots::set_feature,
    slots::get_feature, rdp_name,
};

std::uint32_t rdp_session_tag() {
    return session_tag.load();
}

std::int32_t rdp_connect() {
    const std::lock_guard lifecycle(rdp_lifecycle);
    draw_session_tag(session_tag);
    start_monitor_once();
    // A connect never runs beside a dispatcher of its own: one left running is stopped first.
    if (const std::shared_ptr<remote_dispatcher> old = rdp_link.remove(); old != nullptr) {
        dispatcher_stop(*old);
    }
    if (rdp_channel != nullptr) {
        rdp_channel->close();
        rdp_channel.reset();
    }

    platform::channel::rdp_backend &backend = platform::rdp_channel_backend();
    platform::channel::virtual_channel *opened = backend.open(channel_name);
    if (opened == nullptr) {
        kelvane_format_system_error();
        return 0;
    }
    // Closed again (and the dispatcher released) on every failure from here on.
    const auto open = std::make_shared<open_channel>(opened);

    const std::shared_ptr<remote_dispatcher> dispatcher = dispatcher_create();
    if (dispatcher == nullptr) {
        return 0;
    }
    dispatcher->write_hook = [open](const std::uint8_t *bytes, std::uint32_t length) {
        return channel_write(*open, bytes, length);
    };
    dispatcher->read_hook = [open](std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                                   platform::event *stop_event) {
        return channel_read(*open, buffer, size, count, stop_event);
    };
    // The hook runs on the dispatcher's own parser thread, so the dispatcher outlives each call.
    remote_dispatcher *self = dispatcher.get();
    dispatcher->unsolicited_hook = [self](remote_message *message) {
        remote_handle_unsolicited(*self, *message, session_tag.load());
    };

    const std::uint32_t tag = session_tag.load();
    std::uint8_t handshake[handshake_size] = {
        17, static_cast<std::uint8_t>(tag >> 24), static_cast<std::uint8_t>(tag >> 16),
        static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
    if (!backend.write(opened, handshake, sizeof handshake)) {
        kelvane_format_system_error();
        return 0;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(handshake_limit_ms);
    std::size_t received = 0;
    if (!backend.read_with_limit(opened, handshake, sizeof handshake, handshake_limit_ms,
                                 received)) {
        kelvane_format_system_error();
        return 0;
    }
    if (received == 0 || handshake[0] != 18) {
        kelvane_set_last_error(
            "Unable to communicate over RDP virtual channel. It might already be in use.");
        return 0;
    }
    // The channel is a byte stream: the rest of a reply that came in pieces is taken out too
    // (within the same limit), so that the dispatcher starts at a message boundary.
    while (received < sizeof handshake) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::size_t more = 0;
        if (left.count() <= 0 ||
            !backend.read_with_limit(opened, handshake + received, sizeof handshake - received,
                                     static_cast<int>(left.count()), more) ||
            more == 0) {
            break;
        }
        received += more;
    }
    std::vector<std::uint8_t> file;
    if (!backend.query_file(opened, file)) {
        kelvane_format_system_error();
        return 0;
    }
    if (file.size() != sizeof(void *)) {
        kelvane_set_last_error("Invalid pointer size in virtual channel initialization.");
        return 0;
    }
    if (dispatcher_start(*dispatcher) != 1) {
        return 0;
    }
    rdp_channel = open;
    rdp_channel_file = std::move(file);
    rdp_link.install(dispatcher);
    return 1;
}

std::int32_t rdp_disconnect() {
    const std::lock_guard lifecycle(rdp_lifecycle);
    // Operations from now on fail at once; those under way keep their reference.
    const std::shared_ptr<remote_dispatcher> dispatcher = rdp_link.remove();
    close_transport_devices(&rdp_transport, dispatcher.get());
    if (dispatcher != nullptr) {
        dispatcher_stop(*dispatcher);
    }
    if (rdp_channel != nullptr) {
        rdp_channel->close();
        rdp_channel.reset();
        rdp_channel_file.clear();
    }
    return 1;
}
