// The simulated pad's firmware. Its region codec is written apart from the module's, so that a
// test comparing the two (and both with fixed bytes) catches a fault in either.

#include "sim/pad.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/event.h"

namespace sim {
namespace {

constexpr std::size_t identity_size = 2048;
constexpr std::size_t picture_bytes = 2039;

// Appends fields to a report in the pad's byte orders.
class writer {
  public:
    explicit writer(std::vector<std::uint8_t> &out) : out_(out) {}
    writer &u8(unsigned v) {
        out_.push_back(static_cast<std::uint8_t>(v & 0xFFU));
        return *this;
    }
    writer &le16(unsigned v) {
        std::uint8_t bytes[2];
        kelvane_put_le16(bytes, static_cast<std::uint16_t>(v & 0xFFFFU));
        return put(bytes);
    }
    writer &le32(std::uint32_t v) {
        std::uint8_t bytes[4];
        kelvane_put_le32(bytes, v);
        return put(bytes);
    }
    writer &be32(std::uint32_t v) {
        std::uint8_t bytes[4];
        kelvane_put_be32(bytes, v);
        return put(bytes);
    }
    writer &zeros(std::size_t count) {
        out_.insert(out_.end(), count, 0);
        return *this;
    }

  private:
    template <std::size_t n>
    writer &put(const std::uint8_t (&bytes)[n]) {
        for (const std::uint8_t byte : bytes) {
            out_.push_back(byte);
        }
        return *this;
    }

    std::vector<std::uint8_t> &out_;
};

// Reads fields of a report at increasing offsets.
class reader {
  public:
    explicit reader(const std::uint8_t *in) : in_(in) {}
    std::uint8_t u8() { return in_[at_++]; }
    std::uint16_t le16() { return take(kelvane_get_le16, 2); }
    std::uint32_t le32() { return take(kelvane_get_le32, 4); }
    std::uint32_t be32() { return take(kelvane_get_be32, 4); }
    const std::uint8_t *here() const { return in_ + at_; }

  private:
    template <typename T>
    T take(T (*get)(const std::uint8_t *), std::size_t size) {
        const T value = get(in_ + at_);
        at_ += size;
        return value;
    }

    const std::uint8_t *in_;
    std::size_t at_ = 0;
};

kelvane_region region(std::uint8_t number, std::uint32_t type, std::uint16_t x_min,
                      std::uint16_t x_max, std::uint16_t y_min, std::uint16_t y_max,
                      const char *text) {
    kelvane_region r{};
    r.number = number;
    r.type = type;
    r.x_min = x_min;
    r.x_max = x_max;
    r.y_min = y_min;
    r.y_max = y_max;
    r.flag0 = 1;
    std::strncpy(r.text, text, sizeof r.text - 1);
    return r;
}

// A drawing area above three buttons along the bottom of a 240 x 64 display.
std::vector<kelvane_region> built_in_regions() {
    return {region(1, 0, 0, 239, 0, 47, ""), region(2, 1, 0, 79, 48, 63, "Cancel"),
            region(3, 1, 80, 159, 48, 63, "Clear"), region(4, 1, 160, 239, 48, 63, "OK")};
}

std::vector<kelvane_region> initial_regions(const pad_description &d) {
    std::vector<kelvane_region> regions = d.regions;
    if (regions.empty() && !d.region_count) {
        regions = built_in_regions();
    }
    const std::size_t count = d.region_count ? *d.region_count : regions.size();
    regions.resize(std::min<std::size_t>(count, 255));
    for (std::size_t i = d.regions.empty() ? 0 : d.regions.size(); i < regions.size(); ++i) {
        if (regions[i].number == 0) {
            regions[i].number = static_cast<std::uint8_t>(i + 1);
        }
    }
    return regions;
}

std::vector<std::uint8_t> initial_identity(const pad_identity &identity, const pad_description &d) {
    if (!d.identity_block.empty()) {
        std::vector<std::uint8_t> block = d.identity_block;
        block.resize(identity_size, 0);
        return block;
    }
    std::vector<std::uint8_t> block(identity_size);
    for (std::size_t i = 0; i < identity_size; ++i) {
        block[i] = static_cast<std::uint8_t>((i * 151 + identity.product_id + (i >> 8)) & 0xFFU);
    }
    return block;
}

std::vector<std::uint8_t> report(std::uint8_t id) {
    return {id};
}

std::uint8_t field(unsigned byte, unsigned shift, unsigned mask) {
    return static_cast<std::uint8_t>((byte >> shift) & mask);
}

}  // namespace

std::vector<std::uint8_t> encode_region_entry(const kelvane_region &r, std::uint8_t n) {
    std::vector<std::uint8_t> out;
    writer w(out);
    const unsigned flags = unsigned{r.flag0} | unsigned{r.flag1} << 1 | unsigned{r.flag2} << 2 |
                           unsigned{r.flag3} << 3 | unsigned{r.flag4} << 4;
    w.u8(r.number).u8(r.type).u8(flags).u8(r.byte3).le32(r.value4);
    w.le16(r.x_min).le16(r.x_max).le16(r.y_min).le16(r.y_max).be32(r.value16).be32(r.value20);
    if (r.type == 0) {
        w.u8(unsigned{r.opt0} | unsigned{r.opt1} << 1).u8(r.opt2).le16(r.extra);
    } else if (r.type == 1) {
        w.u8(r.opt0).u8(unsigned{r.opt1} | unsigned{r.opt2} << 1 | unsigned{r.opt3} << 2);
        w.le16(r.extra);
    } else if (r.type == 2) {
        w.u8(r.opt0).u8(r.opt1).le16(r.extra);
    } else {
        w.zeros(4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        w.u8(r.type == 1 ? static_cast<unsigned char>(r.text[i]) : 0U);
    }
    w.u8(0);
    return out;
}

kelvane_region decode_region_entry(const std::uint8_t *entry, std::uint8_t n) {
    kelvane_region r{};
    reader in(entry);
    r.number = in.u8();
    r.type = in.u8();
    const std::uint8_t flags = in.u8();
    std::uint8_t *const flag_fields[] = {&r.flag0, &r.flag1, &r.flag2, &r.flag3, &r.flag4};
    for (unsigned i = 0; i < 5; ++i) {
        *flag_fields[i] = field(flags, i, 1);
    }
    r.byte3 = in.u8();
    r.value4 = in.le32();
    r.x_min = in.le16();
    r.x_max = in.le16();
    r.y_min = in.le16();
    r.y_max = in.le16();
    r.value16 = in.be32();
    r.value20 = in.be32();
    const std::uint8_t b24 = in.u8();
    const std::uint8_t b25 = in.u8();
    const std::uint16_t extra = in.le16();
    if (r.type == 0) {
        r.opt0 = field(b24, 0, 1);
        r.opt1 = field(b24, 1, 3);
        r.opt2 = b25;
        r.extra = extra;
    } else if (r.type == 1) {
        r.opt0 = b24;
        r.opt1 = field(b25, 0, 1);
        r.opt2 = field(b25, 1, 1);
        r.opt3 = field(b25, 2, 1);
        r.extra = extra;
        std::memcpy(r.text, in.here(), n);
    } else if (r.type == 2) {
        r.opt0 = b24;
        r.opt1 = b25;
        r.extra = extra;
    }
    return r;
}

pad::pad(pad_identity identity, pad_description description)
    : identity_(std::move(identity)),
      description_(std::move(description)),
      current_(initial_regions(description_)),
      defaults_(current_),
      input_ready_(platform::event_create(true)),
      identity_block_(initial_identity(identity_, description_)) {}

pad::~pad() {}

bool pad::get_feature(std::uint8_t *bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) {
        return false;
    }
    const std::lock_guard guard(lock_);
    const std::uint8_t id = bytes[0];
    if (unplugged_ || unanswered_.contains(id)) {
        return false;
    }
    const pad_description &d = description_;
    const auto count = static_cast<std::uint8_t>(current_.size());
    std::vector<std::uint8_t> answer = report(id);
    writer w(answer);
    switch (id) {
        case 100:
            w.le16(d.display_width).le16(d.display_height).u8(d.byte5).u8(d.byte6).u8(d.byte7);
            w.u8(count).u8(d.region_text_length);
            break;
        case 11:
            // Only byte 5 means something to the module; the rest is a fixed pattern.
            w.le16(0x0102).le16(0x0304).u8(d.has_display ? 1 : 0);
            for (unsigned i = 6; i < 65; ++i) {
                w.u8(i);
            }
            break;
        case 22:
            for (const std::uint8_t byte : d.report_22) {
                w.u8(byte);
            }
            break;
        case 23:
            w.le16(d.signing_area.x_min).le16(d.signing_area.x_max);
            w.le16(d.signing_area.y_min).le16(d.signing_area.y_max);
            break;
        case 26:
            answer.insert(answer.end(), identity_block_.begin(), identity_block_.end());
            break;
        case 110:
        case 111:
            for (const kelvane_region &r : id == 110 ? current_ : defaults_) {
                const std::vector<std::uint8_t> entry =
                    encode_region_entry(r, d.region_text_length);
                answer.insert(answer.end(), entry.begin(), entry.end());
            }
            break;
        default:
            return false;
    }
    std::size_t filled = std::min(length, answer.size());
    for (const auto &[short_id, short_length] : short_answers_) {
        if (short_id == id) {
            filled = std::min(filled, short_length);
        }
    }
    std::fill_n(bytes, length, std::uint8_t{0});
    std::copy_n(answer.begin(), filled, bytes);
    return true;
}

bool pad::set_feature(const std::uint8_t *bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) {
        return false;
    }
    const std::lock_guard guard(lock_);
    if (unplugged_) {
        return false;
    }
    sent_.push_back({sent_report::kind::feature, {bytes, bytes + length}, false});
    const std::uint8_t id = bytes[0];
    if (unanswered_.contains(id)) {
        return false;
    }
    bool accepted = false;
    switch (id) {
        case 112: {
            const std::uint8_t n = description_.region_text_length;
            if (length >= std::size_t{n} + 30) {
                const kelvane_region r = decode_region_entry(bytes + 1, n);
                if (r.number >= 1 && r.number <= current_.size() &&
                    !refused_regions_.contains(r.number)) {
                    current_[r.number - 1U] = r;
                    accepted = true;
                }
            }
            break;
        }
        case 10:
        case 115:
            accepted = length >= 2;
            if (accepted) {
                in_session_ = id == 10;
            }
            break;
        case 103:
            accepted = length >= 10;
            if (accepted) {
                picture_width_ = static_cast<std::uint16_t>(bytes[5] << 8 | bytes[6]);
                picture_height_ = static_cast<std::uint16_t>(bytes[7] << 8 | bytes[8]);
                picture_.assign(bytes + 10, bytes + std::min(length, 10 + picture_bytes));
            }
            break;
        default:
            break;
    }
    sent_.back().accepted = accepted;
    return accepted;
}

bool pad::write_output(const std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard guard(lock_);
    if (unplugged_ || bytes == nullptr) {
        return false;
    }
    sent_.push_back({sent_report::kind::output, {bytes, bytes + length}, true});
    return true;
}

std::uint32_t pad::input_report_length() const {
    return description_.input_report_length;
}
std::uint32_t pad::output_report_length() const {
    return description_.output_report_length;
}

std::optional<std::vector<std::uint8_t>> pad::next_input() {
    const std::lock_guard guard(lock_);
    std::optional<std::vector<std::uint8_t>> taken;
    if (!input_.empty()) {
        taken = std::move(input_.front());
        input_.pop_front();
    }
    if (input_.empty() && !unplugged_) {
        platform::event_reset(input_ready_.get());
    }
    return taken;
}

bool pad::unplugged() const {
    const std::lock_guard guard(lock_);
    return unplugged_;
}

void pad::leave_unanswered(std::uint8_t report_id) {
    const std::lock_guard guard(lock_);
    unanswered_.insert(report_id);
}

void pad::answer_again(std::uint8_t report_id) {
    const std::lock_guard guard(lock_);
    unanswered_.erase(report_id);
    std::erase_if(short_answers_, [&](const auto &entry) { return entry.first == report_id; });
}

void pad::refuse_region(std::uint8_t number) {
    const std::lock_guard guard(lock_);
    refused_regions_.insert(number);
}

void pad::answer_short(std::uint8_t report_id, std::size_t length) {
    const std::lock_guard guard(lock_);
    short_answers_.emplace_back(report_id, length);
}

void pad::send_input(std::vector<std::uint8_t> input) {
    const std::lock_guard guard(lock_);
    if (unplugged_) {
        return;
    }
    input_.push_back(std::move(input));
    platform::event_set(input_ready_.get());
}

namespace {

std::vector<std::uint8_t> extended_coordinate(bool pen_down, std::uint16_t x, std::uint16_t y,
                                              std::uint8_t region) {
    std::vector<std::uint8_t> out = report(2);
    writer(out).u8(pen_down ? 1 : 0).le16(x).le16(y).u8(region);
    return out;
}

}  // namespace

void pad::send_stroke(const std::vector<std::pair<std::uint16_t, std::uint16_t>> &points,
                      std::uint8_t region) {
    if (points.empty()) {
        return;
    }
    for (const auto &[x, y] : points) {
        send_input(extended_coordinate(true, x, y, region));
    }
    send_input(extended_coordinate(false, points.back().first, points.back().second, region));
}

void pad::send_button_tap(std::uint8_t region) {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    {
        const std::lock_guard guard(lock_);
        if (region >= 1 && region <= current_.size()) {
            const kelvane_region &r = current_[region - 1U];
            x = static_cast<std::uint16_t>((unsigned{r.x_min} + r.x_max) / 2);
            y = static_cast<std::uint16_t>((unsigned{r.y_min} + r.y_max) / 2);
        }
    }
    send_input(extended_coordinate(true, x, y, region));
    send_input(extended_coordinate(false, x, y, region));
}

void pad::unplug() {
    const std::lock_guard guard(lock_);
    unplugged_ = true;
    input_.clear();
    platform::event_set(input_ready_.get());
}

std::vector<sent_report> pad::sent() const {
    const std::lock_guard guard(lock_);
    return sent_;
}

void pad::clear_sent() {
    const std::lock_guard guard(lock_);
    sent_.clear();
}

std::vector<kelvane_region> pad::current_regions() const {
    const std::lock_guard guard(lock_);
    return current_;
}

std::vector<kelvane_region> pad::default_regions() const {
    const std::lock_guard guard(lock_);
    return defaults_;
}

void pad::set_current_region(const kelvane_region &r) {
    const std::lock_guard guard(lock_);
    if (r.number >= 1 && r.number <= current_.size()) {
        current_[r.number - 1U] = r;
    }
}

std::uint16_t pad::picture_width() const {
    const std::lock_guard guard(lock_);
    return picture_width_;
}

std::uint16_t pad::picture_height() const {
    const std::lock_guard guard(lock_);
    return picture_height_;
}

bool pad::picture_pixel(unsigned x, unsigned y) const {
    const std::lock_guard guard(lock_);
    if (x >= picture_width_ || y >= picture_height_) {
        return false;
    }
    // Column by column, most significant bit first, columns not padded.
    const std::size_t k = std::size_t{x} * picture_height_ + y;
    if (k / 8 >= picture_.size()) {
        return false;
    }
    return field(picture_[k / 8], static_cast<unsigned>(7 - k % 8), 1) != 0;
}

std::uint8_t pad::region_count() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::uint8_t>(current_.size());
}

std::vector<std::uint8_t> pad::identity_block() const {
    const std::lock_guard guard(lock_);
    return identity_block_;
}

bool pad::in_session() const {
    const std::lock_guard guard(lock_);
    return in_session_;
}

}  // namespace sim
