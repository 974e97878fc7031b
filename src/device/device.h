#pragma once

// The record of one pad and the table of operations through which it is reached.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/list.h"
#include "device/records.h"
#include "platform/thread.h"

namespace platform {
class event;
namespace hid {
class device_handle;
}
}  // namespace platform

struct kelvane_device;
struct kelvane_input_report;

// Receives every parsed input report of a device, on the device's read thread.
using input_listener = void (*)(kelvane_device *device, const kelvane_input_report *report,
                                std::uint8_t type, const std::uint8_t *raw, std::uint32_t length);

using kelvane_digest = std::array<std::uint8_t, 16>;

// The ten operations of a transport, in slot order. Results: 1 success, 0 failure with a message
// in last_error_text (start answers non-zero when the transport is available).
struct kelvane_transport {
    std::int32_t (*start)();
    std::int32_t (*stop)();
    std::int32_t (*open_device)(kelvane_device *device);
    std::int32_t (*close_device)(kelvane_device *device);
    std::int32_t (*enumerate)(kelvane_device **chain);
    std::int32_t (*read_input)(kelvane_device *device);
    std::int32_t (*write_output)(kelvane_device *device, const std::uint8_t *bytes,
                                 std::uint32_t length);
    std::int32_t (*set_feature)(kelvane_device *device, const std::uint8_t *bytes,
                                std::uint32_t length);
    std::int32_t (*get_feature)(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length);
    const char *(*name)();
};

// One pad as enumerated and, once opened, the state of its session. Created zero-filled by a
// transport's enumerate and released only by kelvane_free_devices, which releases what is marked
// owned. Events and handles are the transport's to release when it closes the device.
struct kelvane_device {
    std::string path;  // owned; the key by which the host picks a pad
    std::uint16_t product_id = 0;
    std::uint16_t vendor_id = 0;
    std::string product_name;                         // owned
    std::string manufacturer;                         // owned
    std::unique_ptr<kelvane_digest> identity_digest;  // owned; none when report 26 was not read
    std::atomic<std::uint8_t> is_open{0};
    std::uint8_t button_active = 0;  // parser state, read thread only
    std::uint8_t button_region = 0;  // parser state, read thread only
    struct display_info display_info {};
    struct report_22_info report_22_info {};
    // Owned table of display_info.region_count regions; none until read at open. Entries are
    // read by the read thread's parser while host threads rewrite them: regions_lock guards
    // every access to the entries once the device is open.
    std::unique_ptr<kelvane_region[]> regions;
    std::mutex regions_lock;
    // Owned list of input_listener items; none until the device is opened. Changed and walked
    // under listeners_lock, which the read thread may take again from inside a listener.
    kelvane_list *listeners = nullptr;
    std::recursive_mutex listeners_lock;
    kelvane_device *next = nullptr;
    const kelvane_transport *transport = nullptr;
    platform::hid::device_handle *handle = nullptr;  // local transport's open device file
    platform::event *close_event = nullptr;          // auto-reset; ends the read, closes the device
    platform::event *read_event = nullptr;           // auto-reset; local transport only
    // Read-loop bookkeeping, guarded by read_thread_lock: read_thread is set while a read loop
    // runs for this device; read_done_event exists only while a stop waits for the loop's end.
    std::mutex read_thread_lock;
    bool read_thread = false;
    platform::event *read_done_event = nullptr;  // manual-reset, shared by concurrent stoppers
    unsigned read_stop_waiters = 0;              // stoppers waiting on read_done_event
    // Set while a transport's stop closes the device on its own thread, holding the record;
    // whoever releases the record waits until it is clear (guarded by read_thread_lock).
    bool transport_closing = false;
    std::condition_variable transport_close_done;
    // Set when the session is ended from its own read thread: the loop releases the record once
    // it has returned.
    std::atomic<bool> free_after_read_loop{false};
    std::uint32_t output_report_length = 0;
    std::uint32_t input_report_length = 0;
    platform::thread_id read_thread_id = 0;
};

// Releases every record of the chain and what each owns. Closes no handle or event and stops no
// thread: a device must be closed and its read loop ended before it is released.
void kelvane_free_devices(kelvane_device *chain);

// Number of records in a chain.
unsigned kelvane_chain_length(const kelvane_device *chain);
