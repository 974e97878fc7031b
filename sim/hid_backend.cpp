#include "sim/hid_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/event.h"
#include "platform/system_error.h"
#include "sim/device_input.h"
#include "sim/notices_backend.h"

namespace sim {
namespace {

class sim_interface_set final : public platform::hid::interface_set {
  public:
    std::vector<hid_interface> interfaces;  // a snapshot, as the system's set is
};

const std::vector<hid_interface> &listed(platform::hid::interface_set &set) {
    return static_cast<sim_interface_set &>(set).interfaces;
}

}  // namespace

// An open interface; closing it is destroying it, as with the system's handles.
class hid_backend::sim_handle final : public platform::hid::device_handle {
  public:
    sim_handle(hid_backend &backend, hid_interface i)
        : backend_(backend), interface(std::move(i)) {}
    ~sim_handle() override { backend_.handle_closed(); }
    sim_handle(const sim_handle &) = delete;
    sim_handle &operator=(const sim_handle &) = delete;

  private:
    hid_backend &backend_;

  public:
    hid_interface interface;
    // Set once a read has seen the pad go away; every later read fails.
    std::atomic<bool> gone{false};
};

namespace {

hid_backend::sim_handle &handle_of(platform::hid::device_handle &handle) {
    return static_cast<hid_backend::sim_handle &>(handle);
}

const hid_interface &opened(platform::hid::device_handle &handle) {
    return handle_of(handle).interface;
}

// The pad behind a handle for one transfer, or none with the error code set: no pad (another kind
// of device) answers nothing, an unplugged pad is gone.
sim::pad *pad_for_transfer(platform::hid::device_handle &handle) {
    sim::pad *pad = opened(handle).pad.get();
    if (pad == nullptr) {
        platform::set_last_error(platform::failure::io_error);
        return nullptr;
    }
    if (pad->unplugged() || handle_of(handle).gone) {
        platform::set_last_error(platform::failure::device_gone);
        return nullptr;
    }
    return pad;
}

// A report the firmware leaves unanswered stalls the transfer, as a USB device does.
bool transferred(bool answered) {
    if (!answered) {
        platform::set_last_error(platform::failure::stalled);
    }
    return answered;
}

}  // namespace

using platform::hid::device_handle;
using platform::hid::interface_set;

hid_interface pad_interface(std::string path, std::shared_ptr<sim::pad> pad) {
    hid_interface interface;
    interface.path = std::move(path);
    interface.vendor_id = pad->identity().vendor_id;
    interface.product_id = pad->identity().product_id;
    interface.manufacturer = pad->identity().manufacturer;
    interface.product = pad->identity().product;
    interface.pad = std::move(pad);
    return interface;
}

void hid_backend::add(hid_interface interface) {
    notices_backend *notices = nullptr;
    const std::string path = interface.path;
    {
        const std::lock_guard guard(lock_);
        interfaces_.push_back(std::move(interface));
        notices = notices_;
    }
    if (notices != nullptr) {
        notices->arrive(path);
    }
}

void hid_backend::remove(const std::string &path) {
    std::vector<std::shared_ptr<sim::pad>> unplugged;
    notices_backend *notices = nullptr;
    {
        const std::lock_guard guard(lock_);
        for (const hid_interface &i : interfaces_) {
            if (i.path == path && i.pad) {
                unplugged.push_back(i.pad);
            }
        }
        std::erase_if(interfaces_, [&](const hid_interface &i) { return i.path == path; });
        notices = notices_;
    }
    for (const auto &pad : unplugged) {
        pad->unplug();
    }
    if (notices != nullptr) {
        notices->remove(path);
    }
}

void hid_backend::attach_notices(notices_backend *notices) {
    const std::lock_guard guard(lock_);
    notices_ = notices;
}

std::vector<hid_call> hid_backend::calls() const {
    const std::lock_guard guard(lock_);
    return calls_;
}

void hid_backend::record_calls(bool on) {
    const std::lock_guard guard(lock_);
    recording_ = on;
}

void hid_backend::clear_calls() {
    const std::lock_guard guard(lock_);
    calls_.clear();
}

bool hid_backend::wait_reading(int count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return reads_changed_.wait_for(guard, limit, [&] { return reads_waiting_ >= count; });
}

void hid_backend::record(hid_call::kind what, std::uint8_t report_id, const std::string &path) {
    const std::lock_guard guard(lock_);
    if (recording_) {
        calls_.push_back({what, report_id, path});
    }
}

void hid_backend::reading(int change) {
    {
        const std::lock_guard guard(lock_);
        reads_waiting_ += change;
    }
    reads_changed_.notify_all();
}

void hid_backend::fail_listing(platform::failure kind) {
    const std::lock_guard guard(lock_);
    listing_error_ = kind;
}

void hid_backend::fail_first_take(platform::failure kind) {
    const std::lock_guard guard(lock_);
    first_take_error_ = kind;
}

int hid_backend::open_handles() const {
    const std::lock_guard guard(lock_);
    return open_handles_;
}

void hid_backend::handle_closed() {
    const std::lock_guard guard(lock_);
    --open_handles_;
}

std::unique_ptr<interface_set> hid_backend::open_interface_set() {
    const std::lock_guard guard(lock_);
    if (listing_error_) {
        platform::set_last_error(*listing_error_);
        return nullptr;
    }
    auto set = std::make_unique<sim_interface_set>();
    set->interfaces = interfaces_;
    return set;
}

platform::hid::take_result hid_backend::take_interface(interface_set &set, unsigned index) {
    {
        const std::lock_guard guard(lock_);
        if (index == 0 && first_take_error_) {
            platform::set_last_error(*first_take_error_);
            return platform::hid::take_result::failed;
        }
    }
    return index < listed(set).size() ? platform::hid::take_result::taken
                                      : platform::hid::take_result::no_more_items;
}

std::optional<std::string> hid_backend::interface_path(interface_set &set, unsigned index) {
    const std::vector<hid_interface> &interfaces = listed(set);
    if (index >= interfaces.size() || interfaces[index].path_unavailable) {
        platform::set_last_error(platform::failure::device_gone);
        return std::nullopt;
    }
    return interfaces[index].path;
}

std::unique_ptr<device_handle> hid_backend::open(const std::string &path) {
    const std::lock_guard guard(lock_);
    const auto found = std::find_if(interfaces_.begin(), interfaces_.end(),
                                    [&](const hid_interface &i) { return i.path == path; });
    if (found == interfaces_.end()) {
        platform::set_last_error(platform::failure::not_found);
        return nullptr;
    }
    if (found->fails_open) {
        platform::set_last_error(platform::failure::access_denied);
        return nullptr;
    }
    auto handle = std::make_unique<sim_handle>(*this, *found);
    ++open_handles_;
    return handle;
}

std::optional<platform::hid::attributes> hid_backend::get_attributes(device_handle &handle) {
    if (opened(handle).no_attributes) {
        platform::set_last_error(platform::failure::io_error);
        return std::nullopt;
    }
    return platform::hid::attributes{.vendor_id = opened(handle).vendor_id,
                                     .product_id = opened(handle).product_id};
}

std::optional<std::u16string> hid_backend::get_manufacturer_string(device_handle &handle) {
    if (!opened(handle).manufacturer) {
        platform::set_last_error(platform::failure::io_error);
    }
    return opened(handle).manufacturer;
}

std::optional<std::u16string> hid_backend::get_product_string(device_handle &handle) {
    if (!opened(handle).product) {
        platform::set_last_error(platform::failure::io_error);
    }
    return opened(handle).product;
}

std::optional<platform::hid::report_lengths> hid_backend::get_report_lengths(
    device_handle &handle) {
    record(hid_call::kind::report_lengths, 0, opened(handle).path);
    if (opened(handle).no_report_lengths || opened(handle).pad == nullptr) {
        platform::set_last_error(platform::failure::io_error);
        return std::nullopt;
    }
    return platform::hid::report_lengths{.input = opened(handle).pad->input_report_length(),
                                         .output = opened(handle).pad->output_report_length()};
}

bool hid_backend::set_feature(device_handle &handle, const std::uint8_t *bytes,
                              std::size_t length) {
    record(hid_call::kind::set_feature, length > 0 ? bytes[0] : 0, opened(handle).path);
    sim::pad *pad = pad_for_transfer(handle);
    return pad != nullptr && transferred(pad->set_feature(bytes, length));
}

bool hid_backend::get_feature(device_handle &handle, std::uint8_t *bytes, std::size_t length) {
    record(hid_call::kind::get_feature, length > 0 ? bytes[0] : 0, opened(handle).path);
    sim::pad *pad = pad_for_transfer(handle);
    return pad != nullptr && transferred(pad->get_feature(bytes, length));
}

platform::hid::read_result hid_backend::read(device_handle &handle, std::uint8_t *buffer,
                                             std::size_t capacity, std::size_t &count,
                                             platform::event *close_event) {
    count = 0;
    record(hid_call::kind::read, 0, opened(handle).path);
    sim::pad *pad = opened(handle).pad.get();
    if (pad == nullptr) {
        platform::set_last_error(platform::failure::io_error);
        return platform::hid::read_result::failed;
    }
    return read_device_input(*pad, close_event, nullptr, buffer, capacity, count,
                             handle_of(handle).gone, [this](int change) { reading(change); });
}

bool hid_backend::write(device_handle &handle, const std::uint8_t *bytes, std::size_t length) {
    record(hid_call::kind::write, length > 0 ? bytes[0] : 0, opened(handle).path);
    sim::pad *pad = pad_for_transfer(handle);
    return pad != nullptr && transferred(pad->write_output(bytes, length));
}

}  // namespace sim
