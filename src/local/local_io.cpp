// Opening, closing, reading, writing and feature reports of local pads.

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "device/read_loop.h"
#include "device/transports.h"
#include "local/local_transport.h"
#include "platform/backends.h"
#include "platform/event.h"
#include "platform/system_error.h"

namespace {

inline constexpr std::size_t read_size = 2049;

// What an open local device holds: its file and its two events. Every operation that uses them
// holds a reference for as long as it does, so that a close from another thread (the transport's
// stop while the read thread waits) releases them only once the last user has let go.
struct local_io {
    platform::hid::backend *hid = nullptr;
    platform::hid::device_handle *handle = nullptr;
    platform::event *read_event = nullptr;
    platform::event *close_event = nullptr;

    local_io() = default;
    local_io(const local_io &) = delete;
    local_io &operator=(const local_io &) = delete;
    ~local_io() {
        if (handle != nullptr) {
            hid->close(handle);
        }
        platform::event_destroy(close_event);
        platform::event_destroy(read_event);
    }
};

// The I/O state of every open local device, by record.
std::mutex open_io_lock;
std::unordered_map<const kelvane_device *, std::shared_ptr<local_io>> open_io;

std::shared_ptr<local_io> io_of(const kelvane_device *device) {
    const std::lock_guard lock(open_io_lock);
    const auto found = open_io.find(device);
    return found != open_io.end() ? found->second : nullptr;
}

// The I/O state for a transfer, or none with the system text of a transfer on a closed file.
std::shared_ptr<local_io> io_for_transfer(const kelvane_device *device) {
    std::shared_ptr<local_io> io = device != nullptr ? io_of(device) : nullptr;
    if (io == nullptr) {
        platform::set_last_error_code(EBADF);
        kelvane_format_system_error();
    }
    return io;
}

bool valid_buffer(const std::uint8_t *bytes, std::uint32_t length) {
    if (bytes == nullptr || length == 0) {
        platform::set_last_error_code(EINVAL);
        kelvane_format_system_error();
        return false;
    }
    return true;
}

// The HID report lengths, queried between the region table and the identity digest.
std::int32_t read_report_lengths(kelvane_device *device) {
    const std::shared_ptr<local_io> io = io_for_transfer(device);
    if (io == nullptr) {
        return 0;
    }
    std::uint32_t input_length = 0;
    std::uint32_t output_length = 0;
    if (!io->hid->get_report_lengths(io->handle, input_length, output_length)) {
        kelvane_format_system_error();
        return 0;
    }
    device->input_report_length = input_length;
    device->output_report_length = output_length;
    return 1;
}

// Takes the device's I/O state out of the table and clears the record's references to it, so
// that nobody reaches the file or the events through the record any more.
std::shared_ptr<local_io> detach_io(kelvane_device *device) {
    std::shared_ptr<local_io> io;
    {
        const std::lock_guard lock(open_io_lock);
        const auto found = open_io.find(device);
        if (found != open_io.end()) {
            io = std::move(found->second);
            open_io.erase(found);
        }
    }
    {
        // Whoever signals the record's close_event does so under this lock.
        const std::lock_guard lock(device->read_thread_lock);
        device->handle = nullptr;
        device->close_event = nullptr;
        device->read_event = nullptr;
    }
    return io;
}

// Undoes a failed open: the device is closed, off open_device_list, and holds nothing.
void undo_open(kelvane_device *device) {
    device->is_open = 0;
    open_device_list_remove(device);
    // The I/O state, and with it the file and events, goes when the last reference does.
    detach_io(device);
}

}  // namespace

std::int32_t kelvane_open_device(kelvane_device *device) {
    if (device == nullptr) {
        kelvane_set_last_error("Parameter passed into kelvane_open_device was null.\n");
        return 0;
    }
    if (device->is_open != 0) {
        kelvane_set_last_error("Device is already open.\n");
        return 0;
    }
    auto io = std::make_shared<local_io>();
    io->hid = &platform::hid_backend();
    io->handle = io->hid->open(device->path);
    if (io->handle == nullptr) {
        kelvane_format_system_error();
        return 0;
    }
    io->read_event = platform::event_create(false);
    io->close_event = platform::event_create(false);
    if (io->read_event == nullptr || io->close_event == nullptr) {
        kelvane_format_system_error();
        return 0;
    }
    {
        const std::lock_guard lock(open_io_lock);
        open_io[device] = io;
    }
    {
        const std::lock_guard lock(device->read_thread_lock);
        device->handle = io->handle;
        device->read_event = io->read_event;
        device->close_event = io->close_event;
        device->read_done_event = nullptr;
        device->read_thread = false;
    }
    device->is_open = 1;
    open_device_list_add(device);

    if (kelvane_read_device_description(device, true, read_report_lengths) != 1) {
        undo_open(device);
        return 0;
    }

    {
        const std::lock_guard lock(device->listeners_lock);
        kelvane_list_free(device->listeners);
        device->listeners = new kelvane_list{};
    }
    return 1;
}

std::int32_t local_close_device(kelvane_device *device) {
    if (device == nullptr) {
        kelvane_set_last_error("Parameter passed into kelvane_open_device was null.\n");
        return 0;
    }
    // One closer wins when the read thread and the transport's stop close at once.
    if (device->is_open.exchange(0) == 0) {
        kelvane_set_last_error("Device is already closed.\n");
        return 0;
    }
    // Off the list first: the device-change handling signals the events of listed devices only.
    open_device_list_remove(device);
    const std::shared_ptr<local_io> io = detach_io(device);
    if (io != nullptr) {
        // Wakes a reader still waiting; it holds its own reference to the events and the file.
        platform::event_set(io->close_event);
    }
    return 1;
}

std::int32_t local_read_input(kelvane_device *device) {
    std::uint8_t read_buffer[read_size] = {};
    std::size_t count = 0;
    if (device == nullptr || device->is_open == 0) {
        kelvane_set_last_error("Device isn't open.");
        return 0;
    }
    const std::shared_ptr<local_io> io = io_of(device);
    if (io == nullptr) {
        kelvane_set_last_error("Device isn't open.");
        return 0;
    }
    switch (io->hid->read(io->handle, read_buffer, read_size, count, io->close_event)) {
        case platform::hid::read_result::closed:
            // The transport's stop may have closed the device already, from its own thread.
            if (device->is_open != 0) {
                device->transport->close_device(device);
            }
            return 1;
        case platform::hid::read_result::report: {
            bool has_listeners = false;
            {
                const std::lock_guard lock(device->listeners_lock);
                has_listeners = device->listeners != nullptr;
            }
            if (has_listeners) {
                kelvane_dispatch_input(device, read_buffer, static_cast<std::uint32_t>(count));
            }
            return 1;
        }
        case platform::hid::read_result::interrupted:
            return 1;
        case platform::hid::read_result::failed:
            break;
    }
    kelvane_format_system_error();
    if (device->is_open != 0) {
        device->transport->close_device(device);
    }
    return 0;
}

std::int32_t local_write_output(kelvane_device *device, const std::uint8_t *bytes,
                                std::uint32_t length) {
    const std::shared_ptr<local_io> io = io_for_transfer(device);
    if (io == nullptr) {
        return 0;
    }
    if (bytes == nullptr && length > 0) {
        platform::set_last_error_code(EINVAL);
        kelvane_format_system_error();
        return 0;
    }
    const std::uint32_t report_length = device->output_report_length;
    bool written = false;
    if (length >= report_length) {
        written = io->hid->write(io->handle, bytes, length);
    } else {
        // A short request becomes a whole output report: the caller's bytes, then zeros.
        std::vector<std::uint8_t> report(report_length, 0);
        if (length > 0) {
            std::memcpy(report.data(), bytes, length);
        }
        written = io->hid->write(io->handle, report.data(), report.size());
    }
    if (!written) {
        kelvane_format_system_error();
        return 0;
    }
    return 1;
}

std::int32_t local_set_feature(kelvane_device *device, const std::uint8_t *bytes,
                               std::uint32_t length) {
    const std::shared_ptr<local_io> io = io_for_transfer(device);
    if (io == nullptr || !valid_buffer(bytes, length)) {
        return 0;
    }
    if (!io->hid->set_feature(io->handle, bytes, length)) {
        kelvane_format_system_error();
        return 0;
    }
    return 1;
}

std::int32_t local_get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length) {
    const std::shared_ptr<local_io> io = io_for_transfer(device);
    if (io == nullptr || !valid_buffer(buffer, length)) {
        return 0;
    }
    if (!io->hid->get_feature(io->handle, buffer, length)) {
        kelvane_format_system_error();
        return 0;
    }
    return 1;
}
