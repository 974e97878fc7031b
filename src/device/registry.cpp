#include "device/registry.h"

#include "device/read_loop.h"

device_registry &registry() {
    // Never destroyed: the module's threads use it until the process ends.
    static device_registry &state = *new device_registry;
    return state;
}

void open_device_list_add(kelvane_device *device) {
    device_registry &r = registry();
    const std::lock_guard lock(r.open_devices_lock);
    r.open_device_list.add(device);
}

void open_device_list_remove(kelvane_device *device) noexcept {
    device_registry &r = registry();
    const std::lock_guard lock(r.open_devices_lock);
    r.open_device_list.remove(r.open_device_list.find(device));
}

std::vector<kelvane_device *> open_device_list_take(const kelvane_transport *transport) {
    device_registry &r = registry();
    std::vector<kelvane_device *> taken;
    const std::lock_guard lock(r.open_devices_lock);
    // Room first: once a device is marked, the caller must be handed it.
    std::size_t count = 0;
    for (auto *entry = r.open_device_list.first; entry != nullptr; entry = entry->next) {
        count += entry->item->transport == transport ? 1 : 0;
    }
    taken.reserve(count);
    for (auto *entry = r.open_device_list.first; entry != nullptr;) {
        auto *next = entry->next;
        kelvane_device *device = entry->item;
        if (device->transport == transport) {
            taken.push_back(device);
            {
                const std::lock_guard closing(device->read_thread_lock);
                device->transport_closing = true;
            }
            r.open_device_list.remove(entry);
        }
        entry = next;
    }
    return taken;
}

void kelvane_transport_close_done(kelvane_device *device) noexcept {
    // Told under the lock: a waiter that sees the flag clear may release the record (and the
    // condition variable with it) as soon as it has the lock back.
    const std::lock_guard guard(device->read_thread_lock);
    device->transport_closing = false;
    device->transport_close_done.notify_all();
}

void kelvane_wait_until_released_by_transports(kelvane_device *device) noexcept {
    open_device_list_remove(device);
    std::unique_lock guard(device->read_thread_lock);
    device->transport_close_done.wait(guard, [device] { return !device->transport_closing; });
}

std::vector<std::string> open_device_paths(const kelvane_transport *transport) {
    device_registry &r = registry();
    std::vector<std::string> paths;
    const std::lock_guard lock(r.open_devices_lock);
    for (auto *entry = r.open_device_list.first; entry != nullptr; entry = entry->next) {
        if (entry->item->transport == transport) {
            paths.push_back(entry->item->path);
        }
    }
    return paths;
}

void wake_devices_at(const char *path) {
    device_registry &r = registry();
    const std::lock_guard lock(r.open_devices_lock);
    for (auto *entry = r.open_device_list.first; entry != nullptr; entry = entry->next) {
        if (entry->item->path == path) {
            kelvane_signal_close(entry->item);
        }
    }
}

void create_device_change_listeners() {
    device_registry &r = registry();
    auto list = std::make_unique<kelvane_list<device_change_listener>>();
    const std::lock_guard lock(r.listeners_lock);
    if (r.device_change_listeners == nullptr) {
        r.device_change_listeners = std::move(list);
    }
}

void release_device_change_listeners() noexcept {
    device_registry &r = registry();
    std::unique_ptr<kelvane_list<device_change_listener>> released;
    const std::lock_guard lock(r.listeners_lock);
    released = std::move(r.device_change_listeners);
}

bool add_device_change_listener(device_change_listener listener) {
    device_registry &r = registry();
    const std::lock_guard lock(r.listeners_lock);
    if (listener == nullptr || r.device_change_listeners == nullptr) {
        return false;
    }
    r.device_change_listeners->add(listener);
    return true;
}

void remove_device_change_listener(device_change_listener listener) noexcept {
    device_registry &r = registry();
    const std::lock_guard lock(r.listeners_lock);
    if (r.device_change_listeners != nullptr) {
        r.device_change_listeners->remove(r.device_change_listeners->find(listener));
    }
}

std::vector<device_change_listener> device_change_listeners_now() {
    device_registry &r = registry();
    std::vector<device_change_listener> listeners;
    const std::lock_guard lock(r.listeners_lock);
    if (r.device_change_listeners != nullptr) {
        for (auto *entry = r.device_change_listeners->first; entry != nullptr;
             entry = entry->next) {
            listeners.push_back(entry->item);
        }
    }
    return listeners;
}

void notify_device_change_listeners(std::int32_t flag, const char *path) {
    // Outside the lock, so that a listener may take its time or register another.
    for (const device_change_listener listener : device_change_listeners_now()) {
        listener(flag, path);
    }
}
