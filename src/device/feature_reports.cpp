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

// A fetch posted to a run: the buffer zeroed, the id in byte 0.
template <std::size_t length>
void post_fetch(feature_transfers &transfers, std::uint8_t report_id,
                std::array<std::uint8_t, length> &buffer) {
    buffer.fill(0);
    buffer[0] = report_id;
    transfers.post_get(buffer.data(), static_cast<std::uint32_t>(length));
}

// The result of a fetch posted with post_fetch, filled by the pad. False when the transfer
// failed; the buffer is then all zero.
template <std::size_t length>
bool collect_fetch(feature_transfers &transfers, std::array<std::uint8_t, length> &buffer) {
    if (transfers.collect()) {
        return true;
    }
    buffer.fill(0);
    return false;
}

// One fetch on its own.
template <std::size_t length>
bool fetch(kelvane_device *device, std::uint8_t report_id,
           std::array<std::uint8_t, length> &buffer) {
    in_turn_transfers transfers(device);
    post_fetch(transfers, report_id, buffer);
    return collect_fetch(transfers, buffer);
}

bool send(kelvane_device *device, const std::array<std::uint8_t, 2> &report) {
    in_turn_transfers transfers(device);
    transfers.post_set(report.data(), static_cast<std::uint32_t>(report.size()));
    return transfers.collect();
}

// The two session reports; they outlive every run they are posted to.
constexpr std::array<std::uint8_t, 2> session_start_report{10, 2};
constexpr std::array<std::uint8_t, 2> session_end_report{115, 0};

struct display_info decode_display_info(const std::array<std::uint8_t, 10> &b) {
    struct display_info info {};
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

struct report_22_info decode_report_22(const std::array<std::uint8_t, 9> &b) {
    struct report_22_info report {};
    report.report_id = b[0];
    for (std::size_t i = 0; i < 6; ++i) {
        report.bytes[i] = b[1 + i];
    }
    report.value = kelvane_get_le16(&b[7]);
    return report;
}

// The digest of a fetched identity block; none when the fetch failed.
std::unique_ptr<kelvane_digest> digest_of(bool fetched, const std::uint8_t *block) {
    if (!fetched || block[0] == 0) {
        return nullptr;
    }
    // The id byte is not part of the identity.
    const std::optional<platform::md5_digest> digest =
        platform::md5(block + 1, identity_block_size);
    if (!digest) {
        return nullptr;
    }
    return std::make_unique<kelvane_digest>(*digest);
}

}  // namespace

struct display_info kelvane_get_display_info(kelvane_device *device) {
    std::array<std::uint8_t, 10> b{};
    return fetch(device, 100, b) ? decode_display_info(b) : display_info{};
}

namespace {

struct capability_report decode_capability_report(const std::array<std::uint8_t, 65> &b) {
    struct capability_report report {};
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

bool pad_ids_say_display(const kelvane_device *device) {
    return device->vendor_id == kelvane_pad_vendor_id &&
           device->product_id == product_id_with_display;
}

bool display_of_size(const struct display_info &info) {
    return info.report_id != 0 && info.display_width != 0 && info.display_height != 0;
}

// The capability check once report 11 has been fetched (or has failed).
bool has_display_after(kelvane_device *device, const struct capability_report &capabilities) {
    if (capabilities.report_id != 0) {
        return capabilities.has_display != 0;
    }
    return display_of_size(kelvane_get_display_info(device)) || pad_ids_say_display(device);
}

}  // namespace

struct report_22_info kelvane_get_report_22(kelvane_device *device) {
    std::array<std::uint8_t, 9> b{};
    return fetch(device, 22, b) ? decode_report_22(b) : report_22_info{};
}

struct signing_area kelvane_decode_signing_area(const std::uint8_t *b) {
    struct signing_area area {};
    area.report_id = b[0];
    area.x_min = kelvane_get_le16(&b[1]);
    area.x_max = kelvane_get_le16(&b[3]);
    area.y_min = kelvane_get_le16(&b[5]);
    area.y_max = kelvane_get_le16(&b[7]);
    return area;
}

struct signing_area kelvane_get_signing_area(kelvane_device *device) {
    std::array<std::uint8_t, signing_area_report_length> b{};
    return fetch(device, signing_area_report, b) ? kelvane_decode_signing_area(b.data())
                                                 : signing_area{};
}

std::unique_ptr<kelvane_digest> kelvane_get_identity_digest(kelvane_device *device) {
    std::vector<std::uint8_t> buffer(identity_block_size + 1, 0);
    buffer[0] = 26;
    in_turn_transfers transfers(device);
    transfers.post_get(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    return digest_of(transfers.collect(), buffer.data());
}

struct capability_report kelvane_get_capability_report(kelvane_device *device) {
    std::array<std::uint8_t, 65> b{};
    return fetch(device, 11, b) ? decode_capability_report(b) : capability_report{};
}

bool kelvane_has_display(kelvane_device *device) {
    return has_display_after(device, kelvane_get_capability_report(device));
}

bool kelvane_display_at_open(const kelvane_device *device) {
    return display_of_size(device->display_info) || pad_ids_say_display(device);
}

void display_check::post(feature_transfers &transfers) {
    post_fetch(transfers, 11, report_);
}

bool display_check::collect(kelvane_device *device, feature_transfers &transfers) {
    return has_display_after(device, collect_fetch(transfers, report_)
                                         ? decode_capability_report(report_)
                                         : capability_report{});
}

device_description::device_description(kelvane_device *device, bool strict,
                                       description_step after_regions)
    : device_(device), strict_(strict), after_regions_(after_regions) {}

void device_description::begin(feature_transfers &transfers) {
    post_fetch(transfers, 100, display_);
    post_fetch(transfers, 22, report_22_);
    const struct display_info info =
        collect_fetch(transfers, display_) ? decode_display_info(display_) : display_info{};
    if (strict_ && info.report_id == 0) {
        transfers.skip();  // report 22
        failed_ = true;
        return;
    }
    const struct report_22_info report_22 =
        collect_fetch(transfers, report_22_) ? decode_report_22(report_22_) : report_22_info{};
    if (strict_ && report_22.report_id == 0) {
        failed_ = true;
        return;
    }
    {
        const std::lock_guard guard(device_->regions_lock);
        device_->display_info = info;
        device_->report_22_info = report_22;
    }
    // Both lengths are known now: the table's from report 100, the identity block's always. The
    // block goes out before the transport's own step where there is one; made one by one, it is
    // made after it all the same, at its collect.
    table_.emplace(device_);
    table_->post(transfers, current_region_table_report);
    identity_.assign(identity_block_size + 1, 0);
    identity_[0] = 26;
    transfers.post_get(identity_.data(), static_cast<std::uint32_t>(identity_.size()));
}

bool device_description::finish(feature_transfers &transfers) {
    if (failed_) {
        return false;
    }
    auto regions = table_->collect(transfers);
    if (regions == nullptr) {
        transfers.skip();  // the identity block
        return false;
    }
    {
        const std::lock_guard guard(device_->regions_lock);
        device_->regions = std::move(regions);
    }
    // What ending the session will need, taken now.
    device_->restore_scratch = kelvane_region_scratch_for(device_);
    if (after_regions_ != nullptr && !after_regions_(device_)) {
        transfers.skip();
        return false;
    }
    const bool fetched = transfers.collect();
    device_->identity_digest = digest_of(fetched, identity_.data());
    return true;
}

bool kelvane_read_device_description(kelvane_device *device, bool strict,
                                     description_step after_regions) {
    in_turn_transfers transfers(device);
    device_description description(device, strict, after_regions);
    description.begin(transfers);
    return description.finish(transfers);
}

bool kelvane_send_session_start(kelvane_device *device) {
    return send(device, session_start_report);
}

void kelvane_send_session_end(kelvane_device *device) {
    send(device, session_end_report);
}

void kelvane_post_session_start(feature_transfers &transfers) {
    transfers.post_set(session_start_report.data(), session_start_report.size());
}

void kelvane_post_session_end(feature_transfers &transfers) {
    transfers.post_set(session_end_report.data(), session_end_report.size());
}
