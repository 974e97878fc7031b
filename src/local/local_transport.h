#pragma once

// The local HID transport, "REAL": pads attached to this machine.

#include <cstdint>

#include "device/device.h"

inline constexpr std::uint16_t kelvane_vendor_id = 31294;  // 0x7A3E

extern const kelvane_transport local_transport;

std::int32_t local_enumerate(kelvane_device **chain);
std::int32_t kelvane_open_device(kelvane_device *device);
std::int32_t local_close_device(kelvane_device *device);
std::int32_t local_read_input(kelvane_device *device);
std::int32_t local_write_output(kelvane_device *device, const std::uint8_t *bytes,
                                std::uint32_t length);
std::int32_t local_set_feature(kelvane_device *device, const std::uint8_t *bytes,
                               std::uint32_t length);
std::int32_t local_get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length);
const char *local_name();
