#include "local/device_notifications.h"

#include <vector>

#include "device/transports.h"

std::atomic<std::uint8_t> transports_running{0};
kelvane_list *device_change_listeners = nullptr;
std::mutex device_change_listeners_lock;

void notify_device_change_listeners(std::int32_t flag, const char *path) {
    // Called outside the lock, so that a listener may take its time or register another.
    std::vector<device_change_listener> listeners;
    {
        const std::lock_guard lock(device_change_listeners_lock);
        if (device_change_listeners == nullptr) {
            return;
        }
        for (auto *entry = device_change_listeners->first; entry != nullptr; entry = entry->next) {
            listeners.push_back(reinterpret_cast<device_change_listener>(entry->item));
        }
    }
    for (const device_change_listener listener : listeners) {
        listener(flag, path);
    }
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
    return 1;
}

std::int32_t local_stop() {
    transports_running = 0;
    {
        const std::lock_guard lock(device_change_listeners_lock);
        kelvane_list_free(device_change_listeners);
        device_change_listeners = nullptr;
    }
    return 1;
}
