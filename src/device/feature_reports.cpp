#include "device/feature_reports.h"

#include <array>
#include <vector>

#include "device/regions.h"
#include "platform/byte_order.h"
#include "platform/digest.h"

namespace {

constexpr std::uint16_t product_id_with_display = 512;
constexpr std::uint16_t kelvane_pad_vendor_id = 31294;
constexpr std::size_t identity_block_size = 2048;

// A zeroed buffer of the report's length with the id in byte 0, filled by the pad. False when
// the transfer failed; the buffer then stays zero apart from the id.
template <std::size_t length>
bool fetch(kelvane_device *device, std::uint8_t report_id,
           std::array<std::uint8_t, length> &buffer) {
    buffer.fill(0);
    buffer[0] = report_id;
    if (device->transport->get_feature(device, buffer.data(), length)) {
        return true;
    }
    buffer.fill(0);
    return false;
}

bool send(kelvane_device *device, std::uint8_t report_id, std::uint8_t value) {
    const std::array<std::uint8_t, 2> buffer{report_id, value};
    return device->transport->set_feature(device, buffer.data(), buffer.size());
}

}  // namespace

struct display_info kelvane_get_display_info(kelvane_device *device) {
    std::array<std::uint8_t, 10> b{};
    struct display_info info {};
    if (!fetch(device, 100, b)) {
        return info;
    }
    info.report_id = b[0];
    info.display_width = kelvane_get_le16(&b[1]);
    info.display_height = kelvane_get_le16(&b[3]);
    info.byte5 = b[5];
    info.byte6 = b[6];
    info.byte7 = b[7];
    info.region_count = b[8];
    info.region_text_length = b[9];
    return info;
}

struct capability_report kelvane_get_capability_report(kelvane_device *device) {
    std::array<std::uint8_t, 65> b{};
    struct capability_report report {};
    if (!fetch(device, 11, b)) {
        return report;
    }
    report.report_id = b[0];
    report.value1 = kelvane_get_le16(&b[1]);
    report.value3 = kelvane_get_le16(&b[3]);
    report.has_display = b[5];
    for (std::size_t i = 0; i < 3; ++i) {
        report.bytes6[i] = b[6 + i];
    }
    for (std::size_t i = 0; i < 8; ++i) {
        report.values9[i] = kelvane_get_le16(&b[9 + 2 * i]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        report.values25[i] = kelvane_get_le32(&b[25 + 4 * i]);
    }
    report.value41 = b[41];
    report.byte42 = b[42];
    report.value43 = kelvane_get_le16(&b[43]);
    for (std::size_t i = 0; i < 5; ++i) {
        report.values45[i] = kelvane_get_le32(&b[45 + 4 * i]);
    }
    return report;
}

struct report_22_info kelvane_get_report_22(kelvane_device *device) {
    std::array<std::uint8_t, 9> b{};
    struct report_22_info report {};
    if (!fetch(device, 22, b)) {
        return report;
    }
    report.report_id = b[0];
    for (std::size_t i = 0; i < 6; ++i) {
        report.bytes[i] = b[1 + i];
    }
    report.value = kelvane_get_le16(&b[7]);
    return report;
}

struct signing_area kelvane_get_signing_area(kelvane_device *device) {
    std::array<std::uint8_t, 9> b{};
    struct signing_area area {};
    if (!fetch(device, 23, b)) {
        return area;
    }
    area.report_id = b[0];
    area.x_min = kelvane_get_le16(&b[1]);
    area.x_max = kelvane_get_le16(&b[3]);
    area.y_min = kelvane_get_le16(&b[5]);
    area.y_max = kelvane_get_le16(&b[7]);
    return area;
}

std::unique_ptr<kelvane_digest> kelvane_get_identity_digest(kelvane_device *device) {
    std::vector<std::uint8_t> buffer(identity_block_size + 1, 0);
    buffer[0] = 26;
    if (!device->transport->get_feature(device, buffer.data(),
                                        static_cast<std::uint32_t>(buffer.size())) ||
        buffer[0] == 0) {
        return nullptr;
    }
    // The id byte is not part of the identity.
    const std::optional<platform::md5_digest> digest =
        platform::md5(buffer.data() + 1, identity_block_size);
    if (!digest) {
        return nullptr;
    }
    return std::make_unique<kelvane_digest>(*digest);
}

bool kelvane_has_display(kelvane_device *device) {
    const struct capability_report capabilities = kelvane_get_capability_report(device);
    if (capabilities.report_id != 0) {
        return capabilities.has_display != 0;
    }
    const struct display_info info = kelvane_get_display_info(device);
    if (info.report_id != 0 && info.display_width != 0 && info.display_height != 0) {
        return true;
    }
    return device->vendor_id == kelvane_pad_vendor_id &&
           device->product_id == product_id_with_display;
}

bool kelvane_read_device_description(kelvane_device *device, bool strict,
                                     description_step after_regions) {
    const struct display_info info = kelvane_get_display_info(device);
    if (strict && info.report_id == 0) {
        return false;
    }
    const struct report_22_info report_22 = kelvane_get_report_22(device);
    if (strict && report_22.report_id == 0) {
        return false;
    }
    {
        const std::lock_guard guard(device->regions_lock);
        device->display_info = info;
        device->report_22_info = report_22;
    }
    auto regions = kelvane_read_region_table(device, current_region_table_report);
    if (regions == nullptr) {
        return false;
    }
    {
        const std::lock_guard guard(device->regions_lock);
        device->regions = std::move(regions);
    }
    // What ending the session will need, taken now.
    device->restore_scratch = kelvane_region_scratch_for(device);
    if (after_regions != nullptr && !after_regions(device)) {
        return false;
    }
    device->identity_digest = kelvane_get_identity_digest(device);
    return true;
}

bool kelvane_send_session_start(kelvane_device *device) {
    return send(device, 10, 2);
}

void kelvane_send_session_end(kelvane_device *device) {
    send(device, 115, 0);
}
