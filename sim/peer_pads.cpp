#include "sim/peer_pads.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/system_error.h"
#include "sim/device_input.h"

namespace sim {

namespace {

class pad_adapter final : public peer_device {
  public:
    explicit pad_adapter(std::shared_ptr<sim::pad> pad) : pad_(std::move(pad)) {}
    bool get_feature(std::uint8_t *bytes, std::size_t length) override {
        return pad_->get_feature(bytes, length);
    }
    bool set_feature(const std::uint8_t *bytes, std::size_t length) override {
        return pad_->set_feature(bytes, length);
    }
    bool write_output(const std::uint8_t *bytes, std::size_t length) override {
        return pad_->write_output(bytes, length);
    }
    platform::event *input_ready() override { return pad_->input_ready(); }
    std::optional<std::vector<std::uint8_t>> next_input() override { return pad_->next_input(); }
    bool unplugged() const override { return pad_->unplugged(); }

  private:
    std::shared_ptr<sim::pad> pad_;
};

std::string narrow(const std::u16string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::u16string widen(const std::string &text) {
    return std::u16string(text.begin(), text.end());
}

class path_set final : public platform::hid::interface_set {
  public:
    std::vector<std::string> paths;  // a snapshot, as the system's set is
};

// A report the device leaves unanswered stalls the transfer, as a USB device does.
bool transferred(bool answered) {
    if (!answered) {
        platform::set_last_error(platform::failure::stalled);
    }
    return answered;
}

}  // namespace

std::shared_ptr<peer_device> pad_device(std::shared_ptr<sim::pad> pad) {
    return std::make_shared<pad_adapter>(std::move(pad));
}

peer_pad simulated_pad_entry(const std::string &path, std::shared_ptr<sim::pad> pad) {
    peer_pad entry;
    entry.path = path;
    entry.product_id = pad->identity().product_id;
    entry.vendor_id = pad->identity().vendor_id;
    entry.product_name = narrow(pad->identity().product);
    entry.manufacturer = narrow(pad->identity().manufacturer);
    entry.device = pad_device(std::move(pad));
    return entry;
}

memory_device::memory_device() : input_ready_(platform::event_create(true)) {}
memory_device::~memory_device() = default;

void memory_device::put_report(std::vector<std::uint8_t> report) {
    if (report.empty()) {
        return;
    }
    const std::lock_guard guard(lock_);
    const std::uint8_t id = report[0];
    reports_[id] = std::move(report);
}

void memory_device::send_input(std::vector<std::uint8_t> report) {
    const std::lock_guard guard(lock_);
    input_.push_back(std::move(report));
    platform::event_set(input_ready_.get());
}

void memory_device::unplug() {
    const std::lock_guard guard(lock_);
    unplugged_ = true;
    platform::event_set(input_ready_.get());
}

std::vector<std::vector<std::uint8_t>> memory_device::reports_set() const {
    const std::lock_guard guard(lock_);
    return set_;
}

bool memory_device::get_feature(std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(lock_);
    if (length == 0 || unplugged_) {
        return false;
    }
    const auto found = reports_.find(bytes[0]);
    if (found == reports_.end()) {
        return false;
    }
    std::memset(bytes, 0, length);
    std::memcpy(bytes, found->second.data(), std::min(length, found->second.size()));
    return true;
}

bool memory_device::set_feature(const std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(lock_);
    if (unplugged_) {
        return false;
    }
    set_.emplace_back(bytes, bytes + length);
    return true;
}

bool memory_device::write_output(const std::uint8_t *, std::size_t) {
    return !unplugged();
}

std::optional<std::vector<std::uint8_t>> memory_device::next_input() {
    const std::lock_guard guard(lock_);
    if (input_.empty()) {
        return std::nullopt;
    }
    auto report = std::move(input_.front());
    input_.pop_front();
    if (input_.empty() && !unplugged_) {
        platform::event_reset(input_ready_.get());
    }
    return report;
}

bool memory_device::unplugged() const {
    const std::lock_guard guard(lock_);
    return unplugged_;
}

// A listed pad, and whether it has been taken away: a flag for the transfers, an event for a
// read that waits.
struct peer_pads::entry {
    peer_pad pad;
    std::atomic<bool> gone{false};
    platform::event_ptr taken_away = platform::event_create(true);
};

// An open pad; closing it is destroying it, as with the system's handles.
class peer_pads::handle final : public platform::hid::device_handle {
  public:
    explicit handle(std::shared_ptr<entry> e) : pad(std::move(e)) {}

    // The device for one transfer, or none with the error code set once the pad has gone.
    peer_device *device() {
        if (gone || pad->gone || pad->pad.device->unplugged()) {
            platform::set_last_error(platform::failure::device_gone);
            return nullptr;
        }
        return pad->pad.device.get();
    }

    const std::shared_ptr<entry> pad;
    std::atomic<bool> gone{false};  // a read has seen the pad go; every later read fails
};

peer_pads::handle &peer_pads::handle_of(platform::hid::device_handle &h) {
    return static_cast<handle &>(h);
}

void peer_pads::add(peer_pad pad) {
    auto e = std::make_shared<entry>();
    e->pad = std::move(pad);
    const std::lock_guard guard(lock_);
    pads_.push_back(std::move(e));
}

void peer_pads::remove(const std::string &path) {
    const std::lock_guard guard(lock_);
    std::erase_if(pads_, [&](const std::shared_ptr<entry> &e) {
        if (e->pad.path != path) {
            return false;
        }
        e->gone = true;
        platform::event_set(e->taken_away.get());
        return true;
    });
}

bool peer_pads::list(std::vector<::peer::listed_pad> &pads) const {
    const std::lock_guard guard(lock_);
    pads.clear();
    pads.reserve(pads_.size());
    for (const std::shared_ptr<entry> &e : pads_) {
        const peer_pad &p = e->pad;
        pads.push_back({p.path, p.product_id, p.vendor_id, p.product_name, p.manufacturer});
    }
    return true;
}

std::size_t peer_pads::reads_waiting() const {
    const std::lock_guard guard(lock_);
    return reads_waiting_;
}

bool peer_pads::wait_reads_waiting(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return reads_changed_.wait_for(guard, limit, [&] { return reads_waiting_ >= count; });
}

void peer_pads::waiting(int change) {
    {
        const std::lock_guard guard(lock_);
        reads_waiting_ = change > 0 ? reads_waiting_ + 1 : reads_waiting_ - 1;
    }
    reads_changed_.notify_all();
}

std::unique_ptr<platform::hid::interface_set> peer_pads::open_interface_set() {
    auto set = std::make_unique<path_set>();
    const std::lock_guard guard(lock_);
    for (const std::shared_ptr<entry> &e : pads_) {
        set->paths.push_back(e->pad.path);
    }
    return set;
}

platform::hid::take_result peer_pads::take_interface(platform::hid::interface_set &set,
                                                     unsigned index) {
    return index < static_cast<path_set &>(set).paths.size()
               ? platform::hid::take_result::taken
               : platform::hid::take_result::no_more_items;
}

std::optional<std::string> peer_pads::interface_path(platform::hid::interface_set &set,
                                                     unsigned index) {
    const std::vector<std::string> &paths = static_cast<path_set &>(set).paths;
    if (index >= paths.size()) {
        platform::set_last_error(platform::failure::device_gone);
        return std::nullopt;
    }
    return paths[index];
}

std::unique_ptr<platform::hid::device_handle> peer_pads::open(const std::string &path) {
    const std::lock_guard guard(lock_);
    for (const std::shared_ptr<entry> &e : pads_) {
        if (e->pad.path == path) {
            return std::make_unique<handle>(e);
        }
    }
    platform::set_last_error(platform::failure::not_found);
    return nullptr;
}

std::optional<platform::hid::attributes> peer_pads::get_attributes(
    platform::hid::device_handle &h) {
    const peer_pad &p = handle_of(h).pad->pad;
    return platform::hid::attributes{.vendor_id = p.vendor_id, .product_id = p.product_id};
}

std::optional<std::u16string> peer_pads::get_manufacturer_string(platform::hid::device_handle &h) {
    return widen(handle_of(h).pad->pad.manufacturer);
}

std::optional<std::u16string> peer_pads::get_product_string(platform::hid::device_handle &h) {
    return widen(handle_of(h).pad->pad.product_name);
}

std::optional<platform::hid::report_lengths> peer_pads::get_report_lengths(
    platform::hid::device_handle &) {
    platform::set_last_error(platform::failure::io_error);  // the peer's core never asks
    return std::nullopt;
}

bool peer_pads::set_feature(platform::hid::device_handle &h, const std::uint8_t *bytes,
                            std::size_t length) {
    peer_device *device = handle_of(h).device();
    return device != nullptr && transferred(device->set_feature(bytes, length));
}

bool peer_pads::get_feature(platform::hid::device_handle &h, std::uint8_t *bytes,
                            std::size_t length) {
    peer_device *device = handle_of(h).device();
    return device != nullptr && transferred(device->get_feature(bytes, length));
}

bool peer_pads::write(platform::hid::device_handle &h, const std::uint8_t *bytes,
                      std::size_t length) {
    peer_device *device = handle_of(h).device();
    return device != nullptr && transferred(device->write_output(bytes, length));
}

platform::hid::read_result peer_pads::read(platform::hid::device_handle &h, std::uint8_t *buffer,
                                           std::size_t capacity, std::size_t &count,
                                           platform::event *close_event) {
    handle &opened = handle_of(h);
    return read_device_input(*opened.pad->pad.device, close_event, opened.pad->taken_away.get(),
                             buffer, capacity, count, opened.gone,
                             [this](int change) { waiting(change); });
}

}  // namespace sim
