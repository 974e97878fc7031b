#pragma once

// What the local transport needs of the system's HID stack. Failures leave the reason in the
// last error code (platform/system_error.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class event;
}

namespace platform::hid {

// Each backend derives its own kinds of these; destroying one releases what it holds.
class interface_set {  // a snapshot of the HID interfaces present when it was taken
  public:
    virtual ~interface_set() = default;
};
class device_handle {  // an open HID interface; closed when destroyed
  public:
    virtual ~device_handle() = default;
};

struct attributes {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// The longest input and output report in bytes, report id byte included.
struct report_lengths {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
};

enum class take_result { taken, no_more_items, failed };

enum class read_result {
    report,       // a report arrived (possibly of 0 bytes, as when a pad goes away mid-read)
    closed,       // the close event was set first; nothing was read and nothing will be
    interrupted,  // the wait ended without a report or the close event
    failed,       // the read could not be started or failed (the pad is gone)
};

class backend {
  public:
    virtual ~backend() = default;

    // A snapshot of the present HID interfaces; none when the system cannot list them.
    virtual std::unique_ptr<interface_set> open_interface_set() = 0;
    // Whether an interface stands at the index (counting from 0).
    virtual take_result take_interface(interface_set &set, unsigned index) = 0;
    // The path of the interface at the index, in the form open and the device notices use.
    virtual std::optional<std::string> interface_path(interface_set &set, unsigned index) = 0;

    // Opens a path for reading and writing, shared with other openers; none on failure. Input
    // reports wait for the reader up to 64 at a time, the oldest dropped beyond (hidraw's queue).
    virtual std::unique_ptr<device_handle> open(const std::string &path) = 0;
    virtual std::optional<attributes> get_attributes(device_handle &handle) = 0;
    // The HID strings as UTF-16 units; none when the device delivers none.
    virtual std::optional<std::u16string> get_manufacturer_string(device_handle &handle) = 0;
    virtual std::optional<std::u16string> get_product_string(device_handle &handle) = 0;
    virtual std::optional<report_lengths> get_report_lengths(device_handle &handle) = 0;
    // Byte 0 is the report id both ways; get_feature fills the caller's bytes, id included.
    virtual bool set_feature(device_handle &handle, const std::uint8_t *bytes,
                             std::size_t length) = 0;
    virtual bool get_feature(device_handle &handle, std::uint8_t *bytes, std::size_t length) = 0;
    // One blocking read of up to capacity bytes that the close event interrupts. A read still
    // pending when the close event wins is cancelled before this returns: it never completes
    // into buffer afterwards.
    virtual read_result read(device_handle &handle, std::uint8_t *buffer, std::size_t capacity,
                             std::size_t &count, event *close_event) = 0;
    // Writes length bytes as one output report.
    virtual bool write(device_handle &handle, const std::uint8_t *bytes, std::size_t length) = 0;
};

}  // namespace platform::hid
