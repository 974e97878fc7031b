#pragma once

// Where the kernel put a virtual pad: its hidraw node, found by its uniq string in sysfs.

#include <optional>
#include <string>

#include "sim/uhid_pad.h"

namespace sim {

// The pad's hidraw node ("/dev/hidrawN") as the kernel names it now, if it has one yet.
std::optional<std::string> hidraw_node(const uhid_pad &pad);

}  // namespace sim
