// Showing a picture on the pad and clearing its display.

#include "host/image_upload.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "device/regions.h"
#include "host/export_guard.h"
#include "host/host_state.h"
#include "platform/backends.h"
#include "platform/byte_order.h"
#include "zeva.h"

namespace {

// Every button region with flag2 cleared, its write posted to the run; the writes' results do
// not matter.
void rewrite_button_regions(kelvane_device *device, feature_transfers &transfers,
                            region_writes &writes) {
    for (unsigned i = 0;; ++i) {
        kelvane_region region{};
        {
            const std::lock_guard lock(device->regions_lock);
            if (device->regions == nullptr || i >= device->display_info.region_count) {
                return;
            }
            if (device->regions[i].type != kelvane_button_region_type) {
                continue;
            }
            device->regions[i].flag2 = 0;
            region = device->regions[i];
        }
        if (writes.full() || transfers.full()) {
            (void)writes.collect(transfers);
        }
        writes.post(transfers, region);
    }
}

}  // namespace

bool kelvane_pack_image(const platform::image::picture &picture, kelvane_image &image) {
    const unsigned width = picture.width();
    const unsigned height = picture.height();
    if (static_cast<std::uint64_t>(width) * height > image_max_pixels) {
        kelvane_set_last_error(
            "Image of %u x %u pixels is larger than the pad's picture of at "
            "most %u pixels.\n",
            width, height, image_max_pixels);
        return false;
    }
    image = kelvane_image{};
    image.width = static_cast<std::uint16_t>(width & 0xFFFF);
    image.height = static_cast<std::uint16_t>(height & 0xFFFF);
    image.byte9 = 1;
    unsigned bit = 0;
    for (unsigned x = 0; x < width; ++x) {
        for (unsigned y = 0; y < height; ++y) {
            std::uint32_t argb = 0;
            if (!picture.pixel(x, y, argb)) {
                continue;
            }
            const unsigned luminance =
                (((argb >> 16) & 0xFF) + ((argb >> 8) & 0xFF) + (argb & 0xFF)) / 3;
            if (luminance < 128) {
                image.bits[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
            }
            ++bit;
        }
    }
    return true;
}

void kelvane_encode_image_report(const kelvane_image &image, std::uint8_t *report) {
    std::memset(report, 0, image_report_length);
    report[0] = image_report_id;
    kelvane_put_be16(report + 1, image.value1);
    kelvane_put_be16(report + 3, image.value3);
    kelvane_put_be16(report + 5, image.width);
    kelvane_put_be16(report + 7, image.height);
    report[9] = image.byte9;
    std::memcpy(report + 10, image.bits, image_bits_size);
}

bool kelvane_write_image(kelvane_device *device, const kelvane_image &image) {
    std::uint8_t report[image_report_length];
    kelvane_encode_image_report(image, report);
    return device->transport->set_feature(device, report, image_report_length);
}

namespace {

// The button regions' writes and the picture go out together, the picture behind them. Made one
// by one, the writes are made before anything else, whatever the decoding comes to.
std::int32_t set_image(kelvane_device *device, const std::uint8_t *bytes, std::int32_t length) {
    if (!kelvane_has_display(device)) {
        return ZEVA_ERROR_NOT_SUPPORTED;
    }
    std::int32_t status = ZEVA_OK;
    device->transport->with_transfers(device, [&](feature_transfers &transfers) {
        region_writes writes(device);
        rewrite_button_regions(device, transfers, writes);
        if (length <= 0) {
            writes.collect_all(transfers);
            status = length < 0 ? ZEVA_ERROR_NO_MEMORY : ZEVA_OK;
            return;
        }
        platform::image::decode_result decoded;
        try {
            decoded = platform::image_decoder().decode(bytes, static_cast<std::size_t>(length));
        } catch (...) {
            writes.collect_all(transfers);
            throw;
        }
        kelvane_image image{};
        const bool packed =
            decoded.decoded != nullptr && kelvane_pack_image(*decoded.decoded, image);
        if (!packed) {
            const kept_last_error kept;  // the decoding's or the packing's text comes last
            writes.collect_all(transfers);
            status = decoded.no_memory ? ZEVA_ERROR_NO_MEMORY : ZEVA_OK;
            return;
        }
        std::array<std::uint8_t, image_report_length> report;
        kelvane_encode_image_report(image, report.data());
        if (transfers.full()) {
            (void)writes.collect(transfers);
        }
        transfers.post_set(report.data(), image_report_length);
        writes.collect_all(transfers);
        (void)transfers.collect();  // the pad's answer to the picture does not matter
    });
    return status;
}

}  // namespace

extern "C" {

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_SetImage(zeva_session *session, const std::uint8_t *bytes,
                                                 std::int32_t length) noexcept {
    if (session == nullptr || (bytes == nullptr && length > 0)) {
        return ZEVA_ERROR_ARGUMENT;
    }
    return guarded_export({ZEVA_ERROR_NO_MEMORY}, may_wait::yes, [&] {
        return set_image(reinterpret_cast<kelvane_device *>(session), bytes, length);
    });
}

// A clear that fails answers as one the pad did not take.
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_ClearImage(zeva_session *session) noexcept {
    if (session == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    return guarded_export({ZEVA_OK}, may_wait::yes, [&] {
        kelvane_clear_screen(reinterpret_cast<kelvane_device *>(session));
        return ZEVA_OK;
    });
}

}  // extern "C"
