#include "remote/message_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "device/last_error.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes encode(std::uint32_t type, std::uint32_t sequence, const std::string &path,
             const std::string &data = "") {
    auto m = remote_message_new(type);
    m->sequence = sequence;
    m->path = remote_block::copy_of(path);
    if (!data.empty()) {
        m->data = remote_block::copy_of(data);
    }
    remote_encoding out;
    EXPECT_EQ(remote_message_encode(*m, out), 1) << last_error_text();
    return bytes(out.bytes.begin(), out.bytes.begin() + out.length);
}

// Copies the bytes into the cutter's room, as a channel read does; false when they do not fit.
bool feed(message_cutter &cutter, const bytes &chunk) {
    const std::span<std::uint8_t> room = cutter.room();
    if (chunk.size() > room.size()) {
        return false;
    }
    std::copy(chunk.begin(), chunk.end(), room.begin());
    cutter.received(chunk.size());
    return true;
}

}  // namespace

TEST(MessageCutter, WholeMessagesComeOutOfAnyChunkingInOrder) {
    const bytes first = encode(remote_type::device_arrived, 7, "abc");
    const bytes second = encode(remote_type::read_response, 8, "pad", std::string(300, 'r'));
    bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    struct chunking {
        const char *name;
        std::size_t piece;  // bytes per chunk
    };
    for (const chunking &c :
         {chunking{"both in one chunk", both.size()}, chunking{"a chunk per byte", 1},
          chunking{"header split", 3}, chunking{"second split in its block", first.size() + 40}}) {
        SCOPED_TRACE(c.name);
        message_cutter cutter;
        std::vector<remote_message_ptr> cut;
        for (std::size_t pos = 0; pos < both.size(); pos += c.piece) {
            const std::size_t end = std::min(both.size(), pos + c.piece);
            ASSERT_TRUE(feed(cutter, bytes(both.begin() + static_cast<long>(pos),
                                           both.begin() + static_cast<long>(end))));
            for (;;) {
                remote_message_ptr m;
                const cut_status status = cutter.cut(m);
                if (status == cut_status::short_of_bytes) {
                    break;
                }
                ASSERT_EQ(status, cut_status::cut);
                cut.push_back(std::move(m));
            }
        }
        ASSERT_EQ(cut.size(), 2U);
        EXPECT_EQ(cut[0]->sequence, 7U);
        EXPECT_EQ(cut[0]->path.view(), "abc");
        EXPECT_EQ(cut[1]->sequence, 8U);
        EXPECT_EQ(cut[1]->data.view(), std::string(300, 'r'));
        EXPECT_FALSE(cutter.front_sequence().has_value());
    }
}

TEST(MessageCutter, TheFrontSequenceIsKnownOnceItsHeaderIsThere) {
    const bytes wire = encode(remote_type::open_response, 0x01020304, "p");
    message_cutter cutter;
    ASSERT_TRUE(feed(cutter, bytes(wire.begin(), wire.begin() + remote_header_size - 1)));
    EXPECT_FALSE(cutter.front_sequence().has_value());
    ASSERT_TRUE(feed(cutter, bytes(wire.begin() + remote_header_size - 1, wire.end())));
    EXPECT_EQ(cutter.front_sequence(), 0x01020304U);
}

TEST(MessageCutter, AMessageThatDoesNotFitItsRoomIsLeftWholeForACutOfItsOwn) {
    const bytes wire = encode(remote_type::read_response, 9, "pad", "report");
    // Blocks are laid with a zero byte behind each: "pad" and "report" take 4 + 7 bytes.
    const std::size_t needed = 11;
    for (const std::size_t room_size : {needed, needed - 1}) {
        SCOPED_TRACE(room_size);
        message_cutter cutter;
        ASSERT_TRUE(feed(cutter, wire));
        std::vector<std::uint8_t> room(room_size + 1, 0xEE);  // a guard byte behind it
        remote_message laid;
        const cut_status status =
            cutter.cut_into(laid, std::span<std::uint8_t>(room).first(room_size));
        EXPECT_EQ(room.back(), 0xEE) << "nothing is written past the room";
        if (room_size == needed) {
            ASSERT_EQ(status, cut_status::cut);
            EXPECT_EQ(laid.data.view(), "report");
            EXPECT_FALSE(cutter.front_sequence().has_value());
            continue;
        }
        EXPECT_EQ(status, cut_status::no_room);
        remote_message_ptr own;
        ASSERT_EQ(cutter.cut(own), cut_status::cut);
        EXPECT_EQ(own->data.view(), "report");
    }
}

TEST(MessageCutter, AShortMessageLeavesEverythingInPlaceForBothKindsOfCut) {
    const bytes wire = encode(remote_type::read_response, 9, "pad", "report");
    message_cutter cutter;
    ASSERT_TRUE(feed(cutter, bytes(wire.begin(), wire.end() - 1)));
    std::array<std::uint8_t, 64> room{};
    remote_message laid;
    EXPECT_EQ(cutter.cut_into(laid, room), cut_status::short_of_bytes);
    remote_message_ptr own;
    EXPECT_EQ(cutter.cut(own), cut_status::short_of_bytes);
    EXPECT_EQ(cutter.front_sequence(), 9U);
    ASSERT_TRUE(feed(cutter, bytes(wire.end() - 1, wire.end())));
    ASSERT_EQ(cutter.cut_into(laid, room), cut_status::cut);
    EXPECT_EQ(laid.path.view(), "pad");
}

TEST(MessageCutter, AnUnknownTypeLosesOnlyItsHeaderAndATooLongBlockLosesTheStream) {
    const bytes next = encode(remote_type::device_removed, 3, "x");
    message_cutter cutter;
    bytes unknown{19, 0, 0, 0, 0};
    unknown.insert(unknown.end(), next.begin(), next.end());
    ASSERT_TRUE(feed(cutter, unknown));
    remote_message_ptr m;
    EXPECT_EQ(cutter.cut(m), cut_status::unknown_type);
    ASSERT_EQ(cutter.cut(m), cut_status::cut);
    EXPECT_EQ(m->type, remote_type::device_removed);

    // A path block of 4097 bytes is announced.
    ASSERT_TRUE(feed(cutter, bytes{remote_type::open_response, 4, 0, 0, 0, 0, 0, 0x10, 0x01}));
    EXPECT_EQ(cutter.cut(m), cut_status::unfollowable);
}

TEST(MessageCutter, AMessageLongerThanTheInboxIsCutAsItsChunksComeAndWhatFollowsStays) {
    // A read_response with a 4096-byte report; the encoder refuses it, so its bytes by hand.
    bytes wire{remote_type::read_response, 5, 0, 0, 0, 0, 0, 0, 1, 'p', 1, 0, 0, 0, 0x10, 0x00};
    for (std::size_t i = 0; i < 4096; ++i) {
        wire.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    }
    const bytes next = encode(remote_type::device_arrived, 6, "q");
    bytes rest(wire.begin() + dispatcher_chunk_capacity, wire.end());
    rest.insert(rest.end(), next.begin(), next.end());

    for (const bool read_fails : {false, true}) {
        SCOPED_TRACE(read_fails ? "the read for more fails" : "the rest comes");
        message_cutter cutter;
        ASSERT_TRUE(feed(cutter, bytes(wire.begin(), wire.begin() + dispatcher_chunk_capacity)));
        remote_message_ptr m;
        EXPECT_EQ(cutter.cut(m), cut_status::short_of_bytes);
        EXPECT_TRUE(cutter.room().empty()) << "the inbox is full of one message";
        std::deque<bytes> chunks{bytes(rest.begin(), rest.begin() + 7),
                                 bytes(rest.begin() + 7, rest.end())};
        const message_cutter::read_more read =
            [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
            if (read_fails || chunks.empty()) {
                return std::nullopt;
            }
            const bytes chunk = chunks.front();
            chunks.pop_front();
            std::memcpy(into.data(), chunk.data(), chunk.size());
            return chunk.size();
        };
        if (read_fails) {
            EXPECT_EQ(cutter.cut_long(read, m), cut_status::read_failed);
            continue;
        }
        ASSERT_EQ(cutter.cut_long(read, m), cut_status::cut);
        ASSERT_EQ(m->data.length, 4096U);
        EXPECT_TRUE(std::equal(wire.begin() + 16, wire.end(), m->data.data()));
        ASSERT_EQ(cutter.cut(m), cut_status::cut);
        EXPECT_EQ(m->sequence, 6U);
        EXPECT_EQ(m->path.view(), "q");
    }
}
