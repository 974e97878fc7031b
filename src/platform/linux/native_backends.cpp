#include "platform/linux/native.h"

namespace platform {

backends native_backends() {
    return backends{
        .hid = &linux_backend::hidraw(),
        .device_notices = &linux_backend::udev_notices(),
        .rdp_channel = &linux_backend::xrdp_channel(),
        .citrix_library = &linux_backend::dynamic_loader(),
        .image = &linux_backend::bmp_decoder(),
        .random = &linux_backend::c_random(),
        .clock = &linux_backend::system_clock(),
    };
}

}  // namespace platform
