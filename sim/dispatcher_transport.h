#pragma once

// A transport whose device operations are the remote ones over a dispatcher that its user runs:
// a channel transport without its channel and monitor, for tests and benchmarks.

#include "device/device.h"
#include "remote/dispatcher.h"

namespace sim {

class dispatcher_transport final : public kelvane_transport {
  public:
    explicit dispatcher_transport(const char *name = "MSRDP") : name_(name) {}

    // The dispatcher the operations go through from now on (none: every operation fails).
    void bind(remote_dispatcher *dispatcher) { dispatcher_ = dispatcher; }

    bool start() override { return true; }
    bool stop() override { return true; }
    bool open_device(kelvane_device *device) override;
    bool close_device(kelvane_device *device) override;
    bool enumerate(device_chain &chain) override;
    bool read_input(kelvane_device *device) override;
    bool write_output(kelvane_device *device, const std::uint8_t *bytes,
                      std::uint32_t length) override;
    bool set_feature(kelvane_device *device, const std::uint8_t *bytes,
                     std::uint32_t length) override;
    bool get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length) override;
    const char *name() const override { return name_; }
    // As a channel transport's: a run's transfers go out as they are posted.
    void with_transfers(kelvane_device *device, transfers_body body) override;
    bool open_device_then(kelvane_device *device, after_open &then) override;

  private:
    const char *name_;
    remote_dispatcher *dispatcher_ = nullptr;
};

}  // namespace sim
