// Arbitrary manufacturer and product strings and paths through enumeration into the host's
// device-list block: every text must come back whole and terminated.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/backends.h"
#include "sim/hid_backend.h"
#include "zeva.h"

namespace {

sim::hid_backend &hid() {
    static sim::hid_backend backend;
    static const bool installed = [] {
        platform::install_backends({.hid = &backend});
        ZEVA_Initialize();
        return true;
    }();
    (void)installed;
    return backend;
}

std::u16string take_text(const std::uint8_t *&data, std::size_t &size) {
    std::u16string text;
    const std::size_t length = size > 0 ? std::min<std::size_t>(data[0], size - 1) / 2 : 0;
    if (size > 0) {
        ++data;
        --size;
    }
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char16_t>(data[0] | (data[1] << 8)));
        data += 2;
        size -= 2;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    sim::hid_backend &backend = hid();
    std::vector<std::string> paths;
    for (int i = 0; size > 0 && i < 4; ++i) {
        sim::hid_interface interface;
        interface.path = "/dev/hidraw" + std::to_string(i);
        interface.vendor_id = (data[0] & 1) != 0 ? 31294 : 1;
        interface.product_id = data[0];
        interface.no_attributes = (data[0] & 2) != 0;
        ++data;
        --size;
        interface.manufacturer = take_text(data, size);
        interface.product = take_text(data, size);
        paths.push_back(interface.path);
        backend.add(interface);
    }
    char **block = nullptr;
    std::int32_t count = 0;
    if (ZEVA_GetDeviceList(&block, &count) != ZEVA_OK || count < 0 || count > 4) {
        std::abort();
    }
    for (std::int32_t i = 0; i < 2 * count; ++i) {
        if (std::strlen(block[i]) == 0) {
            std::abort();
        }
    }
    ZEVA_FreeDeviceList(block);
    for (const std::string &path : paths) {
        backend.remove(path);
    }
    return 0;
}
