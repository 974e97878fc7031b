#include "support/pad_transport.h"

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "device/read_loop.h"
#include "platform/event.h"
#include "platform/hid.h"

namespace test {

struct pad_device::handle final : platform::hid::device_handle {
    explicit handle(std::shared_ptr<sim::pad> p) : pad(std::move(p)) {}
    std::shared_ptr<sim::pad> pad;
    mutable std::mutex lock;
    std::vector<pad_device::fetch> fetched;
};

namespace {

pad_device::handle &handle_of(kelvane_device *device) {
    return *static_cast<pad_device::handle *>(device->handle);
}

std::int32_t start() {
    return 1;
}
std::int32_t stop() {
    return 1;
}
std::int32_t enumerate(kelvane_device **chain) {
    *chain = nullptr;
    return 1;
}
const char *name() {
    return "PADTEST";
}

std::int32_t close_device(kelvane_device *device) {
    if (device->is_open == 0) {
        kelvane_set_last_error("Device is already closed.\n");
        return 0;
    }
    device->is_open = 0;
    kelvane_signal_close(device);
    kelvane_release_close_event(device);
    return 1;
}

std::int32_t read_report_lengths(kelvane_device *device) {
    const sim::pad &pad = *handle_of(device).pad;
    device->input_report_length = pad.input_report_length();
    device->output_report_length = pad.output_report_length();
    return 1;
}

std::int32_t open_device(kelvane_device *device) {
    if (device->is_open != 0) {
        kelvane_set_last_error("Device is already open.\n");
        return 0;
    }
    device->is_open = 1;
    device->close_event = platform::event_create(false);
    if (kelvane_read_device_description(device, true, read_report_lengths) != 1) {
        device->is_open = 0;
        kelvane_release_close_event(device);
        return 0;
    }
    if (device->listeners == nullptr) {
        device->listeners = new kelvane_list{};
    }
    return 1;
}

std::int32_t read_input(kelvane_device *device) {
    if (device->is_open == 0) {
        kelvane_set_last_error("Device isn't open.");
        return 0;
    }
    sim::pad &pad = *handle_of(device).pad;
    switch (platform::wait_any({device->close_event, pad.input_ready()}, platform::wait_forever)) {
        case 0:
            close_device(device);
            return 1;
        case 1:
            if (const auto report = pad.next_input()) {
                kelvane_dispatch_input(device, report->data(),
                                       static_cast<std::uint32_t>(report->size()));
                return 1;
            }
            if (!pad.unplugged()) {
                return 1;
            }
            kelvane_set_last_error("The pad went away.\n");
            break;
        default:
            kelvane_set_last_error("The wait for input failed.\n");
            break;
    }
    close_device(device);
    return 0;
}

std::int32_t write_output(kelvane_device *device, const std::uint8_t *bytes, std::uint32_t length) {
    return handle_of(device).pad->write_output(bytes, length) ? 1 : 0;
}

std::int32_t set_feature(kelvane_device *device, const std::uint8_t *bytes, std::uint32_t length) {
    if (!handle_of(device).pad->set_feature(bytes, length)) {
        kelvane_set_last_error("The pad refused feature report %u.\n", unsigned{bytes[0]});
        return 0;
    }
    return 1;
}

std::int32_t get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length) {
    pad_device::handle &h = handle_of(device);
    {
        const std::lock_guard guard(h.lock);
        h.fetched.emplace_back(buffer[0], length);
    }
    if (!h.pad->get_feature(buffer, length)) {
        kelvane_set_last_error("The pad did not answer feature report %u.\n", unsigned{buffer[0]});
        return 0;
    }
    return 1;
}

}  // namespace

const kelvane_transport pad_transport = {start,       stop,       open_device,  close_device,
                                         enumerate,   read_input, write_output, set_feature,
                                         get_feature, name};

pad_device::pad_device(std::shared_ptr<sim::pad> pad)
    : pad_(std::move(pad)), handle_(std::make_unique<handle>(pad_)), device_(new kelvane_device) {
    device_->path = "padtest:0";
    device_->vendor_id = pad_->identity().vendor_id;
    device_->product_id = pad_->identity().product_id;
    device_->transport = &pad_transport;
    device_->handle = handle_.get();
}

pad_device::~pad_device() {
    if (device_ == nullptr) {
        return;
    }
    kelvane_stop_read_loop(device_);
    if (device_->is_open != 0) {
        close_device(device_);
    }
    kelvane_free_devices(device_);
}

bool pad_device::open() {
    return pad_transport.open_device(device_) == 1;
}

std::vector<pad_device::fetch> pad_device::fetched() const {
    const std::lock_guard guard(handle_->lock);
    return handle_->fetched;
}

void pad_device::clear_fetched() {
    const std::lock_guard guard(handle_->lock);
    handle_->fetched.clear();
}

kelvane_device *pad_device::release() {
    kelvane_device *device = device_;
    device_ = nullptr;
    return device;
}

void add_listener(kelvane_device *device, input_listener listener) {
    const std::lock_guard guard(device->listeners_lock);
    kelvane_list_add(device->listeners, reinterpret_cast<void *>(listener));
}

void remove_listener(kelvane_device *device, input_listener listener) {
    const std::lock_guard guard(device->listeners_lock);
    kelvane_list_remove(device->listeners,
                        kelvane_list_find(device->listeners, reinterpret_cast<void *>(listener)));
}

bool read_loop_running(kelvane_device *device) {
    const std::lock_guard guard(device->read_thread_lock);
    return device->read_thread;
}

}  // namespace test
