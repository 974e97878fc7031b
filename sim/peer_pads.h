#pragma once

// The pads a simulated peer serves, as the HID stack through which the peer's core opens and
// drives them: each pad's device under its path, listed as given (in the order of adding, with
// the ids and strings given, whatever their vendor), the reads that wait for input counted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer/peer_core.h"
#include "platform/event.h"
#include "platform/hid.h"
#include "sim/pad.h"

namespace sim {

// What the peer drives under one path: a pad's firmware, or a fake.
class peer_device {
  public:
    virtual ~peer_device() = default;
    // Fills the buffer for the report id in byte 0; false when the report is unanswered.
    virtual bool get_feature(std::uint8_t *bytes, std::size_t length) = 0;
    virtual bool set_feature(const std::uint8_t *bytes, std::size_t length) = 0;
    virtual bool write_output(const std::uint8_t *bytes, std::size_t length) = 0;
    // A manual-reset event set while input waits or the device is unplugged.
    virtual platform::event *input_ready() = 0;
    virtual std::optional<std::vector<std::uint8_t>> next_input() = 0;
    virtual bool unplugged() const = 0;
};

// The firmware of a simulated pad as a peer device.
std::shared_ptr<peer_device> pad_device(std::shared_ptr<sim::pad> pad);

// A small device for tests and benchmarks: feature reports it was given (keyed by their first
// byte), the reports it was set, queued input; it takes every output report.
class memory_device final : public peer_device {
  public:
    memory_device();
    ~memory_device() override;
    memory_device(const memory_device &) = delete;
    memory_device &operator=(const memory_device &) = delete;

    void put_report(std::vector<std::uint8_t> report);
    void send_input(std::vector<std::uint8_t> report);
    void unplug();
    std::vector<std::vector<std::uint8_t>> reports_set() const;

    bool get_feature(std::uint8_t *bytes, std::size_t length) override;
    bool set_feature(const std::uint8_t *bytes, std::size_t length) override;
    bool write_output(const std::uint8_t *bytes, std::size_t length) override;
    platform::event *input_ready() override { return input_ready_.get(); }
    std::optional<std::vector<std::uint8_t>> next_input() override;
    bool unplugged() const override;

  private:
    mutable std::mutex lock_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> reports_;
    std::vector<std::vector<std::uint8_t>> set_;
    std::deque<std::vector<std::uint8_t>> input_;
    bool unplugged_ = false;
    platform::event_ptr input_ready_;
};

// One pad as the peer lists it.
struct peer_pad {
    std::string path;
    std::uint16_t product_id = 512;
    std::uint16_t vendor_id = 31294;
    std::string product_name = "Kelvane Tavelio 240";
    std::string manufacturer = "Vantoro";
    std::shared_ptr<peer_device> device;
};

// The peer's entry for a simulated pad under the path, with its identity's ids and strings.
peer_pad simulated_pad_entry(const std::string &path, std::shared_ptr<sim::pad> pad);

class peer_pads final : public platform::hid::backend {
  public:
    void add(peer_pad pad);
    // Takes the pad off the list, as when it is unplugged: a read waiting on it ends with
    // nothing, and every later transfer on a handle of it fails.
    void remove(const std::string &path);

    // The listing rule of the peer's core: the pads as given.
    bool list(std::vector<::peer::listed_pad> &pads) const;

    // Reads waiting for input now, and waiting (with a limit) until at least count do.
    std::size_t reads_waiting() const;
    bool wait_reads_waiting(std::size_t count, std::chrono::milliseconds limit) const;

    std::unique_ptr<platform::hid::interface_set> open_interface_set() override;
    platform::hid::take_result take_interface(platform::hid::interface_set &set,
                                              unsigned index) override;
    std::optional<std::string> interface_path(platform::hid::interface_set &set,
                                              unsigned index) override;
    std::unique_ptr<platform::hid::device_handle> open(const std::string &path) override;
    std::optional<platform::hid::attributes> get_attributes(
        platform::hid::device_handle &handle) override;
    std::optional<std::u16string> get_manufacturer_string(
        platform::hid::device_handle &handle) override;
    std::optional<std::u16string> get_product_string(platform::hid::device_handle &handle) override;
    std::optional<platform::hid::report_lengths> get_report_lengths(
        platform::hid::device_handle &handle) override;
    bool set_feature(platform::hid::device_handle &handle, const std::uint8_t *bytes,
                     std::size_t length) override;
    bool get_feature(platform::hid::device_handle &handle, std::uint8_t *bytes,
                     std::size_t length) override;
    platform::hid::read_result read(platform::hid::device_handle &handle, std::uint8_t *buffer,
                                    std::size_t capacity, std::size_t &count,
                                    platform::event *close_event) override;
    bool write(platform::hid::device_handle &handle, const std::uint8_t *bytes,
               std::size_t length) override;

  private:
    struct entry;
    class handle;

    static handle &handle_of(platform::hid::device_handle &h);
    void waiting(int change);

    mutable std::mutex lock_;  // pads_ and reads_waiting_
    mutable std::condition_variable reads_changed_;
    std::vector<std::shared_ptr<entry>> pads_;
    std::size_t reads_waiting_ = 0;
};

}  // namespace sim
