#pragma once

// Module-wide state of the device core that every transport shares: the open devices of all
// transports, the callbacks that hear of device changes, and whether the transports run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/list.h"

// flag 0: a pad arrived, 1: a pad was removed. The path is lent for the call only.
using device_change_listener = void (*)(std::int32_t flag, const char *path);

struct device_registry {
    // Open devices of every transport, without ownership.
    std::mutex open_devices_lock;
    kelvane_list<kelvane_device *> open_device_list;  // guarded by open_devices_lock

    // Exists from the local transport's start to its stop; no operation of the module registers
    // a listener, tests do.
    std::mutex listeners_lock;
    std::unique_ptr<kelvane_list<device_change_listener>>
        device_change_listeners;  // guarded by listeners_lock

    // 1 from the local transport's start until its stop; the notice loop and the RDP monitor
    // run while it is set.
    std::atomic<std::uint8_t> transports_running{0};
};

// The one registry of the module; it lasts until the process ends.
device_registry &registry();

// Appends the device to open_device_list, under its lock.
void open_device_list_add(kelvane_device *device);
// Removes the first entry for the device, if any, under the lock.
void open_device_list_remove(kelvane_device *device) noexcept;

// Takes every device of the transport off the list, under the lock, and answers them in list
// order, so that the caller can close them without holding the lock. Each is marked as being
// closed by the transport until kelvane_transport_close_done.
std::vector<kelvane_device *> open_device_list_take(const kelvane_transport *transport);
// The transport has finished closing a device it took off the list.
void kelvane_transport_close_done(kelvane_device *device) noexcept;
// Before a session record is released: takes it off the list (so that no transport takes it any
// more) and waits until a transport closing it on another thread has finished.
void kelvane_wait_until_released_by_transports(kelvane_device *device) noexcept;

// The paths of the transport's devices in open_device_list, in list order.
std::vector<std::string> open_device_paths(const kelvane_transport *transport);

// Sets the close event of every open device, of any transport, whose path is the given one byte
// for byte; its reader then closes it.
void wake_devices_at(const char *path);

// Creates the device-change listener list (empty), or releases it and its entries.
void create_device_change_listeners();
void release_device_change_listeners() noexcept;
// Registers a listener at the end of the list, or removes its first entry. False when there is
// no list (before the local start, after its stop).
bool add_device_change_listener(device_change_listener listener);
void remove_device_change_listener(device_change_listener listener) noexcept;
// The listeners as they stand, in list order.
std::vector<device_change_listener> device_change_listeners_now();
// Calls every listener in list order with (flag, path), outside the lock.
void notify_device_change_listeners(std::int32_t flag, const char *path);
