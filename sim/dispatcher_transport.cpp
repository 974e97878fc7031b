#include "sim/dispatcher_transport.h"

#include "device/last_error.h"
#include "remote/remote_device.h"
#include "remote/remote_transfers.h"

namespace sim {
namespace {

bool unbound() {
    kelvane_set_last_error("The transport has no dispatcher.\n");
    return false;
}

}  // namespace

bool dispatcher_transport::open_device(kelvane_device *device) {
    return dispatcher_ != nullptr ? remote_open_device(*dispatcher_, device) : unbound();
}

bool dispatcher_transport::open_device_then(kelvane_device *device, after_open &then) {
    return dispatcher_ != nullptr ? remote_open_device(*dispatcher_, device, &then) : unbound();
}

void dispatcher_transport::with_transfers(kelvane_device *device, transfers_body body) {
    if (dispatcher_ == nullptr) {
        kelvane_transport::with_transfers(device, body);
        return;
    }
    remote_transfers run(*dispatcher_, device);
    body(run);
}

bool dispatcher_transport::close_device(kelvane_device *device) {
    return dispatcher_ != nullptr ? remote_close_device(*dispatcher_, device) : unbound();
}

bool dispatcher_transport::enumerate(device_chain &chain) {
    return dispatcher_ != nullptr ? remote_enumerate(*dispatcher_, this, chain) : unbound();
}

bool dispatcher_transport::read_input(kelvane_device *device) {
    return dispatcher_ != nullptr ? remote_read_input(*dispatcher_, device) : unbound();
}

bool dispatcher_transport::write_output(kelvane_device *device, const std::uint8_t *bytes,
                                        std::uint32_t length) {
    return remote_write_output(device, bytes, length);
}

bool dispatcher_transport::set_feature(kelvane_device *device, const std::uint8_t *bytes,
                                       std::uint32_t length) {
    return dispatcher_ != nullptr ? remote_set_feature(*dispatcher_, device, bytes, length)
                                  : unbound();
}

bool dispatcher_transport::get_feature(kelvane_device *device, std::uint8_t *buffer,
                                       std::uint32_t length) {
    return dispatcher_ != nullptr ? remote_get_feature(*dispatcher_, device, buffer, length)
                                  : unbound();
}

}  // namespace sim
