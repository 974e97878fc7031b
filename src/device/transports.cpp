#include "device/transports.h"

#include <cstring>

#include "local/local_transport.h"
#include "remote/citrix_transport.h"
#include "remote/rdp_transport.h"

transport_table_entry transport_table[transport_count];
kelvane_list *open_device_list = nullptr;
std::mutex open_device_list_lock;

void initialize_transports() {
    const kelvane_transport *const transports[transport_count] = {&local_transport, &rdp_transport,
                                                                  &citrix_transport};
    for (std::size_t i = 0; i < transport_count; ++i) {
        transport_table[i].transport = transports[i];
    }
    for (auto &entry : transport_table) {
        const std::int32_t started = entry.transport->start();
        entry.transport_enabled = started != 0 ? 1 : 0;
    }
}

void kelvane_append_chain(kelvane_device **joined, kelvane_device *chain) {
    if (chain == nullptr) {
        return;
    }
    kelvane_device **tail = joined;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = chain;
}

std::int32_t kelvane_enumerate_devices(kelvane_device **chain) {
    kelvane_device *joined = nullptr;
    for (auto &entry : transport_table) {
        if (entry.transport == nullptr || entry.transport_enabled != 1) {
            continue;
        }
        kelvane_device *found = nullptr;
        const std::int32_t result = entry.transport->enumerate(&found);
        if (result != 1) {
            kelvane_free_devices(joined);
            return result;
        }
        kelvane_append_chain(&joined, found);
    }
    *chain = joined;
    return 1;
}

namespace {
bool same_name(const kelvane_transport *a, const kelvane_transport *b) {
    return a != nullptr && b != nullptr && std::strcmp(a->name(), b->name()) == 0;
}
}  // namespace

std::uint8_t kelvane_transport_enabled(const kelvane_transport *transport) {
    for (const auto &entry : transport_table) {
        if (same_name(entry.transport, transport)) {
            return entry.transport_enabled;
        }
    }
    return 0;
}

void kelvane_set_transport_enabled(const kelvane_transport *transport, std::uint8_t flag) {
    for (auto &entry : transport_table) {
        if (same_name(entry.transport, transport)) {
            entry.transport_enabled = flag;
        }
    }
}

void open_device_list_add(kelvane_device *device) {
    const std::lock_guard lock(open_device_list_lock);
    if (open_device_list == nullptr) {
        open_device_list = new kelvane_list{};
    }
    kelvane_list_add(open_device_list, device);
}

void open_device_list_remove(kelvane_device *device) {
    const std::lock_guard lock(open_device_list_lock);
    kelvane_list_remove(open_device_list, kelvane_list_find(open_device_list, device));
}

std::vector<kelvane_device *> open_device_list_take(const kelvane_transport *transport) {
    std::vector<kelvane_device *> taken;
    const std::lock_guard lock(open_device_list_lock);
    if (open_device_list == nullptr) {
        return taken;
    }
    kelvane_list_entry *entry = open_device_list->first;
    while (entry != nullptr) {
        kelvane_list_entry *next = entry->next;
        auto *device = static_cast<kelvane_device *>(entry->item);
        if (device->transport == transport) {
            {
                const std::lock_guard closing(device->read_thread_lock);
                device->transport_closing = true;
            }
            taken.push_back(device);
            kelvane_list_remove(open_device_list, entry);
        }
        entry = next;
    }
    return taken;
}

void kelvane_transport_close_done(kelvane_device *device) {
    {
        const std::lock_guard guard(device->read_thread_lock);
        device->transport_closing = false;
    }
    device->transport_close_done.notify_all();
}

void kelvane_wait_until_released_by_transports(kelvane_device *device) {
    open_device_list_remove(device);
    std::unique_lock guard(device->read_thread_lock);
    device->transport_close_done.wait(guard, [device] { return !device->transport_closing; });
}
