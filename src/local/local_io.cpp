// Opening, closing, reading and feature reports of local pads.

#include "device/last_error.h"
#include "local/local_transport.h"

std::int32_t kelvane_open_device(kelvane_device *) {
    kelvane_set_last_error("Opening local pads is not available yet.\n");
    return 0;
}

std::int32_t local_close_device(kelvane_device *) {
    return 0;
}
std::int32_t local_read_input(kelvane_device *) {
    return 0;
}
std::int32_t local_write_output(kelvane_device *, const std::uint8_t *, std::uint32_t) {
    return 0;
}
std::int32_t local_set_feature(kelvane_device *, const std::uint8_t *, std::uint32_t) {
    return 0;
}
std::int32_t local_get_feature(kelvane_device *, std::uint8_t *, std::uint32_t) {
    return 0;
}
