/*
 * Turns messages into wire bytes and back, with one layout table steering both directions.
 * Encoding walks a message twice through the same template, first to count its bytes and then to
 * write them, so a message that is too long is refused before the buffer is touched. Decoding
 * pulls fields from a byte source in wire order and stops at the first failure, whose kind the
 * reader keeps for the caller. Received blocks either own their bytes or point into a room given
 * by the caller, and the rest of the decoding path is shared between the two.
 */
#include "remote/protocol.h"

#include <cstring>

#include "device/last_error.h"
#include "platform/byte_order.h"

remote_block remote_block::copy_of(const void *source, std::uint32_t length) {
    remote_block block;
    block.length = length;
    // The array starts zeroed, so the extra byte is already the terminator, and a zero length
    // still gives a non-null pointer, which makes the block present.
    block.bytes = std::make_unique<std::uint8_t[]>(std::size_t{length} + 1);
    // memcpy must not be given a null source even for zero bytes, and an empty text may have one.
    if (length > 0) {
        std::memcpy(block.bytes.get(), source, length);
    }
    return block;
}

remote_block remote_block::copy_of(std::string_view text) {
    return copy_of(text.data(), static_cast<std::uint32_t>(text.size()));
}

remote_block remote_block::lend(const void *source, std::uint32_t length) {
    // Gives a zero-length block an address, so that it counts as present even when the source is
    // null. It is static because the block keeps only the pointer.
    static const std::uint8_t nothing = 0;
    remote_block block;
    block.length = length;
    block.lent = length > 0 ? static_cast<const std::uint8_t *>(source) : &nothing;
    return block;
}

remote_block remote_block::lend(std::string_view text) {
    return lend(text.data(), static_cast<std::uint32_t>(text.size()));
}

void remote_message_free(remote_message *message) {
    delete message;
}

remote_message_ptr remote_message_new(std::uint32_t type) {
    remote_message_ptr message(new remote_message{});
    message->type = type;
    return message;
}

namespace {

// How the payload of a type is laid out on the wire.
enum class layout { header, path, status_answer, read_answer, path_data, feature_query, devices };

// Types without a payload (1, 17 and 18) fall to the default, and so would an unknown type.
// Callers therefore check known_type first. A new type with a payload needs a case here, or its
// fields are silently left out.
layout layout_of(std::uint32_t type) {
    switch (type) {
        case remote_type::device_list_response:
            return layout::devices;
        case remote_type::open_request:
        case remote_type::close_request:
        case remote_type::read_request:
        case remote_type::device_arrived:
        case remote_type::device_removed:
            return layout::path;
        case remote_type::open_response:
        case remote_type::close_response:
        case remote_type::write_output_response:
        case remote_type::set_feature_response:
        case remote_type::get_feature_response:
            return layout::status_answer;
        case remote_type::read_response:
            return layout::read_answer;
        case remote_type::write_output_request:
        case remote_type::set_feature_request:
            return layout::path_data;
        case remote_type::get_feature_request:
            return layout::feature_query;
        default:
            return layout::header;
    }
}

// Type 0, which a fresh message has, is refused too.
bool known_type(std::uint32_t type) {
    return type >= 1 && type <= remote_type::last;
}

// Counts the bytes that a message takes, without writing them.
struct counter {
    std::size_t pos = 0;
    void u8(std::uint8_t) { pos += 1; }
    void u16(std::uint16_t) { pos += 2; }
    void u32(std::uint32_t) { pos += 4; }
    void sequence(std::uint32_t) { pos += 4; }
    // The length field is counted even for an absent block: a path of 10 bytes takes 14, an absent
    // one 4.
    void block(const remote_block &b) { pos += 4 + std::size_t{b.present() ? b.length : 0}; }
};

// Writes into a buffer whose room was counted beforehand.
struct writer {
    // Not owned, and no method checks its bounds: the count made beforehand is the only protection
    // against running past the end.
    std::uint8_t *out;
    std::uint32_t pos = 0;

    void u8(std::uint8_t value) { out[pos++] = value; }
    void u16(std::uint16_t value) {
        kelvane_put_be16(out + pos, value);
        pos += 2;
    }
    void u32(std::uint32_t value) {
        kelvane_put_be32(out + pos, value);
        pos += 4;
    }
    // The one number of the protocol that goes least significant byte first.
    void sequence(std::uint32_t value) {
        kelvane_put_le32(out + pos, value);
        pos += 4;
    }
    void block(const remote_block &b) {
        // Absent and empty blocks look the same on the wire, both a zero length; the decoder picks
        // one of them by message type.
        const std::uint32_t length = b.present() ? b.length : 0;
        u32(length);
        if (length > 0) {
            std::memcpy(out + pos, b.data(), length);
            pos += length;
        }
    }
};

// The header, the sequence least significant byte first, then the payload of the type.
template <class Sink>
void put_message(Sink &w, const remote_message &message) {
    // Both sinks must offer the same methods, and the field order here must match decode_payload,
    // which reads the fields back in the same sequence.
    w.u8(static_cast<std::uint8_t>(message.type));
    w.sequence(message.sequence);
    switch (layout_of(message.type)) {
        case layout::header:
            break;
        case layout::path:
            w.block(message.path);
            break;
        case layout::status_answer:
            w.block(message.path);
            w.u8(message.status);
            w.block(message.data);
            break;
        case layout::read_answer:
            w.block(message.path);
            w.u8(message.status);
            w.u8(message.extra);
            w.block(message.data);
            break;
        case layout::path_data:
            w.block(message.path);
            w.block(message.data);
            break;
        case layout::feature_query:
            w.block(message.path);
            w.u8(message.report_id);
            w.u32(message.report_length);
            break;
        case layout::devices:
            // The count is a single byte: 256 entries would be announced as 0, which is why the
            // encoder refuses long lists before coming here.
            w.u8(static_cast<std::uint8_t>(message.devices.size()));
            for (const auto &entry : message.devices) {
                w.block(entry.path);
                w.u16(entry.product_id);
                w.u16(entry.vendor_id);
                w.block(entry.product_name);
                w.block(entry.manufacturer);
            }
            break;
    }
}

}  // namespace

std::int32_t remote_message_encode(const remote_message &message, remote_encoding &out) {
    // Cleared first, so that a refused message leaves an encoding of length 0 instead of the
    // previous one's length.
    out.length = 0;
    if (!known_type(message.type)) {
        kelvane_set_last_error("Unknown message type %hhu\n",
                               static_cast<unsigned char>(message.type));
        return 0;
    }
    if (message.type == remote_type::device_list_response && message.devices.size() > 255) {
        kelvane_set_last_error("A device list holds at most 255 pads, not %zu.\n",
                               message.devices.size());
        return 0;
    }
    // An open request with a 10-byte path counts 5 for the header, 4 for the length and 10 for the
    // text, 19 in all. Exactly 4096 bytes still fit.
    counter size;
    put_message(size, message);
    if (size.pos > remote_message_limit) {
        kelvane_set_last_error(
            "A message of type %u would take %zu bytes, more than the %u a message may hold.\n",
            message.type, size.pos, remote_message_limit);
        return 0;
    }
    writer w{out.bytes.data()};
    put_message(w, message);
    out.length = w.pos;
    return 1;
}

namespace {

// Reads field by field; the first failure sticks.
struct reader {
    remote_byte_source source;
    void *context;
    remote_decode_failure failure = remote_decode_failure::none;
    // Where blocks are laid when decoding into a room; without one each block has its own bytes.
    std::span<std::uint8_t> room = {};
    // A flag of its own, because an empty room must fail with no_room and not fall back to
    // allocating.
    bool into_room = false;

    bool bytes(std::uint8_t *destination, std::uint32_t count) {
        // Keeps the promise that the source is never asked for 0 bytes; an empty block ends here
        // as a success.
        if (count == 0) {
            return true;
        }
        if (source(context, destination, count) != 1) {
            failure = remote_decode_failure::source_failed;
            return false;
        }
        return true;
    }
    bool u8(std::uint8_t &value) { return bytes(&value, 1); }
    bool u16(std::uint16_t &value) {
        std::uint8_t b[2];
        if (!bytes(b, 2)) {
            return false;
        }
        value = kelvane_get_be16(b);
        return true;
    }
    bool u32(std::uint32_t &value) {
        std::uint8_t b[4];
        if (!bytes(b, 4)) {
            return false;
        }
        value = kelvane_get_be32(b);
        return true;
    }
    // A length and its block; a zero length leaves the block absent when zero_is_absent.
    bool block(remote_block &out, bool zero_is_absent) {
        std::uint32_t length = 0;
        if (!u32(length)) {
            return false;
        }
        // Checked before the length is used for an allocation or a room. The limit applies to each
        // block, so a decoded message may be longer in total than one that can be encoded.
        if (length > remote_message_limit) {
            kelvane_set_last_error(
                "Remote message announces a block of %u bytes, more than the %u that can be "
                "received.\n",
                length, remote_message_limit);
            failure = remote_decode_failure::block_too_long;
            return false;
        }
        if (length == 0 && zero_is_absent) {
            out = remote_block{};
            return true;
        }
        if (into_room) {
            // The terminator needs a byte as well: a room of 8 takes a block of 7 and refuses one
            // of 8, and an empty block still uses 1. No error text is set here, only the failure.
            if (room.size() <= length) {
                failure = remote_decode_failure::no_room;
                return false;
            }
            std::uint8_t *laid = room.data();
            room[length] = 0;
            // Moves the room past this block and its terminator, so that the next block cannot
            // overlap it.
            room = room.subspan(std::size_t{length} + 1);
            // Drops any owned bytes, since data() prefers those over lent ones.
            out = remote_block{};
            out.length = length;
            out.lent = laid;
            return bytes(laid, length);
        }
        out.length = length;
        out.bytes = std::make_unique<std::uint8_t[]>(std::size_t{length} + 1);
        return bytes(out.bytes.get(), length);
    }
};

// For the other types an empty path stays a present block of length 0.
bool path_zero_is_absent(std::uint32_t type) {
    return type == remote_type::open_request || type == remote_type::close_request;
}

// An absent reason is printed as "(null)" by the remote device code, while an empty one prints as
// nothing, so this choice shows in error texts.
bool data_zero_is_absent(std::uint32_t type) {
    return type == remote_type::open_response || type == remote_type::close_response ||
           type == remote_type::read_response;
}

bool decode_payload(reader &r, remote_message &m) {
    switch (layout_of(m.type)) {
        case layout::header:
            return true;
        case layout::path:
            return r.block(m.path, path_zero_is_absent(m.type));
        case layout::status_answer:
            // The && chain fixes the reading order and stops at the first failed field, so a later
            // read cannot replace the recorded failure.
            return r.block(m.path, false) && r.u8(m.status) &&
                   r.block(m.data, data_zero_is_absent(m.type));
        case layout::read_answer:
            // With no data the block is absent, and the read loop then succeeds without
            // dispatching any input.
            return r.block(m.path, false) && r.u8(m.status) && r.u8(m.extra) &&
                   r.block(m.data, true);
        case layout::path_data:
            return r.block(m.path, false) && r.block(m.data, false);
        case layout::feature_query:
            return r.block(m.path, false) && r.u8(m.report_id) && r.u32(m.report_length);
        case layout::devices: {
            // Tested before the count is read, so the list's payload is still waiting in the
            // source when this fails.
            if (r.into_room) {
                r.failure = remote_decode_failure::no_room;  // the list would need allocation
                return false;
            }
            std::uint8_t count = 0;
            if (!r.u8(count)) {
                return false;
            }
            // A byte count bounds this at 255 entries. If a later entry fails, those already
            // filled stay in the message and are released with it.
            m.devices.resize(count);
            for (auto &entry : m.devices) {
                if (!r.block(entry.path, false) || !r.u16(entry.product_id) ||
                    !r.u16(entry.vendor_id) || !r.block(entry.product_name, false) ||
                    !r.block(entry.manufacturer, false)) {
                    return false;
                }
            }
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// The header and, for a known type, the payload.
bool decode_message(reader &r, remote_message &message) {
    std::uint8_t header[remote_header_size];
    if (!r.bytes(header, remote_header_size)) {
        return false;
    }
    message.type = header[0];
    // The header bytes 3, 1, 2, 0, 0 give an open request with sequence 1 + 2 * 256 = 513.
    message.sequence = kelvane_get_le32(header + 1);
    if (!known_type(message.type)) {
        kelvane_set_last_error("Unknown message type %hhu\n", header[0]);
        // The header carries no total length, so the payload of an unknown type cannot be skipped.
        r.failure = remote_decode_failure::unknown_type;
        return false;
    }
    return decode_payload(r, message);
}

}  // namespace

remote_message_ptr remote_message_decode(remote_byte_source source, void *context,
                                         remote_decode_failure *failure) {
    reader r{source, context};
    // Type 0 is only a placeholder until the header has been read.
    auto message = remote_message_new(0);
    const bool decoded = decode_message(r, *message);
    if (failure != nullptr) {
        *failure = r.failure;
    }
    // On failure the local pointer releases the message and whatever blocks it had received.
    return decoded ? std::move(message) : nullptr;
}

bool remote_message_decode_into(remote_byte_source source, void *context, remote_message &message,
                                std::span<std::uint8_t> room, remote_decode_failure &failure) {
    reader r{source, context, remote_decode_failure::none, room, true};
    // A reused message loses its old fields and any blocks still pointing into a room, so nothing
    // from an earlier decode shows through.
    message = remote_message{};
    const bool decoded = decode_message(r, message);
    // Written on success too, as none, so the caller need not preset it.
    failure = r.failure;
    return decoded;
}
