#pragma once

// A simulated pad that the kernel sees as a real HID device: made through /dev/uhid, its feature
// reports answered and its output reports taken by the simulated firmware on a thread of its own,
// and the firmware's input reports (strokes, taps) passed on to the kernel. The kernel then gives
// it a hidraw node and sends uevents for it like for a pad on USB. A Windows program under Wine
// makes one the same way (sim/uhid_device.h); Wine's HID stack then lists it like a pad on USB.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "sim/pad.h"
#include "sim/uhid_device.h"

namespace sim {

struct uhid_pad_options {
    // The HID name, which the kernel gives as the product string (a uhid device has no USB
    // parent, so there is no manufacturer string).
    std::string name = "Kelvane virtual pad";
    // The HID uniq string, by which the pad is found among others (Linux: hidraw_node; Wine puts
    // it into the device's path, as its serial number); empty: a tag unique to this process and
    // pad.
    std::string uniq;
    // Called on the serving thread with each feature and output report that the firmware was
    // sent, once the firmware has taken or refused it (a feature report before the kernel is
    // answered).
    std::function<void(const sent_report &report)> on_received;
};

// The report descriptor of a pad with the default description: one vendor-defined collection
// with input reports 1, 2, 3, 12 and 254, output report 5 and the pad's feature reports.
std::vector<std::uint8_t> uhid_pad_report_descriptor();

class uhid_pad {
  public:
    // Plugs the pad in; created() tells whether the kernel took it (errno, or on Windows the last
    // error code, says why not).
    explicit uhid_pad(std::shared_ptr<pad> firmware, uhid_pad_options options = {});
    ~uhid_pad();
    uhid_pad(const uhid_pad &) = delete;
    uhid_pad &operator=(const uhid_pad &) = delete;

    bool created() const { return created_; }
    const std::string &uniq() const { return options_.uniq; }

    // An input report straight to the kernel, past the firmware's queue.
    bool send_input(const std::vector<std::uint8_t> &report);
    // Unplugs the pad (also done when the firmware is unplugged, and on destruction).
    void destroy();

  private:
    bool send(const uhid::event &event);
    void serve();
    void answer(const uhid::event &event);
    void pass_inputs();

    std::shared_ptr<pad> firmware_;
    uhid_pad_options options_;
    std::unique_ptr<uhid_device> device_;
    std::mutex destroy_lock_;
    std::atomic<bool> created_ = false;  // cleared once, under destroy_lock_
    platform::event_ptr stop_;
    std::thread thread_;
};

}  // namespace sim
