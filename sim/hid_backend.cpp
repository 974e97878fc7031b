#include "sim/hid_backend.h"

#include <algorithm>
#include <cerrno>

#include "platform/system_error.h"

namespace sim {
namespace {

class sim_interface_set final : public platform::hid::interface_set {
  public:
    std::vector<hid_interface> interfaces;  // a snapshot, as the system's set is
};

class sim_handle final : public platform::hid::device_handle {
  public:
    explicit sim_handle(hid_interface i) : interface(std::move(i)) {}
    hid_interface interface;
};

const std::vector<hid_interface> &listed(platform::hid::interface_set *set) {
    return static_cast<sim_interface_set *>(set)->interfaces;
}

const hid_interface &opened(platform::hid::device_handle *handle) {
    return static_cast<sim_handle *>(handle)->interface;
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
    const std::lock_guard guard(lock_);
    interfaces_.push_back(std::move(interface));
}

void hid_backend::remove(const std::string &path) {
    const std::lock_guard guard(lock_);
    std::erase_if(interfaces_, [&](const hid_interface &i) { return i.path == path; });
}

void hid_backend::fail_listing(int error_code) {
    const std::lock_guard guard(lock_);
    listing_error_ = error_code;
}

void hid_backend::fail_first_take(int error_code) {
    const std::lock_guard guard(lock_);
    first_take_error_ = error_code;
}

int hid_backend::open_handles() const {
    const std::lock_guard guard(lock_);
    return open_handles_;
}

interface_set *hid_backend::open_interface_set() {
    const std::lock_guard guard(lock_);
    if (listing_error_ != 0) {
        platform::set_last_error_code(listing_error_);
        return nullptr;
    }
    auto *set = new sim_interface_set;
    set->interfaces = interfaces_;
    return set;
}

platform::hid::take_result hid_backend::take_interface(interface_set *set, unsigned index) {
    {
        const std::lock_guard guard(lock_);
        if (index == 0 && first_take_error_ != 0) {
            platform::set_last_error_code(first_take_error_);
            return platform::hid::take_result::failed;
        }
    }
    return index < listed(set).size() ? platform::hid::take_result::taken
                                      : platform::hid::take_result::no_more_items;
}

bool hid_backend::interface_path(interface_set *set, unsigned index, std::string &path) {
    const std::vector<hid_interface> &interfaces = listed(set);
    if (index >= interfaces.size() || interfaces[index].path_unavailable) {
        platform::set_last_error_code(ENODEV);
        return false;
    }
    path = interfaces[index].path;
    return true;
}

void hid_backend::close_interface_set(interface_set *set) {
    delete set;
}

device_handle *hid_backend::open(const std::string &path) {
    const std::lock_guard guard(lock_);
    const auto found = std::find_if(interfaces_.begin(), interfaces_.end(),
                                    [&](const hid_interface &i) { return i.path == path; });
    if (found == interfaces_.end()) {
        platform::set_last_error_code(ENOENT);
        return nullptr;
    }
    if (found->fails_open) {
        platform::set_last_error_code(EACCES);
        return nullptr;
    }
    ++open_handles_;
    return new sim_handle(*found);
}

void hid_backend::close(device_handle *handle) {
    if (handle == nullptr) {
        return;
    }
    {
        const std::lock_guard guard(lock_);
        --open_handles_;
    }
    delete handle;
}

bool hid_backend::get_attributes(device_handle *handle, platform::hid::attributes &out) {
    if (opened(handle).no_attributes) {
        platform::set_last_error_code(EIO);
        return false;
    }
    out.vendor_id = opened(handle).vendor_id;
    out.product_id = opened(handle).product_id;
    return true;
}

bool hid_backend::get_manufacturer_string(device_handle *handle, std::u16string &out) {
    if (!opened(handle).manufacturer) {
        platform::set_last_error_code(EIO);
        return false;
    }
    out = *opened(handle).manufacturer;
    return true;
}

bool hid_backend::get_product_string(device_handle *handle, std::u16string &out) {
    if (!opened(handle).product) {
        platform::set_last_error_code(EIO);
        return false;
    }
    out = *opened(handle).product;
    return true;
}

bool hid_backend::get_report_lengths(device_handle *, std::uint32_t &, std::uint32_t &) {
    platform::set_last_error_code(ENOSYS);
    return false;
}

bool hid_backend::set_feature(device_handle *, const std::uint8_t *, std::size_t) {
    platform::set_last_error_code(ENOSYS);
    return false;
}

bool hid_backend::get_feature(device_handle *, std::uint8_t *, std::size_t) {
    platform::set_last_error_code(ENOSYS);
    return false;
}

platform::hid::read_result hid_backend::read(device_handle *, std::uint8_t *, std::size_t,
                                             std::size_t &, platform::event *) {
    platform::set_last_error_code(ENOSYS);
    return platform::hid::read_result::failed;
}

bool hid_backend::write(device_handle *, const std::uint8_t *, std::size_t) {
    platform::set_last_error_code(ENOSYS);
    return false;
}

}  // namespace sim
