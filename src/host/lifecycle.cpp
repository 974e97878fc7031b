// Module start, the device-list block and callback registration. The module's start is the one
// place that knows the concrete transports.

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "device/last_error.h"
#include "device/transports.h"
#include "host/export_guard.h"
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

// A remote transport whose session monitor could not be started never sees a client come: each
// listing tries again, and the host is told while it still fails.
void retry_session_monitors() {
    for (channel_transport *transport : {&rdp_transport(), &citrix_transport()}) {
        if (!transport->retry_monitor()) {
            report_error_to_host();
        }
    }
}

}  // namespace

extern "C" {

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_GetVersion(std::int32_t *version) noexcept {
    if (version == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    *version = 1;
    return ZEVA_OK;
}

// A start that fails leaves nothing started: a later call tries again.
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Initialize(void) noexcept {
    return guarded_export({ZEVA_OK}, may_wait::yes, [] {
        host_state &h = host();
        const std::lock_guard lock(h.initialize_lock);
        if (!h.module_initialized) {
            kelvane_transport *const transports[transport_count] = {
                &local_transport(), &rdp_transport(), &citrix_transport()};
            initialize_transports(transports);
            h.module_initialized = true;
        }
        return ZEVA_OK;
    });
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Terminate(void) noexcept {
    return ZEVA_OK;
}
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Connect(void) noexcept {
    return ZEVA_OK;
}
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Disconnect(void) noexcept {
    return ZEVA_OK;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_GetDeviceList(char ***list, std::int32_t *count) noexcept {
    if (list == nullptr || count == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    return guarded_export({ZEVA_ERROR_DEVICE, true}, may_wait::yes, [&] {
        retry_session_monitors();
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
    });
}

// Where the thread library makes a lock at its first use (winpthreads), one that cannot be made
// was never held, so no block was handed out: the call has nothing to free then.
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_FreeDeviceList(char **list) noexcept {
    return guarded_export({ZEVA_OK}, may_wait::no, [&] {
        host_state &h = host();
        std::list<device_list_block> freed;  // released once the lock is let go
        const std::lock_guard lock(h.issued_lock);
        for (auto it = h.issued_device_lists.begin(); it != h.issued_device_lists.end(); ++it) {
            if (it->entries() == list) {
                freed.splice(freed.end(), h.issued_device_lists, it);
                break;
            }
        }
        return ZEVA_OK;
    });
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_SetCallback(zeva_session *session, zeva_pen_callback pen,
                                                    zeva_button_callback button,
                                                    zeva_error_callback error,
                                                    std::uintptr_t user_value) noexcept {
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
