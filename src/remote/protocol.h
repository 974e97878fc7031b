#pragma once

// The remote device protocol: the message record, its wire encoding and decoding.
//
// Every message starts with a 5-byte header: the type byte and the sequence number, least
// significant byte first. Every payload number and block length is most significant byte first.
// A block is a 32-bit length and that many bytes; a received block is stored with a zero byte
// behind it, so received texts are zero-terminated.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace remote_type {
inline constexpr std::uint32_t enumerate_request = 1;
inline constexpr std::uint32_t device_list_response = 2;
inline constexpr std::uint32_t open_request = 3;
inline constexpr std::uint32_t open_response = 4;
inline constexpr std::uint32_t close_request = 5;
inline constexpr std::uint32_t close_response = 6;
inline constexpr std::uint32_t read_request = 7;
inline constexpr std::uint32_t read_response = 8;
inline constexpr std::uint32_t write_output_request = 9;
inline constexpr std::uint32_t write_output_response = 10;
inline constexpr std::uint32_t set_feature_request = 11;
inline constexpr std::uint32_t set_feature_response = 12;
inline constexpr std::uint32_t get_feature_request = 13;
inline constexpr std::uint32_t get_feature_response = 14;
inline constexpr std::uint32_t device_arrived = 15;
inline constexpr std::uint32_t device_removed = 16;
inline constexpr std::uint32_t session_query = 17;
inline constexpr std::uint32_t session_reply = 18;
inline constexpr std::uint32_t last = 18;
}  // namespace remote_type

// No encoded message and no received block is longer than this (the receiving ring's size).
inline constexpr std::uint32_t remote_message_limit = 4096;
inline constexpr std::uint32_t remote_header_size = 5;

// A block: its length and, when present, its bytes. A received block has length + 1 bytes of
// which the last is zero, its own or lent from the room it was decoded into; a block of a message
// the module sends may instead lend the caller's bytes for the send. Absent (no bytes) and empty
// (length 0) are different.
struct remote_block {
    std::uint32_t length = 0;
    std::unique_ptr<std::uint8_t[]> bytes;  // owned bytes, with a zero byte behind them
    const std::uint8_t *lent = nullptr;     // or bytes lent by the caller, not owned

    bool present() const { return bytes != nullptr || lent != nullptr; }
    const std::uint8_t *data() const { return bytes != nullptr ? bytes.get() : lent; }
    // The zero-terminated text of a received block, or none when absent.
    const char *text() const { return reinterpret_cast<const char *>(data()); }
    std::string_view view() const {
        return present() ? std::string_view(reinterpret_cast<const char *>(data()), length)
                         : std::string_view();
    }
    // A present block holding a copy of the bytes (empty when length is 0).
    static remote_block copy_of(const void *source, std::uint32_t length);
    static remote_block copy_of(std::string_view text);
    // A present block over the caller's bytes, which must outlive its use; nothing is copied.
    static remote_block lend(const void *source, std::uint32_t length);
    static remote_block lend(std::string_view text);
};

struct remote_device_entry {
    remote_block path;
    std::uint16_t product_id = 0;
    std::uint16_t vendor_id = 0;
    remote_block product_name;
    remote_block manufacturer;
};

// One message of any type; which fields mean something depends on the type. Owns its blocks.
struct remote_message {
    std::uint32_t type = 0;
    std::uint32_t sequence = 0;                // in the module's session_reply: the session tag
    remote_block path;                         // types 3 to 16
    std::uint8_t status = 0;                   // 4, 6, 8, 10, 12, 14: nonzero is success
    std::uint8_t extra = 0;                    // 8: carried, never interpreted
    remote_block data;                         // 4, 6, 8, 9, 10, 11, 12, 14
    std::uint8_t report_id = 0;                // 13
    std::uint32_t report_length = 0;           // 13: bytes wanted, report id included
    std::vector<remote_device_entry> devices;  // 2: at most 255
};

// Releases the message and every block it owns. Accepts none.
void remote_message_free(remote_message *message);

struct remote_message_deleter {
    void operator()(remote_message *message) const { remote_message_free(message); }
};
using remote_message_ptr = std::unique_ptr<remote_message, remote_message_deleter>;

// A new zero-filled message of the type.
remote_message_ptr remote_message_new(std::uint32_t type);

// The wire bytes of one message.
struct remote_encoding {
    std::array<std::uint8_t, remote_message_limit> bytes;
    std::uint32_t length = 0;
};

// Builds the wire bytes. 0 with "Unknown message type %hhu\n" for a type outside 1 to 18, and 0
// with a text of its own for a message that does not fit remote_message_limit bytes (a device
// list of more than 255 entries included); nothing is written past the buffer.
std::int32_t remote_message_encode(const remote_message &message, remote_encoding &out);

// A byte source that delivers exactly count bytes into destination and answers 1, or fails
// (any other answer). It is never asked for 0 bytes.
using remote_byte_source = std::int32_t (*)(void *context, std::uint8_t *destination,
                                            std::uint32_t count);

enum class remote_decode_failure {
    none,
    source_failed,   // the source failed; its own text, if any, stays
    unknown_type,    // "Unknown message type %hhu\n"; only the header was consumed
    block_too_long,  // a block of more than remote_message_limit bytes was announced
    no_room,         // decoding into a room: the message's blocks (or device list) do not fit
};

// Reads exactly one message from the source, field by field; none on failure, with everything
// built so far released. A block length beyond remote_message_limit fails at once, without
// reading or allocating the block: the stream can no longer be followed.
remote_message_ptr remote_message_decode(remote_byte_source source, void *context,
                                         remote_decode_failure *failure = nullptr);

// The same without allocating: the message is decoded into message, whose blocks are laid in
// room and lent from there (each with its zero byte behind it). True on success; false with the
// failure, and no_room when the blocks do not fit or the type holds a device list, after which
// message means nothing.
bool remote_message_decode_into(remote_byte_source source, void *context, remote_message &message,
                                std::span<std::uint8_t> room, remote_decode_failure &failure);

namespace remote_detail {
template <class Source>
std::int32_t call_source(void *context, std::uint8_t *destination, std::uint32_t count) {
    return (*static_cast<Source *>(context))(destination, count);
}
}  // namespace remote_detail

// The same with any callable source: std::int32_t (std::uint8_t *destination, std::uint32_t n).
template <class Source>
requires std::is_invocable_r_v<std::int32_t, Source &, std::uint8_t *, std::uint32_t>
    remote_message_ptr remote_message_decode(Source &&source,
                                             remote_decode_failure *failure = nullptr) {
    using plain = std::remove_reference_t<Source>;
    return remote_message_decode(remote_detail::call_source<plain>,
                                 const_cast<void *>(static_cast<const void *>(&source)), failure);
}

template <class Source>
requires std::is_invocable_r_v<std::int32_t, Source &, std::uint8_t *, std::uint32_t>
bool remote_message_decode_into(Source &&source, remote_message &message,
                                std::span<std::uint8_t> room, remote_decode_failure &failure) {
    using plain = std::remove_reference_t<Source>;
    return remote_message_decode_into(remote_detail::call_source<plain>,
                                      const_cast<void *>(static_cast<const void *>(&source)),
                                      message, room, failure);
}
