#include "remote/channel_link.h"

#include "device/last_error.h"
#include "device/transports.h"
#include "local/device_notifications.h"
#include "platform/backends.h"
#include "remote/remote_device.h"

std::shared_ptr<remote_dispatcher> channel_link::running() const {
    std::shared_ptr<remote_dispatcher> dispatcher;
    {
        const std::lock_guard guard(lock_);
        dispatcher = dispatcher_;
    }
    if (dispatcher == nullptr || !dispatcher_running(*dispatcher)) {
        kelvane_set_last_error("The %s transport is not connected.\n", name_);
        return nullptr;
    }
    return dispatcher;
}

void channel_link::install(std::shared_ptr<remote_dispatcher> dispatcher) {
    const std::lock_guard guard(lock_);
    dispatcher_ = std::move(dispatcher);
}

std::shared_ptr<remote_dispatcher> channel_link::remove() {
    const std::lock_guard guard(lock_);
    return std::move(dispatcher_);
}

bool channel_link::holds(const remote_dispatcher *dispatcher) const {
    const std::lock_guard guard(lock_);
    return dispatcher_.get() == dispatcher;
}

bool channel_link::stream_dead() const {
    const std::lock_guard guard(lock_);
    return dispatcher_ != nullptr && dispatcher_stream_dead(*dispatcher_);
}

void draw_session_tag(std::atomic<std::uint32_t> &tag) {
    if (tag.load() != 0) {
        return;
    }
    platform::random_source &random = platform::random_backend();
    random.seed(static_cast<std::uint32_t>(platform::clock_backend().now_seconds()));
    tag.store(random.draw() & 0x7FFFU);
}

void close_transport_devices(const kelvane_transport *transport, remote_dispatcher *dispatcher) {
    for (kelvane_device *device : open_device_list_take(transport)) {
        // Claimed here, so that the device's read thread, failing at the same moment, does not
        // close it a second time.
        if (device->is_open.exchange(0) == 1) {
            if (dispatcher != nullptr) {
                (void)remote_close_device(*dispatcher, device);
            } else {
                remote_close_without_channel(device);
            }
        }
        kelvane_transport_close_done(device);
    }
}

void announce_listed_devices() {
    kelvane_device *chain = nullptr;
    if (kelvane_enumerate_devices(&chain) != 1) {
        return;
    }
    for (const kelvane_device *device = chain; device != nullptr; device = device->next) {
        notify_device_change_listeners(0, device->path.c_str());
    }
    kelvane_free_devices(chain);
}

std::int32_t link_open_device(const channel_link &link, kelvane_device *device) {
    const auto dispatcher = link.running();
    return dispatcher != nullptr ? remote_open_device(*dispatcher, device) : 0;
}

std::int32_t link_close_device(const channel_link &link, kelvane_device *device) {
    const auto dispatcher = link.running();
    if (dispatcher == nullptr) {
        // Nothing can reach the peer; the device is closed here all the same.
        const std::string text = last_error_text();
        remote_close_without_channel(device);
        kelvane_set_last_error("%s", text.c_str());
        return 0;
    }
    return remote_close_device(*dispatcher, device);
}

std::int32_t link_enumerate(const channel_link &link, const kelvane_transport *transport,
                            kelvane_device **chain) {
    const auto dispatcher = link.running();
    return dispatcher != nullptr ? remote_enumerate(*dispatcher, transport, chain) : 0;
}

std::int32_t link_read_input(const channel_link &link, kelvane_device *device) {
    const auto dispatcher = link.running();
    if (dispatcher == nullptr) {
        if (device->is_open == 1) {
            link_close_device(link, device);
        }
        return 0;
    }
    return remote_read_input(*dispatcher, device);
}

std::int32_t link_set_feature(const channel_link &link, kelvane_device *device,
                              const std::uint8_t *bytes, std::uint32_t length) {
    const auto dispatcher = link.running();
    return dispatcher != nullptr ? remote_set_feature(*dispatcher, device, bytes, length) : 0;
}

std::int32_t link_get_feature(const channel_link &link, kelvane_device *device,
                              std::uint8_t *buffer, std::uint32_t length) {
    const auto dispatcher = link.running();
    return dispatcher != nullptr ? remote_get_feature(*dispatcher, device, buffer, length) : 0;
}
