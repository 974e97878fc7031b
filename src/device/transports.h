#pragma once

// The module's transports in their fixed order, their enabled flags, enumeration across them and
// the module-wide list of open devices.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "device/device.h"

struct transport_table_entry {
    const kelvane_transport *transport;
    // A single byte read and written whole from several threads.
    std::atomic<std::uint8_t> transport_enabled;
};

// Local, RDP, Citrix: the order in which devices are listed to the host.
inline constexpr std::size_t transport_count = 3;
extern transport_table_entry transport_table[transport_count];

// Fills transport_table and starts each transport once; a transport whose start answers non-zero
// is enabled. The body of the first ZEVA_Initialize.
void initialize_transports();

// Enumerates every enabled transport in table order and joins their chains. 1 with the chain
// (none when no pad was found), or the failing transport's result with *chain left unset.
std::int32_t kelvane_enumerate_devices(kelvane_device **chain);

// Appends chain at the tail of *joined (which may be empty).
void kelvane_append_chain(kelvane_device **joined, kelvane_device *chain);

// The enabled flag of the first table entry with the transport's name; 0 when none matches.
std::uint8_t kelvane_transport_enabled(const kelvane_transport *transport);

// Sets the enabled flag of every table entry with the transport's name.
void kelvane_set_transport_enabled(const kelvane_transport *transport, std::uint8_t flag);

// Open devices of every transport. The list holds no ownership of its devices; every access holds
// open_device_list_lock.
extern kelvane_list *open_device_list;
extern std::mutex open_device_list_lock;

// Creates the list if it does not exist yet and appends the device, under the lock.
void open_device_list_add(kelvane_device *device);

// Removes the first entry for the device, if any, under the lock.
void open_device_list_remove(kelvane_device *device);

// Takes every device of the transport off the list, under the lock, and answers them in list
// order, so that the caller can close them without holding the lock. Each is marked as being
// closed by the transport until kelvane_transport_close_done.
std::vector<kelvane_device *> open_device_list_take(const kelvane_transport *transport);

// The transport has finished closing a device it took off the list.
void kelvane_transport_close_done(kelvane_device *device);

// Before a session record is released: takes it off the list (so no transport takes it any more)
// and waits until a transport closing it on another thread has finished.
void kelvane_wait_until_released_by_transports(kelvane_device *device);
