#pragma once

// The events of the kernel's uhid device (<linux/uhid.h>), laid out as the kernel reads and writes
// them, for every system that reaches the device: Linux itself, and Windows programs under Wine,
// whose file calls hand the bytes through unchanged. Only the events a pad uses are spelled out.

#include <cstddef>
#include <cstdint>

namespace sim::uhid {

// The events a pad sends or answers; the kernel's others (start, stop, open, close) need nothing.
enum event_type : std::uint32_t {
    destroy = 1,
    output = 6,
    get_report = 9,
    get_report_reply = 10,
    create2 = 11,
    input2 = 12,
    set_report = 13,
    set_report_reply = 14,
};

inline constexpr std::size_t data_max = 4096;
inline constexpr std::size_t descriptor_max = 4096;

#pragma pack(push, 1)
struct create2_request {
    std::uint8_t name[128];
    std::uint8_t phys[64];
    std::uint8_t uniq[64];
    std::uint16_t rd_size;
    std::uint16_t bus;
    std::uint32_t vendor;
    std::uint32_t product;
    std::uint32_t version;
    std::uint32_t country;
    std::uint8_t rd_data[descriptor_max];
};
struct input2_request {
    std::uint16_t size;
    std::uint8_t data[data_max];
};
struct output_request {
    std::uint8_t data[data_max];
    std::uint16_t size;
    std::uint8_t rtype;
};
struct get_report_request {
    std::uint32_t id;
    std::uint8_t rnum;
    std::uint8_t rtype;
};
struct get_report_reply_request {
    std::uint32_t id;
    std::uint16_t err;
    std::uint16_t size;
    std::uint8_t data[data_max];
};
struct set_report_request {
    std::uint32_t id;
    std::uint8_t rnum;
    std::uint8_t rtype;
    std::uint16_t size;
    std::uint8_t data[data_max];
};
struct set_report_reply_request {
    std::uint32_t id;
    std::uint16_t err;
};

struct event {
    std::uint32_t type;
    union {
        output_request output;
        get_report_request get_report;
        get_report_reply_request get_report_reply;
        create2_request create2;
        input2_request input2;
        set_report_request set_report;
        set_report_reply_request set_report_reply;
        // The kernel's union is 8-byte aligned (by requests not spelled out here), which rounds
        // its size up from that of its largest request, create2.
        std::uint8_t room[4376];
    } u;
};
#pragma pack(pop)

// The kernel's size of an event: every read and write moves exactly one.
static_assert(sizeof(event) == 4380);
static_assert(offsetof(event, u) == 4);

// The error number a refused request answers: the kernel passes it on to the caller as an errno
// value, so it is Linux's EIO on every system.
inline constexpr std::uint16_t io_error = 5;

}  // namespace sim::uhid
