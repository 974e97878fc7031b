#include "device/regions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "device/last_error.h"
#include "platform/byte_order.h"

namespace {

std::uint8_t bit(std::uint8_t value, unsigned position) {
    return static_cast<std::uint8_t>((unsigned{value} >> position) & 1U);
}

std::uint8_t bits(std::initializer_list<std::uint8_t> values) {
    unsigned packed = 0;
    unsigned position = 0;
    for (const std::uint8_t value : values) {
        packed |= (value & 1U) << position++;
    }
    return static_cast<std::uint8_t>(packed);
}

}  // namespace

void kelvane_encode_region_entry(const kelvane_region &region, std::uint8_t n,
                                 std::uint8_t *entry) {
    std::fill_n(entry, kelvane_region_entry_size(n), std::uint8_t{0});
    entry[0] = region.number;
    entry[1] = static_cast<std::uint8_t>(region.type);
    entry[2] = bits({region.flag0, region.flag1, region.flag2, region.flag3, region.flag4});
    entry[3] = region.byte3;
    kelvane_put_le32(entry + 4, region.value4);
    kelvane_put_le16(entry + 8, region.x_min);
    kelvane_put_le16(entry + 10, region.x_max);
    kelvane_put_le16(entry + 12, region.y_min);
    kelvane_put_le16(entry + 14, region.y_max);
    kelvane_put_be32(entry + 16, region.value16);
    kelvane_put_be32(entry + 20, region.value20);
    const auto extra_low = static_cast<std::uint8_t>(region.extra);
    switch (region.type) {
        case 0:
            entry[24] = static_cast<std::uint8_t>((region.opt0 & 1U) | ((region.opt1 & 3U) << 1));
            entry[25] = region.opt2;
            entry[26] = extra_low;
            break;
        case 1: {
            entry[24] = region.opt0;
            entry[25] = bits({region.opt1, region.opt2, region.opt3});
            entry[26] = extra_low;
            // The terminating zero goes along when it fits.
            const std::size_t text_length = strnlen(region.text, sizeof region.text);
            std::memcpy(entry + 28, region.text, std::min<std::size_t>(n, text_length + 1));
            break;
        }
        case 2:
            entry[24] = region.opt0;
            entry[25] = region.opt1;
            entry[26] = extra_low;
            break;
        default:
            break;
    }
}

kelvane_region kelvane_decode_region_entry(const std::uint8_t *entry, std::uint8_t n) {
    kelvane_region region{};
    region.number = entry[0];
    region.type = entry[1];
    region.flag0 = bit(entry[2], 0);
    region.flag1 = bit(entry[2], 1);
    region.flag2 = bit(entry[2], 2);
    region.flag3 = bit(entry[2], 3);
    region.flag4 = bit(entry[2], 4);
    region.byte3 = entry[3];
    region.value4 = kelvane_get_le32(entry + 4);
    region.x_min = kelvane_get_le16(entry + 8);
    region.x_max = kelvane_get_le16(entry + 10);
    region.y_min = kelvane_get_le16(entry + 12);
    region.y_max = kelvane_get_le16(entry + 14);
    region.value16 = kelvane_get_be32(entry + 16);
    region.value20 = kelvane_get_be32(entry + 20);
    switch (region.type) {
        case 0:
            region.opt0 = bit(entry[24], 0);
            region.opt1 = static_cast<std::uint8_t>((unsigned{entry[24]} >> 1) & 3U);
            region.opt2 = entry[25];
            region.extra = kelvane_get_le16(entry + 26);
            break;
        case 1:
            region.opt0 = entry[24];
            region.opt1 = bit(entry[25], 0);
            region.opt2 = bit(entry[25], 1);
            region.opt3 = bit(entry[25], 2);
            region.extra = kelvane_get_le16(entry + 26);
            // n is at most 255, so the text and its terminator always fit the buffer.
            static_assert(sizeof region.text > 255);
            std::memcpy(region.text, entry + 28, n);
            region.text[n] = '\0';
            break;
        case 2:
            region.opt0 = entry[24];
            region.opt1 = entry[25];
            region.extra = kelvane_get_le16(entry + 26);
            break;
        default:
            break;
    }
    return region;
}

bool kelvane_region_equal(const kelvane_region &a, const kelvane_region &b) {
    return a.number == b.number && a.type == b.type && a.flag0 == b.flag0 && a.flag1 == b.flag1 &&
           a.flag2 == b.flag2 && a.flag3 == b.flag3 && a.flag4 == b.flag4 && a.byte3 == b.byte3 &&
           a.value4 == b.value4 && a.x_min == b.x_min && a.x_max == b.x_max && a.y_min == b.y_min &&
           a.y_max == b.y_max && a.value16 == b.value16 && a.value20 == b.value20 &&
           a.opt0 == b.opt0 && a.opt1 == b.opt1 && a.opt2 == b.opt2 && a.opt3 == b.opt3 &&
           a.extra == b.extra && std::memcmp(a.text, b.text, sizeof a.text) == 0;
}

namespace {

std::size_t table_report_length(region_shape shape) {
    return shape.count * kelvane_region_entry_size(shape.n) + 1;
}

// Posts the fetch of a table into report (of table_report_length bytes).
void post_table(feature_transfers &transfers, std::uint8_t report_id, region_shape shape,
                std::uint8_t *report) {
    const std::size_t length = table_report_length(shape);
    std::fill_n(report, length, std::uint8_t{0});
    report[0] = report_id;
    transfers.post_get(report, static_cast<std::uint32_t>(length));
}

void decode_table(region_shape shape, const std::uint8_t *report, kelvane_region *table) {
    const std::size_t entry_size = kelvane_region_entry_size(shape.n);
    for (std::size_t i = 0; i < shape.count; ++i) {
        table[i] = kelvane_decode_region_entry(report + 1 + i * entry_size, shape.n);
    }
}

}  // namespace

region_shape kelvane_region_shape(kelvane_device *device) {
    const std::lock_guard guard(device->regions_lock);
    return {device->display_info.region_count, device->display_info.region_text_length};
}

region_table_fetch::region_table_fetch(kelvane_device *device)
    : shape_(kelvane_region_shape(device)),
      report_(table_report_length(shape_)),
      table_(std::make_unique<kelvane_region[]>(shape_.count)) {}

void region_table_fetch::post(feature_transfers &transfers, std::uint8_t report_id) {
    post_table(transfers, report_id, shape_, report_.data());
}

std::unique_ptr<kelvane_region[]> region_table_fetch::collect(feature_transfers &transfers) {
    if (!transfers.collect()) {
        return nullptr;
    }
    decode_table(shape_, report_.data(), table_.get());
    return std::move(table_);
}

std::unique_ptr<kelvane_region[]> kelvane_read_region_table(kelvane_device *device,
                                                            std::uint8_t report_id) {
    in_turn_transfers transfers(device);
    region_table_fetch fetch(device);
    fetch.post(transfers, report_id);
    return fetch.collect(transfers);
}

std::unique_ptr<region_scratch> kelvane_region_scratch_for(kelvane_device *device) {
    const region_shape shape = kelvane_region_shape(device);
    auto scratch = std::make_unique<region_scratch>();
    scratch->default_report.resize(table_report_length(shape));
    scratch->current_report.resize(table_report_length(shape));
    scratch->default_table = std::make_unique<kelvane_region[]>(shape.count);
    scratch->current_table = std::make_unique<kelvane_region[]>(shape.count);
    return scratch;
}

void region_writes::post(feature_transfers &transfers, const kelvane_region &region) {
    if (full()) {
        throw std::length_error("more region writes posted than a run holds");
    }
    write &w = writes_[(first_ + count_) % writes_.size()];
    region_shape shape{};
    {
        // The region may be an entry of the table that the read thread's parser also reads.
        const std::lock_guard guard(device_->regions_lock);
        w.region = region;
        shape = {device_->display_info.region_count, device_->display_info.region_text_length};
    }
    w.count = shape.count;
    w.refused = w.region.number == 0 || w.region.number > shape.count;
    w.length = static_cast<std::uint32_t>(kelvane_region_entry_size(shape.n) + 1);
    if (!w.refused) {
        w.report.fill(0);
        w.report[0] = region_write_report;
        kelvane_encode_region_entry(w.region, shape.n, w.report.data() + 1);
        transfers.post_set(w.report.data(), w.length);
    }
    ++count_;
}

void region_writes::pop() {
    first_ = (first_ + 1) % writes_.size();
    --count_;
}

bool region_writes::collect(feature_transfers &transfers) {
    const write &w = oldest();
    if (w.refused) {
        kelvane_set_last_error("Region number was out of bounds, min: 1, max: %u, specified: %u\n",
                               unsigned{w.count}, unsigned{w.region.number});
        pop();
        return false;
    }
    const bool written = transfers.collect();
    if (written) {
        const std::lock_guard guard(device_->regions_lock);
        if (device_->regions != nullptr) {
            device_->regions[w.region.number - 1U] = w.region;
        }
    }
    pop();
    return written;
}

void region_writes::skip(feature_transfers &transfers) {
    if (!oldest().refused) {
        transfers.skip();
    }
    pop();
}

void region_writes::collect_all(feature_transfers &transfers) {
    while (count_ != 0) {
        (void)collect(transfers);
    }
}

bool region_writes::last_refused() const {
    return count_ != 0 && writes_[(first_ + count_ - 1) % writes_.size()].refused;
}

bool kelvane_write_region(kelvane_device *device, const kelvane_region &region) {
    in_turn_transfers transfers(device);
    region_writes writes(device);
    writes.post(transfers, region);
    return writes.collect(transfers);
}

bool kelvane_clear_screen(kelvane_device *device) {
    kelvane_region *last = nullptr;
    {
        const std::lock_guard guard(device->regions_lock);
        if (device->regions == nullptr) {
            kelvane_set_last_error("Device regions is null, unable to clear screen.");
            return false;
        }
        const struct display_info &info = device->display_info;
        if (info.report_id == 0) {
            kelvane_set_last_error("Device display info is unset, unable to clear screen.");
            return false;
        }
        if (info.region_count == 0) {
            kelvane_set_last_error("Device has no regions, unable to clear screen.");
            return false;
        }
        last = &device->regions[info.region_count - 1U];
        last->type = 0;
        last->x_min = 0;
        last->x_max = static_cast<std::uint16_t>(info.display_width - 1U);
        last->y_min = 0;
        last->y_max = static_cast<std::uint16_t>(info.display_height - 1U);
        last->flag0 = 0;
        last->flag1 = 1;
        last->flag2 = 1;
        last->flag3 = 1;
        last->flag4 = 0;
    }
    const auto clear_flag2 = [&] {
        const std::lock_guard guard(device->regions_lock);
        last->flag2 = 0;
    };
    // Both writes go out together; their results do not matter.
    device->transport->with_transfers(device, [&](feature_transfers &transfers) {
        region_writes writes(device);
        writes.post(transfers, *last);
        clear_flag2();
        writes.post(transfers, *last);
        (void)writes.collect(transfers);
        // Made one by one, the first write's record went into the table before flag2 was cleared.
        clear_flag2();
        (void)writes.collect(transfers);
    });
    return true;
}

region_restore::region_restore(kelvane_device *device)
    : shape_(kelvane_region_shape(device)),
      scratch_(device->restore_scratch.get()),
      writes_(device) {
    if (scratch_ == nullptr || scratch_->default_report.size() != table_report_length(shape_)) {
        own_ = kelvane_region_scratch_for(device);
        scratch_ = own_.get();
    }
}

void region_restore::give_up(feature_transfers &transfers) {
    failed_ = true;
    while (writes_.under_way() != 0) {
        writes_.skip(transfers);
    }
}

bool region_restore::collect_one(feature_transfers &transfers) {
    if (writes_.collect(transfers)) {
        return true;
    }
    give_up(transfers);
    return false;
}

void region_restore::begin(feature_transfers &transfers) {
    post_table(transfers, default_region_table_report, shape_, scratch_->default_report.data());
    post_table(transfers, current_region_table_report, shape_, scratch_->current_report.data());
    if (!transfers.collect()) {
        transfers.skip();  // the current table
        failed_ = true;
        return;
    }
    decode_table(shape_, scratch_->default_report.data(), scratch_->default_table.get());
    if (!transfers.collect()) {
        failed_ = true;
        return;
    }
    decode_table(shape_, scratch_->current_report.data(), scratch_->current_table.get());
    // Region number 1 is never rewritten.
    for (std::size_t i = 1; i < shape_.count; ++i) {
        if (kelvane_region_equal(scratch_->current_table[i], scratch_->default_table[i])) {
            continue;
        }
        // Room for one more transfer is left to the caller.
        if ((writes_.full() || transfers.outstanding() + 2 > feature_transfers_at_once) &&
            !collect_one(transfers)) {
            return;
        }
        writes_.post(transfers, scratch_->default_table[i]);
        if (writes_.last_refused()) {
            return;  // its collect ends the restore: nothing after it is made
        }
    }
}

bool region_restore::finish(feature_transfers &transfers) {
    while (!failed_ && writes_.under_way() != 0) {
        (void)collect_one(transfers);
    }
    return !failed_;
}

bool kelvane_restore_regions(kelvane_device *device) {
    bool restored = false;
    device->transport->with_transfers(device, [&](feature_transfers &transfers) {
        region_restore restore(device);
        restore.begin(transfers);
        restored = restore.finish(transfers);
    });
    return restored;
}
