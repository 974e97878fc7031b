#pragma once

// The record of one pad, the interface of the transports that reach pads, and chains of records.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/feature_transfers.h"
#include "device/list.h"
#include "device/records.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace platform::hid {
class device_handle;
}

struct kelvane_device;
struct kelvane_input_report;
class device_chain;

// Receives every parsed input report of a device, on the device's read thread.
using input_listener = void (*)(kelvane_device *device, const kelvane_input_report *report,
                                std::uint8_t type, const std::uint8_t *raw, std::uint32_t length);

using kelvane_digest = std::array<std::uint8_t, 16>;

// Listener entries an open device lays by, so that a host's ZEVA_Open needs no allocation.
inline constexpr std::size_t listener_entries_reserved = 8;

// The ten operations through which the module reaches pads, in slot order. A failing operation
// leaves its message in last_error_text.
class kelvane_transport {
  public:
    virtual ~kelvane_transport() = default;
    // True when the transport is available; brings it up.
    virtual bool start() = 0;
    // Closes this transport's open devices and takes it down.
    virtual bool stop() = 0;
    // Opens the device and reads its description; it stands in open_device_list afterwards.
    virtual bool open_device(kelvane_device *device) = 0;
    // Closes the device and takes it off open_device_list.
    virtual bool close_device(kelvane_device *device) = 0;
    // The transport's pads as a chain of new records (empty when none is present).
    virtual bool enumerate(device_chain &chain) = 0;
    // One blocking read of one input report, handed to the device's listeners; false to stop.
    virtual bool read_input(kelvane_device *device) = 0;
    virtual bool write_output(kelvane_device *device, const std::uint8_t *bytes,
                              std::uint32_t length) = 0;
    // Byte 0 of the bytes is the report id.
    virtual bool set_feature(kelvane_device *device, const std::uint8_t *bytes,
                             std::uint32_t length) = 0;
    // Byte 0 holds the wanted report id on entry, the whole report on return.
    virtual bool get_feature(kelvane_device *device, std::uint8_t *buffer,
                             std::uint32_t length) = 0;
    // "REAL", "MSRDP" or "CITRIXVC".
    virtual const char *name() const = 0;

    // Not slots either. Runs body with a run of feature transfers of the device
    // (device/feature_transfers.h): here each transfer is made as its result is collected; a
    // transport that keeps several in flight sends each as it is posted.
    virtual void with_transfers(kelvane_device *device, transfers_body body);
    // Opens the device as open_device does, and has then's transfers made right after the open's
    // own: in the open's run where the transport keeps several in flight, else after the open.
    // False when the open fails; then is not collected.
    virtual bool open_device_then(kelvane_device *device, after_open &then);

    // Not a slot: undoes start when the module's start fails half-way, ending every thread the
    // start began as well, so that the next start begins afresh.
    virtual void withdraw() { stop(); }
};

// Working storage that a region restore needs, taken when the device is opened so that ending a
// session needs no allocation.
struct region_scratch {
    std::vector<std::uint8_t> default_report;  // the two region table reports
    std::vector<std::uint8_t> current_report;
    std::unique_ptr<kelvane_region[]> default_table;  // region_count records
    std::unique_ptr<kelvane_region[]> current_table;  // region_count records
};

// One pad as enumerated and, once opened, the state of its session. Created by a transport's
// enumerate with path, ids, strings and transport set and everything else zero; released with
// kelvane_free_devices (or with its chain), which releases what the record owns.
struct kelvane_device {
    kelvane_device() = default;
    kelvane_device(const kelvane_device &) = delete;
    kelvane_device &operator=(const kelvane_device &) = delete;
    ~kelvane_device();

    std::string path;  // the key by which the host picks a pad
    std::uint16_t product_id = 0;
    std::uint16_t vendor_id = 0;
    std::string product_name;
    std::string manufacturer;
    std::unique_ptr<kelvane_digest> identity_digest;  // none when report 26 was not read
    std::atomic<std::uint8_t> is_open{0};
    std::uint8_t button_active = 0;  // parser state, read thread only
    std::uint8_t button_region = 0;  // parser state, read thread only
    struct display_info display_info {};
    struct report_22_info report_22_info {};
    // Table of display_info.region_count regions; none until read at open. The read thread's
    // parser reads entries while host threads rewrite them: regions_lock guards every access to
    // the entries once the device is open.
    std::unique_ptr<kelvane_region[]> regions;
    std::mutex regions_lock;
    std::unique_ptr<region_scratch> restore_scratch;  // taken at open; used by the host's thread
    // The device's input listeners; none until the device is opened. Changed and walked under
    // listeners_lock, which the read thread may take again from inside a listener.
    std::unique_ptr<kelvane_list<input_listener>> listeners;
    std::recursive_mutex listeners_lock;
    // The next record of a chain; a chain owns its records through these links.
    std::unique_ptr<kelvane_device> next;
    kelvane_transport *transport = nullptr;  // the transport that reached this pad
    // Auto-reset; ends the current read and closes the device. Made by the transport's open,
    // released by its close; set, replaced and cleared under read_thread_lock. A reader that
    // waits on it holds a reference of its own.
    std::shared_ptr<platform::event> close_event;
    // The local transport's open file and read event, owned by the transport while the device is
    // open (views for the record's readers; set and cleared under read_thread_lock).
    platform::hid::device_handle *handle = nullptr;
    platform::event *read_event = nullptr;
    // Read-loop bookkeeping, guarded by read_thread_lock: read_thread is set while a read loop
    // runs for this device; read_done_event (manual-reset) is made when a loop starts and set
    // when it ends, so stoppers wait on it without making one.
    std::mutex read_thread_lock;
    bool read_thread = false;
    platform::event_ptr read_done_event;
    // Set while a transport's stop closes the device on its own thread, holding the record;
    // whoever releases the record waits until it is clear (guarded by read_thread_lock).
    bool transport_closing = false;
    std::condition_variable transport_close_done;
    // Set when the session is ended from its own read thread: the loop releases the record once
    // it has returned.
    std::atomic<bool> free_after_read_loop{false};
    std::uint32_t output_report_length = 0;
    std::uint32_t input_report_length = 0;
    platform::thread_id read_thread_id = 0;  // guarded by read_thread_lock
};

// A run of records through next, in the order they were found; it owns them.
class device_chain {
  public:
    class iterator {
      public:
        explicit iterator(kelvane_device *at) : at_(at) {}
        kelvane_device &operator*() const { return *at_; }
        kelvane_device *operator->() const { return at_; }
        iterator &operator++() {
            at_ = at_->next.get();
            return *this;
        }
        bool operator==(const iterator &) const = default;

      private:
        kelvane_device *at_;
    };

    device_chain() = default;
    explicit device_chain(std::unique_ptr<kelvane_device> head);
    device_chain(device_chain &&other) noexcept;
    device_chain &operator=(device_chain &&other) noexcept;
    ~device_chain();

    // Appends one record, or a whole chain, at the tail.
    void push_back(std::unique_ptr<kelvane_device> device);
    void append(device_chain &&other) noexcept;
    // Takes the first record out of the chain whose path is the given one (the first record when
    // none is given); none when no record matches.
    std::unique_ptr<kelvane_device> take(const char *path);
    // Hands the records over as a plain run through next.
    std::unique_ptr<kelvane_device> release() noexcept;

    kelvane_device *first() const { return head_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return head_ == nullptr; }
    iterator begin() const { return iterator(head_.get()); }
    iterator end() const { return iterator(nullptr); }

  private:
    std::unique_ptr<kelvane_device> head_;
    kelvane_device *tail_ = nullptr;
    std::size_t size_ = 0;
};

// Releases every record of the run and what each owns. Closes no handle or event and stops no
// thread: a device must be closed and its read loop ended before it is released.
void kelvane_free_devices(std::unique_ptr<kelvane_device> chain) noexcept;
