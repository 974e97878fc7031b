#include "local/local_transport.h"

#include <memory>
#include <string>

#include "device/last_error.h"
#include "platform/backends.h"
#include "platform/system_error.h"

namespace {

// HID strings arrive as UTF-16; a unit without a single-byte (Latin-1) form becomes '?'.
std::string narrow_text(const std::u16string &text) {
    std::string result;
    result.reserve(text.size());
    for (const char16_t unit : text) {
        result.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return result;
}

// The record of one interface, or none when it is to be skipped (cannot be opened, has no
// attributes, is not a pad).
std::unique_ptr<kelvane_device> probe_interface(platform::hid::backend &hid, std::string path) {
    const std::unique_ptr<platform::hid::device_handle> handle = hid.open(path);
    if (handle == nullptr) {
        return nullptr;
    }
    const std::optional<platform::hid::attributes> attributes = hid.get_attributes(*handle);
    if (!attributes || attributes->vendor_id != kelvane_vendor_id) {
        return nullptr;
    }
    auto device = std::make_unique<kelvane_device>();
    device->path = std::move(path);
    device->product_id = attributes->product_id;
    device->vendor_id = attributes->vendor_id;
    // The manufacturer first, then the product, as the system is asked.
    if (const auto text = hid.get_manufacturer_string(*handle)) {
        device->manufacturer = narrow_text(*text);
    }
    if (const auto text = hid.get_product_string(*handle)) {
        device->product_name = narrow_text(*text);
    }
    device->transport = &local_transport();
    return device;
}

class local_hid_transport final : public kelvane_transport {
  public:
    bool start() override { return local_start(); }
    bool stop() override { return local_stop(); }
    bool open_device(kelvane_device *device) override { return kelvane_open_device(device); }
    bool close_device(kelvane_device *device) override { return local_close_device(device); }
    bool enumerate(device_chain &chain) override { return local_enumerate(chain); }
    bool read_input(kelvane_device *device) override { return local_read_input(device); }
    bool write_output(kelvane_device *device, const std::uint8_t *bytes,
                      std::uint32_t length) override {
        return local_write_output(device, bytes, length);
    }
    bool set_feature(kelvane_device *device, const std::uint8_t *bytes,
                     std::uint32_t length) override {
        return local_set_feature(device, bytes, length);
    }
    bool get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length) override {
        return local_get_feature(device, buffer, length);
    }
    const char *name() const override { return "REAL"; }
};

}  // namespace

kelvane_transport &local_transport() {
    static local_hid_transport &transport = *new local_hid_transport;
    return transport;
}

bool local_enumerate(device_chain &chain) {
    return local_enumerate(platform::hid_backend(), chain);
}

bool local_enumerate(platform::hid::backend &hid, device_chain &chain) {
    const std::unique_ptr<platform::hid::interface_set> set = hid.open_interface_set();
    if (set == nullptr) {
        kelvane_set_last_error(
            "Unable to open device information set (e.g. SetupDiGetClassDevs() call failed): %i\n",
            platform::last_error_code());
        return false;
    }
    if (hid.take_interface(*set, 0) == platform::hid::take_result::failed) {
        kelvane_set_last_error("Problem initializing list with SetupDiEnumDevice()\n");
        return false;
    }
    device_chain found;
    for (unsigned index = 0; hid.take_interface(*set, index) == platform::hid::take_result::taken;
         ++index) {
        std::optional<std::string> path = hid.interface_path(*set, index);
        if (!path) {
            return false;
        }
        if (std::unique_ptr<kelvane_device> device = probe_interface(hid, std::move(*path))) {
            found.push_back(std::move(device));
        }
    }
    chain = std::move(found);
    return true;
}
