#pragma once

// Display regions: the region tables of reports 110 and 111, writing one region (report 112),
// clearing the screen and restoring the default regions.

#include <cstdint>
#include <memory>

#include "device/device.h"
#include "device/records.h"

inline constexpr std::uint8_t current_region_table_report = 110;
inline constexpr std::uint8_t default_region_table_report = 111;

// A new table of region_count records, or none when the fetch fails.
std::unique_ptr<kelvane_region[]> kelvane_read_region_table(kelvane_device *device,
                                                            std::uint8_t report_id);

// Sends one region; on success the device's table holds a copy of it. The region may itself be
// an entry of the device's table.
std::int32_t kelvane_write_region(kelvane_device *device, const kelvane_region &region);

std::int32_t kelvane_clear_screen(kelvane_device *device);
std::int32_t kelvane_restore_regions(kelvane_device *device);
