#pragma once

// A signature pad's firmware in software: it answers the feature reports with the pad's layouts,
// keeps current and default region tables, accepts region writes, keeps the picture of report 103
// as a 1-bit framebuffer, records every report it is sent, can leave chosen reports unanswered,
// produces input reports and can be unplugged. Thread-safe: the module's host threads and read
// thread use it at once.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/records.h"
#include "platform/event.h"

namespace sim {

struct pad_identity {
    std::uint16_t vendor_id = 31294;
    std::uint16_t product_id = 512;
    std::u16string manufacturer = u"Vantoro";
    std::u16string product = u"Kelvane Tavelio 240";
};

// What the pad reports about itself; the defaults are a 240 x 64 pad with four regions, of which
// region 4 is an "OK" button.
struct pad_description {
    std::uint16_t display_width = 240;
    std::uint16_t display_height = 64;
    std::uint8_t byte5 = 7;
    std::uint8_t byte6 = 0;
    std::uint8_t byte7 = 0;
    std::uint8_t region_text_length = 20;
    bool has_display = true;  // byte 5 of report 11
    std::uint8_t report_22[8] = {1, 2, 3, 4, 5, 6, 0x34, 0x12};
    struct signing_area signing_area = {23, 0, 9600, 0, 2560};
    std::vector<kelvane_region> regions;  // current and default table; empty: the built-in four
    // The region count of report 100 and the size of both tables; none: the size of regions (or
    // 4 for the built-in table). Entries beyond the given regions are zero type-0 regions.
    std::optional<std::uint8_t> region_count;
    std::vector<std::uint8_t> identity_block;  // report 26's 2048 bytes; empty: a fixed pattern
    std::uint32_t input_report_length = 64;
    std::uint32_t output_report_length = 64;
};

// Every report sent to the pad, in order.
struct sent_report {
    enum class kind { feature, output } how;
    std::vector<std::uint8_t> bytes;
    bool accepted = true;  // false: the pad refused it (unanswered id, unknown id, bad length)
};

class pad {
  public:
    explicit pad(pad_identity identity = {}, pad_description description = {});
    ~pad();
    pad(const pad &) = delete;
    pad &operator=(const pad &) = delete;

    const pad_identity &identity() const { return identity_; }

    // Firmware side, as the HID stack calls it. get_feature fills the buffer for the report id in
    // byte 0 (the layouts cut or zero-padded to length); false when the report is unanswered.
    bool get_feature(std::uint8_t *bytes, std::size_t length);
    bool set_feature(const std::uint8_t *bytes, std::size_t length);
    bool write_output(const std::uint8_t *bytes, std::size_t length);
    std::uint32_t input_report_length() const;
    std::uint32_t output_report_length() const;

    // Input reports waiting to be read. input_ready is a manual-reset event set while reports wait
    // or the pad is unplugged; next_input takes the oldest report.
    platform::event *input_ready() const { return input_ready_.get(); }
    std::optional<std::vector<std::uint8_t>> next_input();
    bool unplugged() const;

    // Test side.
    void leave_unanswered(std::uint8_t report_id);  // get and set of this id fail from now on
    void answer_again(std::uint8_t report_id);
    void answer_short(std::uint8_t report_id, std::size_t length);  // fill only length bytes
    void refuse_region(std::uint8_t number);  // writes of this region (report 112) fail from now on
    void send_input(std::vector<std::uint8_t> report);
    // Extended-coordinate reports (id 2) of a stroke, pen down, then one pen-up report.
    void send_stroke(const std::vector<std::pair<std::uint16_t, std::uint16_t>> &points,
                     std::uint8_t region = 0);
    // A pen-down and a pen-up report at the middle of the region's rectangle, tagged with its
    // number.
    void send_button_tap(std::uint8_t region);
    void unplug();

    std::vector<sent_report> sent() const;
    void clear_sent();
    std::vector<kelvane_region> current_regions() const;
    std::vector<kelvane_region> default_regions() const;
    void set_current_region(const kelvane_region &region);
    // The picture of the last report 103: width, height and one bit per pixel (x, y).
    std::uint16_t picture_width() const;
    std::uint16_t picture_height() const;
    bool picture_pixel(unsigned x, unsigned y) const;
    const pad_description &description() const { return description_; }
    std::uint8_t region_count() const;
    // The 2048 bytes of report 26 after the id.
    std::vector<std::uint8_t> identity_block() const;
    // Between a session-start report (10) and a session-end report (115).
    bool in_session() const;

  private:
    mutable std::mutex lock_;
    pad_identity identity_;
    pad_description description_;
    std::vector<kelvane_region> current_;
    std::vector<kelvane_region> defaults_;
    std::set<std::uint8_t> unanswered_;
    std::set<std::uint8_t> refused_regions_;
    std::vector<std::pair<std::uint8_t, std::size_t>> short_answers_;
    std::deque<std::vector<std::uint8_t>> input_;
    bool unplugged_ = false;
    platform::event_ptr input_ready_;
    std::vector<sent_report> sent_;
    std::vector<std::uint8_t> identity_block_;
    bool in_session_ = false;
    std::vector<std::uint8_t> picture_;  // bytes 10 to 2048 of the last report 103
    std::uint16_t picture_width_ = 0;
    std::uint16_t picture_height_ = 0;
};

// Region entry wire form (region_text_length n: n + 29 bytes), as the pad stores it: the encoding
// is that of reports 110 and 111 (all 16 bits of extra, the whole text field of a type-1 region).
std::vector<std::uint8_t> encode_region_entry(const kelvane_region &region, std::uint8_t n);
kelvane_region decode_region_entry(const std::uint8_t *entry, std::uint8_t n);

}  // namespace sim
