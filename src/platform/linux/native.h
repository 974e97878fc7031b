#pragma once

// The Linux backends, one file each.

#include "platform/backends.h"

namespace platform::linux_backend {

hid::backend &hidraw();
device_notices::backend &udev_notices();
channel::rdp_backend &xrdp_channel();
channel::citrix_backend &wfapi_library();
// The longest wait of one read of the WFAPI library (10 000 ms unless set; tests shorten it).
void set_wfapi_read_slice_ms(std::uint32_t milliseconds);
image::decoder &bmp_decoder();
clock_source &system_clock();

}  // namespace platform::linux_backend
