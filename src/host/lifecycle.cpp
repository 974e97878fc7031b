// Module start, the device-list block and callback registration. The module's start is the one
// place that knows the concrete transports.

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "device/last_error.h"
#include "device/transports.h"
#include "host/host_state.h"
#include "local/local_transport.h"
#include "remote/citrix_transport.h"
#include "remote/rdp_transport.h"

namespace {

std::unique_ptr<char[]> copy_text(const std::string &text) {
    auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

std::unique_ptr<char[]> describe(const kelvane_device &device, int index) {
    const std::size_t size = 2 * device.product_name.size() + device.manufacturer.size() + 50;
    auto text = std::make_unique_for_overwrite<char[]>(size);
    // The texts are arguments, never part of the format, so a '%' in a name is copied as it is.
    std::snprintf(text.get(), size, "Manufacturer = %s\nName = %s\nModel = %s\nIndex = %i\n",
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
    if (!prepare_host_thread()) {
        return ZEVA_OK;  // nothing started: a later call tries again
    }
    try {
        host_state &h = host();
        const std::lock_guard lock(h.initialize_lock);
        if (!h.module_initialized) {
            kelvane_transport *const transports[transport_count] = {
                &local_transport(), &rdp_transport(), &citrix_transport()};
            initialize_transports(transports);
            h.module_initialized = true;
        }
    } catch (...) {
        // Nothing was left started: a later call tries again.
        note_exception();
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
    if (!prepare_host_thread()) {
        report_error_to_host();
        return ZEVA_ERROR_DEVICE;
    }
    try {
        device_chain chain;
        if (!kelvane_enumerate_devices(chain)) {
            report_error_to_host();
            return ZEVA_ERROR_DEVICE;
        }
        // Built whole before anything is handed out, so that a failure leaves no block issued.
        std::list<device_list_block> issued;
        device_list_block &block = issued.emplace_back(static_cast<std::uint32_t>(chain.size()));
        std::size_t i = 0;
        for (const kelvane_device &device : chain) {
            block.set(2 * i, describe(device, static_cast<int>(i + 1)));
            block.set(2 * i + 1, copy_text(device.path));
            ++i;
        }
        char **const entries = block.entries();
        const auto n = static_cast<std::int32_t>(block.count());
        {
            host_state &h = host();
            const std::lock_guard lock(h.issued_lock);
            h.issued_device_lists.splice(h.issued_device_lists.end(), issued);
        }
        *list = entries;
        *count = n;
        return ZEVA_OK;
    } catch (...) {
        note_exception();
        report_error_to_host();
        return ZEVA_ERROR_DEVICE;
    }
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_FreeDeviceList(char **list) {
    host_state &h = host();
    std::list<device_list_block> freed;
    std::unique_lock lock(h.issued_lock, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error &) {
        // The lock is made at its first use where the thread library allocates it (winpthreads):
        // one that cannot be made was never held, so no block was handed out.
        return ZEVA_OK;
    }
    for (auto it = h.issued_device_lists.begin(); it != h.issued_device_lists.end(); ++it) {
        if (it->entries() == list) {
            // Released once the lock is let go.
            freed.splice(freed.end(), h.issued_device_lists, it);
            break;
        }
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
    host_state &h = host();
    h.pen_callback = pen;
    h.button_callback = button;
    h.error_callback = error;
    h.user_value = user_value;
    return ZEVA_OK;
}

}  // extern "C"
