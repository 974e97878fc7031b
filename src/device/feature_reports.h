#pragma once

// The pad's feature reports: fetch and decode, the display capability, the identity digest, the
// device description read at open, and the session reports.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device/device.h"
#include "device/feature_transfers.h"
#include "device/records.h"
#include "device/regions.h"

inline constexpr std::uint8_t signing_area_report = 23;
inline constexpr std::uint32_t signing_area_report_length = 9;

struct display_info kelvane_get_display_info(kelvane_device *device);
struct capability_report kelvane_get_capability_report(kelvane_device *device);
struct report_22_info kelvane_get_report_22(kelvane_device *device);
struct signing_area kelvane_get_signing_area(kelvane_device *device);
// Report 23 as fetched (signing_area_report_length bytes).
struct signing_area kelvane_decode_signing_area(const std::uint8_t *report);

// MD5 of the 2048 bytes after the id of report 26; none when the report cannot be fetched.
std::unique_ptr<kelvane_digest> kelvane_get_identity_digest(kelvane_device *device);

// Asks the pad afresh on every call.
bool kelvane_has_display(kelvane_device *device);

// What the display information read at open says: a display of nonzero size, or a pad whose
// identifiers say it has one. Asks the pad nothing.
bool kelvane_display_at_open(const kelvane_device *device);

// The same check in a run of transfers: report 11 is posted, and its collect answers as
// kelvane_has_display does, fetching report 100 on its own when report 11 fails.
class display_check {
  public:
    void post(feature_transfers &transfers);
    bool collect(kelvane_device *device, feature_transfers &transfers);

  private:
    std::array<std::uint8_t, 65> report_{};
};

// A step that a transport runs after the region table and before the identity digest (the local
// transport reads its HID report lengths there); false fails the description.
using description_step = bool (*)(kelvane_device *device);

// Reads display information, report 22, the current region table and the identity digest, in
// that order, and takes the storage that restoring the regions will need. strict: reports 100
// and 22 must be read.
bool kelvane_read_device_description(kelvane_device *device, bool strict,
                                     description_step after_regions = nullptr);

// The same description in a run of transfers, in two steps, so that a caller may post transfers
// of its own while the description's last ones are under way. begin posts reports 100 and 22 at
// once and collects them (the region table's length comes from report 100), then posts the
// region table and the identity block; finish collects those, with the transport's step between
// them, and stores the description. What the one-by-one form would not have fetched after a
// failure is skipped.
class device_description {
  public:
    device_description(kelvane_device *device, bool strict, description_step after_regions);
    void begin(feature_transfers &transfers);
    // False when the description failed; then nothing of it stays posted.
    bool finish(feature_transfers &transfers);

  private:
    kelvane_device *device_;
    bool strict_;
    description_step after_regions_;
    bool failed_ = false;
    std::array<std::uint8_t, 10> display_{};
    std::array<std::uint8_t, 9> report_22_{};
    std::optional<region_table_fetch> table_;
    std::vector<std::uint8_t> identity_;
};

bool kelvane_send_session_start(kelvane_device *device);
void kelvane_send_session_end(kelvane_device *device);
// The same reports posted to a run.
void kelvane_post_session_start(feature_transfers &transfers);
void kelvane_post_session_end(feature_transfers &transfers);
