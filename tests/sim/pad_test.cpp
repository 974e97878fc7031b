// The simulated pad's own behaviour that tests of other parts rely on.

#include "sim/pad.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/event.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes picture_report(std::uint16_t width, std::uint16_t height, const bytes &bits) {
    bytes b(2049, 0);
    b[0] = 103;
    b[5] = static_cast<std::uint8_t>(width >> 8);
    b[6] = static_cast<std::uint8_t>(width);
    b[7] = static_cast<std::uint8_t>(height >> 8);
    b[8] = static_cast<std::uint8_t>(height);
    b[9] = 1;
    std::copy(bits.begin(), bits.end(), b.begin() + 10);
    return b;
}

TEST(SimulatedPad, PictureIsDecodedColumnByColumnMostSignificantBitFirst) {
    sim::pad pad;
    // 3 x 3: byte 10 holds column 0, column 1 and the first two pixels of column 2.
    const bytes report = picture_report(3, 3, {0b1000'1101, 0b1000'0000});
    ASSERT_TRUE(pad.set_feature(report.data(), report.size()));
    EXPECT_EQ(pad.picture_width(), 3);
    EXPECT_EQ(pad.picture_height(), 3);
    const bool expected[3][3] = {{true, false, false}, {false, true, true}, {false, true, true}};
    for (unsigned x = 0; x < 3; ++x) {
        for (unsigned y = 0; y < 3; ++y) {
            EXPECT_EQ(pad.picture_pixel(x, y), expected[x][y]) << x << "," << y;
        }
    }
    EXPECT_FALSE(pad.picture_pixel(3, 0));

    // 240 x 64 with the first column dark: eight bytes of 0xFF.
    const bytes wide = picture_report(240, 64, bytes(8, 0xFF));
    ASSERT_TRUE(pad.set_feature(wide.data(), wide.size()));
    EXPECT_TRUE(pad.picture_pixel(0, 63));
    EXPECT_FALSE(pad.picture_pixel(1, 0));
}

TEST(SimulatedPad, AnswersItsTablesAndAcceptsRegionWritesInRange) {
    sim::pad pad;
    bytes table(4 * 49 + 1, 0);
    table[0] = 110;
    ASSERT_TRUE(pad.get_feature(table.data(), table.size()));
    const kelvane_region ok = sim::decode_region_entry(table.data() + 1 + 3 * 49, 20);
    EXPECT_EQ(ok.number, 4);
    EXPECT_EQ(ok.type, 1U);
    EXPECT_STREQ(ok.text, "OK");

    kelvane_region changed = ok;
    changed.x_max = 7;
    bytes write = {112};
    const bytes entry = sim::encode_region_entry(changed, 20);
    write.insert(write.end(), entry.begin(), entry.end());
    EXPECT_TRUE(pad.set_feature(write.data(), write.size()));
    EXPECT_EQ(pad.current_regions()[3].x_max, 7);
    EXPECT_EQ(pad.default_regions()[3].x_max, 239);

    write[1] = 5;  // no such region
    EXPECT_FALSE(pad.set_feature(write.data(), write.size()));
    EXPECT_FALSE(pad.set_feature(write.data(), 49));  // one byte short
    const auto sent = pad.sent();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_TRUE(sent[0].accepted);
    EXPECT_FALSE(sent[1].accepted);
}

TEST(SimulatedPad, InputWaitsBehindAManualResetEventUntilUnplugged) {
    sim::pad pad;
    EXPECT_FALSE(platform::event_is_set(pad.input_ready()));
    pad.send_button_tap(4);
    EXPECT_TRUE(platform::event_is_set(pad.input_ready()));
    // The middle of the OK button (160-239 x 48-63), pen down, then up.
    EXPECT_EQ(pad.next_input(), (bytes{2, 1, 199, 0, 55, 0, 4}));
    EXPECT_TRUE(platform::event_is_set(pad.input_ready()));
    EXPECT_EQ(pad.next_input(), (bytes{2, 0, 199, 0, 55, 0, 4}));
    EXPECT_FALSE(platform::event_is_set(pad.input_ready()));

    pad.unplug();
    EXPECT_TRUE(platform::event_is_set(pad.input_ready()));
    EXPECT_FALSE(pad.next_input().has_value());
    EXPECT_TRUE(platform::event_is_set(pad.input_ready()));
    bytes info(10, 0);
    info[0] = 100;
    EXPECT_FALSE(pad.get_feature(info.data(), info.size()));
}

}  // namespace
