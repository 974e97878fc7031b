// Module start, the device-list block and callback registration.

#include <cstdio>
#include <cstring>
#include <mutex>

#include "device/last_error.h"
#include "device/transports.h"
#include "host/host_callbacks.h"

host_callbacks registered_callbacks;

void report_error_to_host() {
    const zeva_error_callback error = registered_callbacks.error_callback;
    const std::uintptr_t user_value = registered_callbacks.user_value;
    if (error != nullptr && user_value != 0) {
        error(user_value, ZEVA_ERROR_MESSAGE, last_error_text());
    }
}

namespace {

std::mutex initialize_lock;
bool module_initialized = false;  // guarded by initialize_lock

// One record per block handed out and not yet freed, appended at the tail.
struct issued_device_list {
    char **block;
    std::uint32_t count;
    issued_device_list *next;
};
std::mutex issued_device_lists_lock;
issued_device_list *issued_device_lists = nullptr;  // guarded by issued_device_lists_lock

char *copy_text(const std::string &text) {
    char *copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char *describe(const kelvane_device &device, int index) {
    const std::size_t size = 2 * device.product_name.size() + device.manufacturer.size() + 50;
    char *text = new char[size];
    // The texts are arguments, never part of the format, so a '%' in a name is copied as it is.
    std::snprintf(text, size, "Manufacturer = %s\nName = %s\nModel = %s\nIndex = %i\n",
                  device.manufacturer.c_str(), device.product_name.c_str(),
                  device.product_name.c_str(), index);
    return text;
}

}  // namespace

extern "C" {

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_GetVersion(std::int32_t *version) {
    if (version == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    *version = 1;
    return ZEVA_OK;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Initialize(void) {
    const std::lock_guard lock(initialize_lock);
    if (!module_initialized) {
        initialize_transports();
        module_initialized = true;
    }
    return ZEVA_OK;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Terminate(void) {
    return ZEVA_OK;
}
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Connect(void) {
    return ZEVA_OK;
}
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Disconnect(void) {
    return ZEVA_OK;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_GetDeviceList(char ***list, std::int32_t *count) {
    if (list == nullptr || count == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    kelvane_device *chain = nullptr;
    if (kelvane_enumerate_devices(&chain) != 1) {
        report_error_to_host();
        return ZEVA_ERROR_DEVICE;
    }
    const std::uint32_t n = kelvane_chain_length(chain);
    char **block = new char *[2 * static_cast<std::size_t>(n)];
    *list = block;
    int index = 0;
    for (const kelvane_device *device = chain; device != nullptr; device = device->next, ++index) {
        block[2 * index] = describe(*device, index + 1);
        block[2 * index + 1] = copy_text(device->path);
    }
    {
        const std::lock_guard lock(issued_device_lists_lock);
        issued_device_list **tail = &issued_device_lists;
        while (*tail != nullptr) {
            tail = &(*tail)->next;
        }
        *tail = new issued_device_list{block, n, nullptr};
    }
    *count = static_cast<std::int32_t>(n);
    kelvane_free_devices(chain);
    return ZEVA_OK;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_FreeDeviceList(char **list) {
    const std::lock_guard lock(issued_device_lists_lock);
    issued_device_list *previous = nullptr;
    for (issued_device_list *record = issued_device_lists; record != nullptr;
         previous = record, record = record->next) {
        if (record->block != list) {
            continue;
        }
        for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(record->count); ++i) {
            delete[] record->block[i];
            record->block[i] = nullptr;
        }
        delete[] record->block;
        (previous == nullptr ? issued_device_lists : previous->next) = record->next;
        delete record;
        break;
    }
    return ZEVA_OK;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_SetCallback(zeva_session *session, zeva_pen_callback pen,
                                                    zeva_button_callback button,
                                                    zeva_error_callback error,
                                                    std::uintptr_t user_value) {
    if (session == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    registered_callbacks.pen_callback = pen;
    registered_callbacks.button_callback = button;
    registered_callbacks.error_callback = error;
    registered_callbacks.user_value = user_value;
    return ZEVA_OK;
}

}  // extern "C"
