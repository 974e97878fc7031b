#include "local/local_transport.h"

#include <memory>
#include <string>

#include "device/last_error.h"
#include "local/device_notifications.h"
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
std::unique_ptr<kelvane_device> probe_interface(platform::hid::backend &hid,
                                                const std::string &path) {
    platform::hid::device_handle *handle = hid.open(path);
    if (handle == nullptr) {
        return nullptr;
    }
    std::unique_ptr<kelvane_device> device;
    platform::hid::attributes attributes{};
    if (hid.get_attributes(handle, attributes) && attributes.vendor_id == kelvane_vendor_id) {
        device = std::make_unique<kelvane_device>();
        device->path = path;
        device->product_id = attributes.product_id;
        device->vendor_id = attributes.vendor_id;
        std::u16string text;
        if (hid.get_manufacturer_string(handle, text)) {
            device->manufacturer = narrow_text(text);
        }
        text.clear();
        if (hid.get_product_string(handle, text)) {
            device->product_name = narrow_text(text);
        }
        device->transport = &local_transport;
    }
    hid.close(handle);
    return device;
}

}  // namespace

std::int32_t local_enumerate(kelvane_device **chain) {
    platform::hid::backend &hid = platform::hid_backend();
    platform::hid::interface_set *set = hid.open_interface_set();
    if (set == nullptr) {
        kelvane_set_last_error(
            "Unable to open device information set (e.g. SetupDiGetClassDevs() call failed): %i\n",
            platform::last_error_code());
        return 0;
    }
    const platform::hid::take_result first = hid.take_interface(set, 0);
    if (first == platform::hid::take_result::failed) {
        kelvane_set_last_error("Problem initializing list with SetupDiEnumDevice()\n");
        hid.close_interface_set(set);
        return 0;
    }
    kelvane_device *head = nullptr;
    kelvane_device **tail = &head;
    for (unsigned index = 0; hid.take_interface(set, index) == platform::hid::take_result::taken;
         ++index) {
        std::string path;
        if (!hid.interface_path(set, index, path)) {
            hid.close_interface_set(set);
            kelvane_free_devices(head);
            return 0;
        }
        if (std::unique_ptr<kelvane_device> device = probe_interface(hid, path)) {
            *tail = device.release();
            tail = &(*tail)->next;
        }
    }
    hid.close_interface_set(set);
    *chain = head;
    return 1;
}

const char *local_name() {
    return "REAL";
}

const kelvane_transport local_transport = {
    local_start,      local_stop,         kelvane_open_device, local_close_device, local_enumerate,
    local_read_input, local_write_output, local_set_feature,   local_get_feature,  local_name,
};
