/*
 * Checks the remote message format from both ends: what the encoder writes, what the decoder makes
 * of it, and how each of them refuses bad input. Most tests build a message with message() or
 * sample(), turn it into bytes with encode(), and feed those bytes back through a vector_source,
 * whose position shows how far the decoder read. Expected sizes come from documented_size(), which
 * is worked out apart from the encoder, so a layout change has to be made in both places. Failures
 * are judged by the returned value, the failure code and the thread's last error text together.
 */
#include "remote/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/last_error.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A refused message is recorded as a test failure with the encoder's error text, but the test goes
// on with whatever length the encoder left.
bytes encode(const remote_message &m) {
    remote_encoding out;
    EXPECT_EQ(remote_message_encode(m, out), 1) << last_error_text();
    return bytes(out.bytes.begin(), out.bytes.begin() + out.length);
}

// Serves the bytes, failing once `fail_at` bytes have been delivered.
struct vector_source {
    // Held by reference, so the vector must outlive the source. The order of the fields matters
    // too, because tests fill data and fail_at by position.
    const bytes &data;
    std::size_t fail_at = SIZE_MAX;
    std::size_t pos = 0;
    std::int32_t operator()(std::uint8_t *destination, std::uint32_t n) {
        // A read is all or nothing: one that would cross the end or fail_at copies nothing and
        // leaves pos alone. With pos 5 and fail_at 7, a read of 2 bytes succeeds and a read of 3
        // fails.
        if (pos + n > data.size() || pos + n > fail_at) {
            return 0;
        }
        std::memcpy(destination, data.data() + pos, n);
        pos += n;
        return 1;
    }
};

remote_message_ptr decode(const bytes &data, remote_decode_failure *failure = nullptr,
                          std::size_t *consumed = nullptr) {
    vector_source source{data};
    auto m = remote_message_decode(source, failure);
    // Set after a failed decode as well, so a test can check how many bytes were taken before the
    // refusal.
    if (consumed != nullptr) {
        *consumed = source.pos;
    }
    return m;
}

// Accepts numbers that belong to no message type, which the rejection test relies on. Fields other
// than the type and sequence stay as remote_message_new left them.
remote_message_ptr message(std::uint32_t type, std::uint32_t sequence) {
    auto m = remote_message_new(type);
    m->sequence = sequence;
    return m;
}

remote_block text(const std::string &s) {
    return remote_block::copy_of(s);
}

}  // namespace

TEST(RemoteProtocol, EncodesTheDocumentedByteVectors) {
    // Two byte orders meet here: the sequence 10 goes out low byte first as 0A 00 00 00, while the
    // path length 2 goes out high byte first as 00 00 00 02.
    auto open = message(remote_type::open_request, 10);
    open->path = text("ab");
    EXPECT_EQ(encode(*open), (bytes{0x03, 0x0A, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'}));

    // 300 is 0x012C, so the sequence travels as 2C 01 00 00. The message has no blocks and ends
    // after its 5-byte header.
    auto reply = message(remote_type::session_reply, 300);
    EXPECT_EQ(encode(*reply), (bytes{0x12, 0x2C, 0x01, 0, 0}));

    // After the path come the report id in one byte and the report length in four, high byte
    // first. That makes 5 + 4 + 2 + 1 + 4 = 16 bytes.
    auto get = message(remote_type::get_feature_request, 0x01020304);
    get->path = text("ab");
    get->report_id = 100;
    get->report_length = 10;
    EXPECT_EQ(encode(*get), (bytes{0x0D, 4, 3, 2, 1, 0, 0, 0, 2, 'a', 'b', 100, 0, 0, 0, 10}));

    // The count is a single byte. Each device then gives its path, product id, vendor id, product
    // name and manufacturer, with the ids high byte first: 512 is 02 00 and 31294 is 7A 3E.
    auto list = message(remote_type::device_list_response, 11);
    remote_device_entry entry;
    entry.path = text("p");
    entry.product_id = 512;
    entry.vendor_id = 31294;
    entry.product_name = text("n");
    entry.manufacturer = text("m");
    list->devices.push_back(std::move(entry));
    EXPECT_EQ(encode(*list), (bytes{0x02, 11,   0, 0, 0, 1, 0,   0, 0, 1, 'p', 0x02, 0x00,
                                    0x7A, 0x3E, 0, 0, 0, 1, 'n', 0, 0, 0, 1,   'm'}));

    // The status and the extra byte sit between the path and the length of the data.
    auto read = message(remote_type::read_response, 12);
    read->path = text("p");
    read->status = 1;
    read->extra = 0xEE;
    read->data = text("xy");
    EXPECT_EQ(encode(*read),
              (bytes{0x08, 12, 0, 0, 0, 0, 0, 0, 1, 'p', 1, 0xEE, 0, 0, 0, 2, 'x', 'y'}));
}

TEST(RemoteProtocol, RejectsUnknownTypesBothWays) {
    // 0 lies just below the lowest type, 19 just above session_reply (18), and 255 is the largest
    // value the type byte can hold.
    for (const std::uint32_t type : {0u, 19u, 255u}) {
        SCOPED_TRACE(type);
        auto m = message(type, 1);
        remote_encoding out;
        EXPECT_EQ(remote_message_encode(*m, out), 0);
        EXPECT_EQ(std::string(last_error_text()),
                  "Unknown message type " + std::to_string(type) + "\n");

        // Only the header is consumed; the following byte starts the next message.
        const bytes wire{static_cast<std::uint8_t>(type), 1, 0, 0, 0, 0x01, 7, 0, 0, 0};
        vector_source source{wire};
        remote_decode_failure failure{};
        EXPECT_EQ(remote_message_decode(source, &failure), nullptr);
        EXPECT_EQ(failure, remote_decode_failure::unknown_type);
        EXPECT_EQ(std::string(last_error_text()),
                  "Unknown message type " + std::to_string(type) + "\n");
        EXPECT_EQ(source.pos, 5u);
        // The same source carries on at byte 5. Had the decoder read further for the unknown type,
        // this message would start in the wrong place and its type and sequence would not match.
        auto next = remote_message_decode(source);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->type, remote_type::enumerate_request);
        EXPECT_EQ(next->sequence, 7u);
    }
}

namespace {

enum class size_kind { empty, short_fields, longest };

// The documented total size of a message of the type.
std::size_t documented_size(const remote_message &m) {
    const std::size_t p = m.path.length;
    const std::size_t d = m.data.length;
    // Each size is the 5-byte header, 4 bytes for each block's length and the single fields. Type
    // 8 is 5 + 4 + 4 + status + extra = 15, type 9 has neither of those two and is 13, and type 13
    // adds a 1-byte id and a 4-byte length to 9.
    switch (m.type) {
        case 1:
        case 17:
        case 18:
            return 5;
        case 3:
        case 5:
        case 7:
        case 15:
        case 16:
            return 9 + p;
        case 4:
        case 6:
        case 10:
        case 12:
        case 14:
            return 14 + p + d;
        case 8:
            return 15 + p + d;
        case 9:
        case 11:
            return 13 + p + d;
        case 13:
            return 14 + p;
        default: {
            // Header plus the count byte. The 16 for each device are three 4-byte lengths and two
            // 2-byte ids.
            std::size_t size = 6;
            for (const auto &e : m.devices) {
                size += 16 + e.path.length + e.product_name.length + e.manufacturer.length;
            }
            return size;
        }
    }
}

bool has_data(std::uint32_t type) {
    return type == 4 || type == 6 || type == 8 || type == 9 || type == 10 || type == 11 ||
           type == 12 || type == 14;
}

remote_message_ptr sample(std::uint32_t type, size_kind kind) {
    // The longest kind uses the largest sequence, so all four of its bytes are non-zero on the
    // wire. The others use a small one that differs for each type.
    auto m = message(type, kind == size_kind::longest ? 0xFFFFFFFFu : 10 + type);
    if (kind == size_kind::empty) {
        return m;  // absent blocks travel as length 0
    }
    // Set even for types that do not carry these fields. The round trip then expects zero back,
    // which shows that they were not sent.
    m->status = 1;
    m->extra = 0x5A;
    m->report_id = 0xC8;
    m->report_length = 0x01020304;
    if (type == remote_type::device_list_response) {
        const int count = kind == size_kind::longest ? 255 : 2;
        for (int i = 0; i < count; ++i) {
            remote_device_entry e;
            e.path = text(i == 0 && kind == size_kind::longest ? std::string(10, 'P')
                                                               : "p" + std::to_string(i));
            // The id of device 254 is 0x0102 + 254 = 0x0200, so a long list also carries into the
            // high byte.
            e.product_id = static_cast<std::uint16_t>(0x0102 + i);
            e.vendor_id = 0x7A3E;
            e.product_name = text(kind == size_kind::longest ? "" : "name");
            e.manufacturer = text(kind == size_kind::longest ? "" : "maker");
            m->devices.push_back(std::move(e));
        }
        if (kind == size_kind::longest) {
            // 6 + 255 * 16 + the first path's 10 bytes: exactly one full message.
            for (auto &e : m->devices) {
                if (&e != &m->devices[0]) {
                    e.path = text("");
                }
            }
        }
        return m;
    }
    const bool with_path = type >= 3 && type <= 16;
    if (kind == size_kind::short_fields) {
        if (with_path) {
            m->path = text("\\\\?\\hid#ab");
        }
        if (has_data(type)) {
            // The length is given because the data contains a zero byte; a string made from the
            // literal alone would stop after the first byte.
            m->data = remote_block::copy_of("\x01\x00\xFF", 3);
        }
        return m;
    }
    // Longest: fill the message to exactly 4096 bytes.
    const std::size_t fixed = documented_size(*m);
    if (has_data(type)) {
        m->path = text(std::string(100, 'q'));
        // For type 8 this is 4096 - 15 - 100 = 3981 bytes of data beside the 100-byte path.
        bytes fill(remote_message_limit - fixed - 100);
        for (std::size_t i = 0; i < fill.size(); ++i) {
            // Seven is odd, so the pattern goes through all 256 byte values before it repeats, and
            // a lost or shifted byte shows up in the comparison.
            fill[i] = static_cast<std::uint8_t>(i * 7);
        }
        m->data = remote_block::copy_of(fill.data(), static_cast<std::uint32_t>(fill.size()));
    } else if (with_path) {
        // Types without data put the whole remainder in the path, 4096 - 9 = 4087 bytes for type
        // 3. Types 1, 17 and 18 have nothing to fill and stay at 5 bytes.
        m->path = text(std::string(remote_message_limit - fixed, 'q'));
    }
    return m;
}

// A length of 0 on the wire can mean an absent block or a present, empty one, depending on the
// type and field, so the caller says which is expected. A failed ASSERT here leaves only this
// helper, and the calling test goes on.
void expect_block(const remote_block &got, const remote_block &sent, bool zero_is_absent) {
    if (sent.length == 0) {
        EXPECT_EQ(got.present(), !zero_is_absent);
        if (got.present()) {
            EXPECT_EQ(got.length, 0u);
            // An empty block that is present still has its closing zero byte.
            EXPECT_EQ(got.bytes[0], 0);
        }
        return;
    }
    ASSERT_TRUE(got.present());
    EXPECT_EQ(got.view(), sent.view());
    EXPECT_EQ(got.bytes[got.length], 0) << "received blocks end with a zero byte";
}

}  // namespace

TEST(RemoteProtocol, EveryTypeRoundTripsWithEmptyShortAndLongestFields) {
    for (std::uint32_t type = 1; type <= remote_type::last; ++type) {
        for (const auto kind : {size_kind::empty, size_kind::short_fields, size_kind::longest}) {
            SCOPED_TRACE("type " + std::to_string(type) + " kind " +
                         std::to_string(static_cast<int>(kind)));
            const auto sent = sample(type, kind);
            const bytes wire = encode(*sent);
            EXPECT_EQ(wire.size(), documented_size(*sent));
            if (kind == size_kind::longest && type != 1 && type != 17 && type != 18) {
                EXPECT_EQ(wire.size(), remote_message_limit);
            }
            std::size_t consumed = 0;
            const auto got = decode(wire, nullptr, &consumed);
            ASSERT_NE(got, nullptr) << last_error_text();
            EXPECT_EQ(consumed, wire.size());
            EXPECT_EQ(got->type, type);
            EXPECT_EQ(got->sequence, sent->sequence);
            // Only these two requests treat an empty path as none at all; the other types with a
            // path give back an empty block.
            const bool path_absent_when_empty = type == 3 || type == 5;
            const bool data_absent_when_empty = type == 4 || type == 6 || type == 8;
            if (type >= 3 && type <= 16) {
                expect_block(got->path, sent->path, path_absent_when_empty);
            } else {
                EXPECT_FALSE(got->path.present());
            }
            if (has_data(type)) {
                expect_block(got->data, sent->data, data_absent_when_empty);
            } else {
                EXPECT_FALSE(got->data.present());
            }
            // Types 9 and 11 carry data but no status byte, so the decoded status has to stay 0.
            const bool status_type = has_data(type) && type != 9 && type != 11;
            EXPECT_EQ(got->status, status_type ? sent->status : 0);
            EXPECT_EQ(got->extra, type == 8 ? sent->extra : 0);
            EXPECT_EQ(got->report_id, type == 13 ? sent->report_id : 0);
            EXPECT_EQ(got->report_length, type == 13 ? sent->report_length : 0u);
            // Has to stop the test on a mismatch, because the loop below indexes the sent list by
            // the received size.
            ASSERT_EQ(got->devices.size(), type == 2 ? sent->devices.size() : 0u);
            for (std::size_t i = 0; i < got->devices.size(); ++i) {
                const auto &g = got->devices[i];
                const auto &s = sent->devices[i];
                expect_block(g.path, s.path, false);
                expect_block(g.product_name, s.product_name, false);
                expect_block(g.manufacturer, s.manufacturer, false);
                EXPECT_EQ(g.product_id, s.product_id);
                EXPECT_EQ(g.vendor_id, s.vendor_id);
            }
        }
    }
}

TEST(RemoteProtocol, DecodingIntoARoomGivesTheSameMessageOrSaysItHasNoRoom) {
    for (std::uint32_t type = 1; type <= remote_type::last; ++type) {
        for (const auto kind : {size_kind::empty, size_kind::short_fields, size_kind::longest}) {
            SCOPED_TRACE("type " + std::to_string(type) + " kind " +
                         std::to_string(static_cast<int>(kind)));
            const bytes wire = encode(*sample(type, kind));
            const auto expected = decode(wire);
            ASSERT_NE(expected, nullptr);
            std::size_t needed = 0;
            for (const remote_block *b : {&expected->path, &expected->data}) {
                // A present block takes its length plus one byte for the closing zero, even when
                // it is empty. A 10-byte path and 3 bytes of data need 11 + 4 = 15.
                needed += b->present() ? b->length + 1 : 0;
            }
            // A room one byte short, and one that fits exactly, each with a guard byte behind it.
            for (const std::size_t size : {needed - (needed > 0 ? 1 : 0), needed}) {
                // A device list is refused with no_room whatever the size of the room. Its own
                // path and data are absent, so needed is 0 and both rounds use an empty room.
                const bool fits = size == needed && type != remote_type::device_list_response;
                // The guard is not zero, so a closing zero written one byte too far would change
                // it. The room is declared before the message, so it outlives the blocks that
                // point into it.
                bytes room(size + 1, 0xAB);
                vector_source source{wire};
                remote_message got;
                remote_decode_failure failure = remote_decode_failure::none;
                const bool decoded = remote_message_decode_into(
                    source, got, std::span<std::uint8_t>(room.data(), size), failure);
                EXPECT_EQ(room.back(), 0xAB) << "written past the room";
                if (!fits) {
                    if (needed > 0 || type == remote_type::device_list_response) {
                        EXPECT_FALSE(decoded);
                        EXPECT_EQ(failure, remote_decode_failure::no_room);
                    }
                    continue;
                }
                ASSERT_TRUE(decoded) << last_error_text();
                EXPECT_EQ(source.pos, wire.size());
                EXPECT_EQ(got.type, expected->type);
                EXPECT_EQ(got.sequence, expected->sequence);
                EXPECT_EQ(got.status, expected->status);
                EXPECT_EQ(got.extra, expected->extra);
                EXPECT_EQ(got.report_id, expected->report_id);
                EXPECT_EQ(got.report_length, expected->report_length);
                const std::pair<const remote_block *, const remote_block *> blocks[] = {
                    {&got.path, &expected->path}, {&got.data, &expected->data}};
                for (const auto &[g, e] : blocks) {
                    ASSERT_EQ(g->present(), e->present());
                    if (g->present()) {
                        EXPECT_EQ(g->view(), e->view());
                        EXPECT_EQ(g->text()[g->length], '\0');
                        // The blocks must point into the caller's room, not into storage of their
                        // own.
                        EXPECT_GE(g->data(), room.data());
                        EXPECT_LE(g->data() + g->length, room.data() + size);
                    }
                }
            }
        }
    }
}

TEST(RemoteProtocol, ZeroLengthBlocksFollowTheRulesOfEachType) {
    struct zero_case {
        std::uint32_t type;
        bool path_present;
        bool data_present;  // for types that carry data
    };
    // The messages are sent with no block set, so each length on the wire is 0 and the type alone
    // decides the outcome. Types without a data field expect data to be absent.
    const zero_case cases[] = {
        {3, false, false}, {5, false, false}, {7, true, false}, {15, true, false},
        {16, true, false}, {4, true, false},  {6, true, false}, {8, true, false},
        {9, true, true},   {10, true, true},  {11, true, true}, {12, true, true},
        {13, true, false}, {14, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const auto wire = encode(*message(c.type, 20));
        const auto got = decode(wire);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->path.present(), c.path_present);
        EXPECT_EQ(got->data.present(), c.data_present);
    }
}

TEST(RemoteProtocol, DeviceListsOfNoneAndOf255Pads) {
    const auto none = decode(bytes{2, 10, 0, 0, 0, 0});
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->devices.empty());

    auto full = sample(remote_type::device_list_response, size_kind::longest);
    ASSERT_EQ(full->devices.size(), 255u);
    const auto got = decode(encode(*full));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->devices.size(), 255u);
    EXPECT_EQ(got->devices[254].product_id, 0x0102 + 254);

    // A 256th device no longer fits the one-byte count, and its 16 bytes would also take the
    // message from 4096 to 4112. The refusal leaves the output length at 0.
    full->devices.emplace_back();
    remote_encoding out;
    EXPECT_EQ(remote_message_encode(*full, out), 0);
    EXPECT_EQ(out.length, 0u);
}

TEST(RemoteProtocol, ReadResponseDecodesTheSameWhateverItsExtraByte) {
    // The extra byte must reach the caller unchanged and must not affect how the status before it
    // or the data after it is read.
    for (const int extra_value : {0x00, 0x01, 0x7F, 0xFF}) {
        const auto extra = static_cast<std::uint8_t>(extra_value);
        const bytes wire{8, 10, 0, 0, 0, 0, 0, 0, 0, 1, extra, 0, 0, 0, 2, 0x02, 0x40};
        const auto got = decode(wire);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->status, 1);
        EXPECT_EQ(got->extra, extra);
        EXPECT_EQ(got->data.view(), std::string_view("\x02\x40", 2));
        EXPECT_EQ(got->path.length, 0u);
        EXPECT_TRUE(got->path.present());
    }
}

TEST(RemoteProtocol, EncoderRefusesMessagesBeyondOneBuffer) {
    auto m = message(remote_type::set_feature_request, 10);
    m->path = text("ab");
    // One byte too many: 13 fixed bytes + 2 of path + 4082 of data = 4097, the number the error
    // text must name.
    bytes big(remote_message_limit - 13 - 2 + 1);
    m->data = remote_block::copy_of(big.data(), static_cast<std::uint32_t>(big.size()));
    remote_encoding out;
    EXPECT_EQ(remote_message_encode(*m, out), 0);
    EXPECT_NE(std::string(last_error_text()).find("4097 bytes"), std::string::npos)
        << last_error_text();
    EXPECT_EQ(out.length, 0u);
}

TEST(RemoteProtocol, BlockOfMoreThanTheRingIsRefusedWithoutReadingIt) {
    // get_feature_response: a 4096-byte data block is the largest that can be received.
    bytes largest{14, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x10, 0x00};
    // The whole message is 14 + 4096 = 4110 bytes, more than the encoder would send. It still
    // decodes, because the receiving limit applies to each block by itself.
    largest.resize(largest.size() + 4096, 0xAB);
    const auto got = decode(largest);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data.length, 4096u);

    struct too_long {
        const char *name;
        bytes wire;
        std::size_t consumed;  // through the offending length
    };
    // The lengths are 4097, just over the limit; 0xFFFFFFFF, which would wrap to 0 if one were
    // added for the closing zero; and 0x80000000, which is negative as a signed number. No block
    // bytes follow them, so a decoder that tried to read the block would report source_failed
    // instead.
    const too_long cases[] = {
        {"path", {4, 10, 0, 0, 0, 0, 0, 0x10, 0x01}, 9},
        {"data", {12, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, 14},
        {"device text", {2, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0x80, 0, 0, 0}, 18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remote_decode_failure failure{};
        std::size_t consumed = 0;
        EXPECT_EQ(decode(c.wire, &failure, &consumed), nullptr);
        EXPECT_EQ(failure, remote_decode_failure::block_too_long);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_NE(std::string(last_error_text()).find("more than the 4096"), std::string::npos);
    }
}

TEST(RemoteProtocol, DecodingFailsCleanlyWhenTheSourceFailsAtAnyByte) {
    std::vector<remote_message_ptr> messages;
    for (std::uint32_t type = 1; type <= remote_type::last; ++type) {
        messages.push_back(sample(type, size_kind::short_fields));
    }
    for (const auto &m : messages) {
        const bytes wire = encode(*m);
        for (std::size_t k = 0; k < wire.size(); ++k) {
            SCOPED_TRACE("type " + std::to_string(m->type) + " failing at byte " +
                         std::to_string(k));
            // The source sets no text of its own when it fails, so finding this text afterwards
            // proves that the decoder leaves the source's error in place.
            kelvane_set_last_error("source text");
            vector_source source{wire, k};
            remote_decode_failure failure{};
            EXPECT_EQ(remote_message_decode(source, &failure), nullptr);
            EXPECT_EQ(failure, remote_decode_failure::source_failed);
            EXPECT_STREQ(last_error_text(), "source text");
        }
        // A limit equal to the message size never triggers, which shows that the failures above
        // came from the cut and not from the message.
        vector_source whole{wire, wire.size()};
        EXPECT_NE(remote_message_decode(whole), nullptr);
    }
}

TEST(RemoteProtocol, DecodesFromAFunctionPointerAndContext) {
    const bytes wire{17, 1, 2, 3, 4};
    vector_source source{wire};
    auto read = [](void *context, std::uint8_t *destination, std::uint32_t n) -> std::int32_t {
        return (*static_cast<vector_source *>(context))(destination, n);
    };
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer. The
    // source travels as the context pointer and is handed back on each read.
    const auto got = remote_message_decode(+read, &source);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, remote_type::session_query);
    // The bytes 1, 2, 3, 4 are read low byte first, which gives 0x04030201.
    EXPECT_EQ(got->sequence, 0x04030201u);
}
