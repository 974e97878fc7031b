#include "sim/linux/hidraw_node.h"

#include <dirent.h>

#include <fstream>

namespace sim {
namespace {

// HID_UNIQ of a hidraw node, from the uevent file of its HID device.
std::optional<std::string> uniq_of(const std::string &node_name) {
    std::ifstream uevent("/sys/class/hidraw/" + node_name + "/device/uevent");
    const std::string key = "HID_UNIQ=";
    for (std::string line; std::getline(uevent, line);) {
        if (line.starts_with(key)) {
            return line.substr(key.size());
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> hidraw_node(const uhid_pad &pad) {
    DIR *dir = ::opendir("/sys/class/hidraw");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> node;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.starts_with("hidraw") && uniq_of(name) == pad.uniq()) {
            node = "/dev/" + name;
            break;
        }
    }
    ::closedir(dir);
    return node;
}

}  // namespace sim
