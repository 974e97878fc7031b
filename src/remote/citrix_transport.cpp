#include "remote/citrix_transport.h"

#include "device/last_error.h"

namespace {

std::int32_t citrix_start() {
    return 0;
}
std::int32_t citrix_stop() {
    return 1;
}
std::int32_t no_device(kelvane_device *) {
    kelvane_set_last_error("The CITRIXVC transport is not connected.\n");
    return 0;
}
std::int32_t no_chain(kelvane_device **) {
    kelvane_set_last_error("The CITRIXVC transport is not connected.\n");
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
const char *citrix_name() {
    return "CITRIXVC";
}

}  // namespace

const kelvane_transport citrix_transport = {
    citrix_start, citrix_stop, no_device, no_device, no_chain,
    no_device,    no_write,    no_set,    no_get,    citrix_name,
};
