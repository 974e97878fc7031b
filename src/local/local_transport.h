#pragma once

// The local HID transport, "REAL": pads attached to this machine, through the system's HID stack
// (platform/hid.h) and its device notices (platform/device_notices.h).

#include <cstdint>

#include "device/device.h"

namespace platform::hid {
class backend;
}

inline constexpr std::uint16_t kelvane_vendor_id = 31294;  // 0x7A3E

// The transport's table of operations; it lasts until the process ends.
kelvane_transport &local_transport();

// Slot 0 and 1: start launches the device-notice thread; stop releases the device-change
// listeners, ends the notice thread and waits for it, then takes the local devices off
// open_device_list, closing the open ones.
bool local_start();
bool local_stop();

// Slots 2 to 8.
bool kelvane_open_device(kelvane_device *device);
bool local_close_device(kelvane_device *device);
bool local_enumerate(device_chain &chain);
// The same listing through another HID backend than the module's (a peer serving pads of its own).
bool local_enumerate(platform::hid::backend &hid, device_chain &chain);
bool local_read_input(kelvane_device *device);
bool local_write_output(kelvane_device *device, const std::uint8_t *bytes, std::uint32_t length);
bool local_set_feature(kelvane_device *device, const std::uint8_t *bytes, std::uint32_t length);
bool local_get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length);
