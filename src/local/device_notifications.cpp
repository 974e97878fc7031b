#include "local/device_notifications.h"

#include <string>
#include <vector>

#include "device/read_loop.h"
#include "device/transports.h"
#include "local/local_transport.h"
#include "platform/backends.h"

std::atomic<std::uint8_t> transports_running{0};
kelvane_list *device_change_listeners = nullptr;
std::mutex device_change_listeners_lock;

namespace {

// Guards the start and stop of the notice source, so that it runs at most once.
std::mutex notices_lock;
bool notices_started = false;  // guarded by notices_lock

std::vector<device_change_listener> registered_listeners() {
    std::vector<device_change_listener> listeners;
    const std::lock_guard lock(device_change_listeners_lock);
    if (device_change_listeners == nullptr) {
        return listeners;
    }
    for (auto *entry = device_change_listeners->first; entry != nullptr; entry = entry->next) {
        listeners.push_back(reinterpret_cast<device_change_listener>(entry->item));
    }
    return listeners;
}

// Wakes the reader of every open device, of any transport, whose path is the given one byte for
// byte; the reader then closes the device.
void wake_devices_at(const std::string &path) {
    const std::lock_guard lock(open_device_list_lock);
    if (open_device_list == nullptr) {
        return;
    }
    for (auto *entry = open_device_list->first; entry != nullptr; entry = entry->next) {
        auto *device = static_cast<kelvane_device *>(entry->item);
        if (device->path == path) {
            kelvane_signal_close(device);
        }
    }
}

// On the notice thread. Nothing happens unless a listener is registered; before each listener
// hears of a removal, the readers of the devices at that path are woken.
void handle_notice(platform::device_notices::notice kind, const std::string &path) {
    const std::vector<device_change_listener> listeners = registered_listeners();
    for (const device_change_listener listener : listeners) {
        if (kind == platform::device_notices::notice::removed) {
            wake_devices_at(path);
            listener(1, path.c_str());
        } else {
            listener(0, path.c_str());
        }
    }
}

}  // namespace

void notify_device_change_listeners(std::int32_t flag, const char *path) {
    // Called outside the lock, so that a listener may take its time or register another.
    for (const device_change_listener listener : registered_listeners()) {
        listener(flag, path);
    }
}

bool add_device_change_listener(device_change_listener listener) {
    const std::lock_guard lock(device_change_listeners_lock);
    return listener != nullptr &&
           kelvane_list_add(device_change_listeners, reinterpret_cast<void *>(listener)) != nullptr;
}

void remove_device_change_listener(device_change_listener listener) {
    const std::lock_guard lock(device_change_listeners_lock);
    kelvane_list_remove(
        device_change_listeners,
        kelvane_list_find(device_change_listeners, reinterpret_cast<const void *>(listener)));
}

std::int32_t local_start() {
    transports_running = 1;
    {
        const std::lock_guard lock(open_device_list_lock);
        if (open_device_list == nullptr) {
            open_device_list = new kelvane_list{};
        }
    }
    {
        const std::lock_guard lock(device_change_listeners_lock);
        if (device_change_listeners == nullptr) {
            device_change_listeners = new kelvane_list{};
        }
    }
    const std::lock_guard lock(notices_lock);
    if (!notices_started) {
        platform::device_notices_backend().start(handle_notice);
        notices_started = true;
    }
    return 1;
}

std::int32_t local_stop() {
    transports_running = 0;
    {
        const std::lock_guard lock(device_change_listeners_lock);
        kelvane_list_free(device_change_listeners);
        device_change_listeners = nullptr;
    }
    {
        const std::lock_guard lock(notices_lock);
        if (notices_started) {
            platform::device_notices_backend().stop();
            notices_started = false;
        }
    }
    // Taken off the list under its lock, closed outside it: closing takes the lock again.
    for (kelvane_device *device : open_device_list_take(&local_transport)) {
        if (device->is_open != 0) {
            device->transport->close_device(device);
        }
        kelvane_transport_close_done(device);
    }
    return 1;
}
