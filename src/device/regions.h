#pragma once

// Display regions: the region tables of reports 110 and 111, writing one region (report 112),
// clearing the screen and restoring the default regions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/feature_transfers.h"
#include "device/records.h"

inline constexpr std::uint8_t current_region_table_report = 110;
inline constexpr std::uint8_t default_region_table_report = 111;
inline constexpr std::uint8_t region_write_report = 112;

// Bytes of one region entry on the wire for a text field of n bytes.
constexpr std::size_t kelvane_region_entry_size(std::uint8_t n) {
    return std::size_t{n} + 29;
}

// The entry as it is written (report 112): extra's low byte only, byte 27 and the trailing byte 0,
// bytes 24 to 27 by type, the text area for type 1 only. Fills kelvane_region_entry_size(n) bytes.
void kelvane_encode_region_entry(const kelvane_region &region, std::uint8_t n, std::uint8_t *entry);

// The record of one entry as the pad delivers it (reports 110 and 111); the entry holds
// kelvane_region_entry_size(n) bytes.
kelvane_region kelvane_decode_region_entry(const std::uint8_t *entry, std::uint8_t n);

// All fields and every byte of the text buffers equal.
bool kelvane_region_equal(const kelvane_region &a, const kelvane_region &b);

// The count and text length of a device's regions, as read at open.
struct region_shape {
    std::uint8_t count = 0;
    std::uint8_t n = 0;
};
region_shape kelvane_region_shape(kelvane_device *device);

// A new table of region_count records, or none when the fetch fails.
std::unique_ptr<kelvane_region[]> kelvane_read_region_table(kelvane_device *device,
                                                            std::uint8_t report_id);

// The same fetch in a run of transfers: the report and the table it is decoded into, for the
// region shape the device has when this is made.
class region_table_fetch {
  public:
    explicit region_table_fetch(kelvane_device *device);
    void post(feature_transfers &transfers, std::uint8_t report_id);
    // The decoded table, or none when the fetch failed.
    std::unique_ptr<kelvane_region[]> collect(feature_transfers &transfers);

  private:
    region_shape shape_;
    std::vector<std::uint8_t> report_;
    std::unique_ptr<kelvane_region[]> table_;
};

// Storage for a later restore of the device's regions (a report buffer and two tables).
std::unique_ptr<region_scratch> kelvane_region_scratch_for(kelvane_device *device);

// Sends one region; on success the device's table holds a copy of it. The region may itself be
// an entry of the device's table: it is copied under regions_lock before it is encoded (whoever
// changes an entry in place holds regions_lock while doing so).
bool kelvane_write_region(kelvane_device *device, const kelvane_region &region);

// Region writes in a run of transfers, each as kelvane_write_region makes it: the record is
// copied and encoded when the write is posted, and goes into the device's table when the write
// is collected and succeeded. A region whose number is out of range is not posted: its collect
// fails with the out-of-bounds text.
class region_writes {
  public:
    explicit region_writes(kelvane_device *device) : device_(device) {}
    region_writes(const region_writes &) = delete;
    region_writes &operator=(const region_writes &) = delete;

    // Posts the write of the region as it is now. Throws std::length_error when as many writes
    // are under way as a run holds.
    void post(feature_transfers &transfers, const kelvane_region &region);
    // The result of the oldest write under way.
    bool collect(feature_transfers &transfers);
    // The oldest write is not wanted after all (feature_transfers::skip).
    void skip(feature_transfers &transfers);
    // Collects every write under way; their results do not matter.
    void collect_all(feature_transfers &transfers);
    std::size_t under_way() const { return count_; }
    bool full() const { return count_ == writes_.size(); }
    // Whether the write posted last is out of range.
    bool last_refused() const;

  private:
    struct write {
        kelvane_region region;
        std::uint8_t count;  // region_count when it was posted
        bool refused;        // out of range: not posted
        std::uint32_t length;
        std::array<std::uint8_t, kelvane_region_entry_size(255) + 1> report;
    };

    write &oldest() { return writes_[first_]; }
    void pop();

    kelvane_device *device_;
    std::array<write, feature_transfers_at_once> writes_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

// Turns the last region into a type-0 region over the whole display and writes it twice (flags
// 14, then 10). False without a table, without display information or without regions.
bool kelvane_clear_screen(kelvane_device *device);

// Writes every default region (from number 2 on) that differs from the pad's current one. Uses
// the storage taken at open, so that it needs no allocation.
bool kelvane_restore_regions(kelvane_device *device);

// The same restore in a run of transfers, in two steps, so that a caller may post transfers of
// its own behind the writes: begin posts both table fetches at once, collects them and posts the
// writes of the regions that differ (collecting the oldest when the run is full, and always
// leaving room for one more transfer); finish collects the writes still under way. A failed fetch
// or write ends the restore: what the one-by-one form would not have made after it is skipped.
class region_restore {
  public:
    explicit region_restore(kelvane_device *device);
    void begin(feature_transfers &transfers);
    bool finish(feature_transfers &transfers);

  private:
    // Collects the oldest write; a failure ends the restore.
    bool collect_one(feature_transfers &transfers);
    void give_up(feature_transfers &transfers);

    region_shape shape_;
    std::unique_ptr<region_scratch> own_;  // for a device opened without the storage
    region_scratch *scratch_;
    region_writes writes_;
    bool failed_ = false;
};
