#include "sim/uhid_pad.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace sim {
namespace {

using bytes = std::vector<std::uint8_t>;

// The reports of a pad with the default description, with their lengths including the id byte.
const std::map<std::uint8_t, std::uint32_t> feature_lengths = {
    {100, 10}, {11, 65},   {22, 9},    {23, 9},   {26, 2049}, {10, 2},
    {115, 2},  {110, 197}, {111, 197}, {112, 50}, {103, 2049}};
const std::map<std::uint8_t, std::uint32_t> input_lengths = {
    {1, 6}, {2, 7}, {3, 11}, {12, 231}, {254, 22}};
constexpr std::uint8_t output_id = 5;
constexpr std::uint32_t output_length = 64;

void append_report(bytes &d, std::uint8_t id, std::uint32_t length, std::uint8_t main_item) {
    const std::uint32_t count = length - 1;
    const bytes item = {0x85,
                        id,
                        0x09,
                        0x01,
                        0x75,
                        0x08,
                        0x96,
                        static_cast<std::uint8_t>(count),
                        static_cast<std::uint8_t>(count >> 8),
                        main_item,
                        0x02};
    d.insert(d.end(), item.begin(), item.end());
}

std::string unique_uniq() {
    static std::atomic<unsigned> next = 0;
    return "kelvane-" + process_tag() + "-" + std::to_string(next++);
}

// The text into a fixed field of an event, cut to leave its terminator.
template <std::size_t size>
void put_text(std::uint8_t (&field)[size], const std::string &text) {
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

std::vector<std::uint8_t> uhid_pad_report_descriptor() {
    bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00};
    for (const auto &[id, length] : input_lengths) {
        append_report(d, id, length, 0x81);
    }
    append_report(d, output_id, output_length, 0x91);
    for (const auto &[id, length] : feature_lengths) {
        append_report(d, id, length, 0xB1);
    }
    d.push_back(0xC0);
    return d;
}

uhid_pad::uhid_pad(std::shared_ptr<pad> firmware, uhid_pad_options options)
    : firmware_(std::move(firmware)), options_(std::move(options)) {
    if (options_.uniq.empty()) {
        options_.uniq = unique_uniq();
    }
    device_ = open_uhid_device();
    if (device_ == nullptr) {
        return;
    }
    stop_ = platform::event_create(true);
    if (stop_ == nullptr) {
        return;
    }
    uhid::event create{};
    create.type = uhid::create2;
    auto &c = create.u.create2;
    put_text(c.name, options_.name);
    put_text(c.uniq, options_.uniq);
    const bytes descriptor = uhid_pad_report_descriptor();
    std::memcpy(c.rd_data, descriptor.data(), descriptor.size());
    c.rd_size = static_cast<std::uint16_t>(descriptor.size());
    c.bus = 0x03;  // USB
    c.vendor = firmware_->identity().vendor_id;
    c.product = firmware_->identity().product_id;
    if (!send(create)) {
        return;
    }
    created_ = true;
    thread_ = std::thread([this] { serve(); });
}

uhid_pad::~uhid_pad() {
    destroy();
    if (stop_ != nullptr) {
        platform::event_set(stop_.get());
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool uhid_pad::send_input(const std::vector<std::uint8_t> &report) {
    uhid::event input{};
    input.type = uhid::input2;
    const std::size_t size = std::min(report.size(), sizeof input.u.input2.data);
    input.u.input2.size = static_cast<std::uint16_t>(size);
    std::memcpy(input.u.input2.data, report.data(), size);
    return send(input);
}

void uhid_pad::destroy() {
    const std::lock_guard guard(destroy_lock_);
    if (created_) {
        uhid::event destroy{};
        destroy.type = uhid::destroy;
        send(destroy);
        created_ = false;
    }
}

bool uhid_pad::send(const uhid::event &event) {
    return device_->write_event(event);
}

void uhid_pad::serve() {
    const platform::event *const events[] = {stop_.get(), firmware_->input_ready()};
    for (;;) {
        // Once unplugged, the firmware's ready event stays set: it is no longer watched.
        const int count = created_ ? 2 : 1;
        uhid::event event{};
        const int which =
            device_->read_event_beside(event, events, static_cast<std::size_t>(count));
        if (which == 1 && count == 2) {
            pass_inputs();
            continue;
        }
        if (which != count) {
            return;  // stopped, or the wait or the read failed
        }
        answer(event);
    }
}

void uhid_pad::pass_inputs() {
    while (std::optional<bytes> report = firmware_->next_input()) {
        send_input(*report);
    }
    if (firmware_->unplugged()) {
        destroy();
    }
}

void uhid_pad::answer(const uhid::event &event) {
    uhid::event reply{};
    switch (event.type) {
        case uhid::get_report: {
            const auto found = feature_lengths.find(event.u.get_report.rnum);
            // Built from its first byte: indexing a vector of a length gcc cannot see is non-zero
            // draws a false null-dereference warning at -O2.
            bytes report{event.u.get_report.rnum};
            report.resize(found != feature_lengths.end() ? found->second : 1);
            const bool answered = found != feature_lengths.end() &&
                                  firmware_->get_feature(report.data(), report.size());
            reply.type = uhid::get_report_reply;
            reply.u.get_report_reply.id = event.u.get_report.id;
            reply.u.get_report_reply.err = answered ? 0 : uhid::io_error;
            reply.u.get_report_reply.size =
                answered ? static_cast<std::uint16_t>(report.size()) : 0;
            std::memcpy(reply.u.get_report_reply.data, report.data(), report.size());
            send(reply);
            break;
        }
        case uhid::set_report: {
            // The arrays of the kernel's packed structs are taken through plain pointers: bound
            // to a reference (a forwarding one, say), GCC would bind a copy of the array instead.
            const std::uint8_t *const data = event.u.set_report.data;
            const std::size_t size = std::min<std::size_t>(event.u.set_report.size, uhid::data_max);
            const bool accepted = firmware_->set_feature(data, size);
            // Told before the answer, so that whoever sent the report finds it told once the
            // sending call has returned.
            if (options_.on_received) {
                options_.on_received(
                    {sent_report::kind::feature, bytes(data, data + size), accepted});
            }
            reply.type = uhid::set_report_reply;
            reply.u.set_report_reply.id = event.u.set_report.id;
            reply.u.set_report_reply.err = accepted ? 0 : uhid::io_error;
            send(reply);
            break;
        }
        case uhid::output: {
            const std::uint8_t *const data = event.u.output.data;
            const std::size_t size = std::min<std::size_t>(event.u.output.size, uhid::data_max);
            const bool accepted = firmware_->write_output(data, size);
            if (options_.on_received) {
                options_.on_received(
                    {sent_report::kind::output, bytes(data, data + size), accepted});
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace sim
