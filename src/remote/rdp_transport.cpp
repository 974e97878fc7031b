#include "remote/rdp_transport.h"

#include "device/last_error.h"

namespace {

std::int32_t rdp_start() {
    return 0;
}
std::int32_t rdp_stop() {
    return 1;
}
std::int32_t no_device(kelvane_device *) {
    kelvane_set_last_error("The MSRDP transport is not connected.\n");
    return 0;
}
std::int32_t no_chain(kelvane_device **) {
    kelvane_set_last_error("The MSRDP transport is not connected.\n");
    return 0;
}
std::int32_t no_write(kelvane_device *, const std::uint8_t *, std::uint32_t) {
    return 1;
}
std::int32_t no_set(kelvane_device *device, const std::uint8_t *, std::uint32_t) {
    return no_device(device);
}
std::int32_t no_get(kelvane_device *device, std::uint8_t *, std::uint32_t) {
    return no_device(device);
}
const char *rdp_name() {
    return "MSRDP";
}

}  // namespace

const kelvane_transport rdp_transport = {
    rdp_start, rdp_stop, no_device, no_device, no_chain,
    no_device, no_write, no_set,    no_get,    rdp_name,
};
