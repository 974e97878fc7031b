// Showing a picture on the pad and clearing its display.

#include "host/image_upload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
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

// Button regions are rewritten with flag2 cleared.
bool is_button(const kelvane_region &region) {
    return region.type == kelvane_button_region_type;
}

unsigned button_region_count(kelvane_device *device) {
    const std::lock_guard lock(device->regions_lock);
    if (device->regions == nullptr) {
        return 0;
    }
    const kelvane_region *first = device->regions.get();
    return static_cast<unsigned>(
        std::count_if(first, first + device->display_info.region_count, is_button));
}

// Clears flag2 of every button region in the device's table.
void clear_button_flags(kelvane_device *device) {
    const std::lock_guard lock(device->regions_lock);
    if (device->regions == nullptr) {
        return;
    }
    kelvane_region *first = device->regions.get();
    for (kelvane_region *r = first; r != first + device->display_info.region_count; ++r) {
        if (is_button(*r)) {
            r->flag2 = 0;
        }
    }
}

// Posts the write of every button region with flag2 cleared, the device's table as it is; the
// writes' results do not matter.
void post_button_region_writes(kelvane_device *device, feature_transfers &transfers,
                               region_writes &writes) {
    for (unsigned i = 0;; ++i) {
        kelvane_region region{};
        {
            const std::lock_guard lock(device->regions_lock);
            if (device->regions == nullptr || i >= device->display_info.region_count) {
                return;
            }
            if (!is_button(device->regions[i])) {
                continue;
            }
            region = device->regions[i];
        }
        region.flag2 = 0;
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

// The picture as decoded before anything goes to the pad: decoding needs nothing of it.
struct prepared_picture {
    std::int32_t status = ZEVA_OK;  // once the regions are rewritten
    bool send = false;              // report holds the picture
    std::array<std::uint8_t, image_report_length> report;
    // Set when the decoding or the packing failed: its text, which comes after the writes'.
    bool has_text = false;
    std::array<char, last_error_text_size> text;
    std::exception_ptr failure;  // thrown once the regions are rewritten
};

void prepare_picture(const std::uint8_t *bytes, std::int32_t length, prepared_picture &picture) {
    if (length <= 0) {
        picture.status = length < 0 ? ZEVA_ERROR_NO_MEMORY : ZEVA_OK;
        return;
    }
    // The text as it was before goes back: the transfers' texts come first.
    const kept_last_error before;
    platform::image::decode_result decoded;
    try {
        decoded = platform::image_decoder().decode(bytes, static_cast<std::size_t>(length));
    } catch (...) {
        picture.failure = std::current_exception();
        return;
    }
    kelvane_image image{};
    if (decoded.decoded == nullptr || !kelvane_pack_image(*decoded.decoded, image)) {
        picture.status = decoded.no_memory ? ZEVA_ERROR_NO_MEMORY : ZEVA_OK;
        picture.has_text = true;
        std::memcpy(picture.text.data(), last_error_text(), picture.text.size());
        return;
    }
    kelvane_encode_image_report(image, picture.report.data());
    picture.send = true;
}

// Made one by one, the display is asked about first, then the button regions are rewritten and
// the picture is decoded and sent. Where the open found a display, the display check, the
// writes and the picture go out together, the picture decoded before; should the pad then say
// it has no display, what went out is given up and the call answers as the check alone would.
// Where the open found none, the check comes first, so that such a pad is sent nothing.
std::int32_t set_image(kelvane_device *device, const std::uint8_t *bytes, std::int32_t length) {
    // The check, the writes and the picture must fit into one run.
    const bool check_in_run = kelvane_display_at_open(device) &&
                              button_region_count(device) + 2 <= feature_transfers_at_once;
    if (!check_in_run && !kelvane_has_display(device)) {
        return ZEVA_ERROR_NOT_SUPPORTED;
    }
    prepared_picture picture;
    prepare_picture(bytes, length, picture);
    std::int32_t status = picture.status;
    device->transport->with_transfers(device, [&](feature_transfers &transfers) {
        display_check check;
        if (check_in_run) {
            check.post(transfers);
        } else {
            clear_button_flags(device);
        }
        region_writes writes(device);
        post_button_region_writes(device, transfers, writes);
        if (picture.send) {
            if (transfers.full()) {
                (void)writes.collect(transfers);
            }
            transfers.post_set(picture.report.data(), image_report_length);
        }
        if (check_in_run) {
            if (!check.collect(device, transfers)) {
                while (writes.under_way() != 0) {
                    writes.skip(transfers);
                }
                transfers.skip_all();  // the picture
                status = ZEVA_ERROR_NOT_SUPPORTED;
                return;
            }
            clear_button_flags(device);
        }
        writes.collect_all(transfers);
        if (picture.has_text) {
            kelvane_set_last_error("%s", picture.text.data());
        }
        if (picture.send) {
            (void)transfers.collect();  // the pad's answer to the picture does not matter
        }
    });
    if (status != ZEVA_ERROR_NOT_SUPPORTED && picture.failure) {
        std::rethrow_exception(picture.failure);
    }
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
