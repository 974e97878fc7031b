#pragma once

// Device-change notices: the local transport's start and stop, and the module-wide callbacks that
// arrival and removal notices (local and remote) reach.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "device/list.h"

// flag 0: a pad arrived, 1: a pad was removed. The path is lent for the call only.
using device_change_listener = void (*)(std::int32_t flag, const char *path);

// 1 from the local start until the local stop; the notice loop and the RDP monitor run while set.
extern std::atomic<std::uint8_t> transports_running;

// Items are device_change_listener functions. Created by the local start, released by its stop;
// guarded by device_change_listeners_lock.
extern kelvane_list *device_change_listeners;
extern std::mutex device_change_listeners_lock;

// Calls every registered listener in list order with (flag, path).
void notify_device_change_listeners(std::int32_t flag, const char *path);

// Registers a listener at the end of device_change_listeners, or removes its first entry. Internal
// (no export registers one); false when there is no list (before start, after stop).
bool add_device_change_listener(device_change_listener listener);
void remove_device_change_listener(device_change_listener listener);

// The local transport's start (slot 0) and stop (slot 1). start launches the notice thread; stop
// releases the listeners, ends the notice thread and waits for it, then takes the local devices
// off open_device_list, closing the open ones.
std::int32_t local_start();
std::int32_t local_stop();
