// Showing pictures on the pad's display and clearing it.

#include <fstream>
#include <iterator>
#include <string>

#include "device/last_error.h"
#include "session_fixture.h"
#include "sim/bmp_file.h"

namespace host_test {
namespace {

constexpr std::size_t report_length = 2049;

class Image : public Session {
  protected:
    zeva_session *open_session(sim::pad_description description = {}) {
        pad_ = plug_pad("/dev/hidraw0", std::move(description));
        EXPECT_EQ(ZEVA_CreateSession(nullptr, &session_), ZEVA_OK);
        pad_->clear_sent();
        return session_;
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(ZEVA_FreeSession(session_), ZEVA_OK);
        }
    }
    std::int32_t show(const std::vector<std::uint8_t> &file) {
        return ZEVA_SetImage(session_, file.data(), static_cast<std::int32_t>(file.size()));
    }
    // The one image report the pad received.
    std::vector<std::uint8_t> image_report() {
        const auto reports = sent_features(*pad_, 103);
        EXPECT_EQ(reports.size(), 1U);
        return reports.empty() ? std::vector<std::uint8_t>(report_length) : reports[0];
    }
    std::shared_ptr<sim::pad> pad_;
    zeva_session *session_ = nullptr;
};

TEST_F(Image, FirstColumnBlackFillsTheFirstEightBytes) {
    open_session();
    const auto file = sim::make_bmp(240, 64, [](unsigned x, unsigned) {
        return x == 0 ? sim::opaque_black : sim::opaque_white;
    });
    ASSERT_EQ(show(file), ZEVA_OK);
    const std::vector<std::uint8_t> report = image_report();
    ASSERT_EQ(report.size(), report_length);
    const std::vector<std::uint8_t> header(report.begin(), report.begin() + 10);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{103, 0, 0, 0, 0, 0x00, 0xF0, 0x00, 0x40, 1}));
    for (std::size_t i = 10; i < report_length; ++i) {
        ASSERT_EQ(report[i], i < 18 ? 0xFF : 0x00) << "byte " << i;
    }
}

TEST_F(Image, PixelsArePackedColumnByColumnWithoutPadding) {
    open_session();
    // Dark: (0, 2), (1, 0), (2, 2). Column by column: 001 100 00|1.
    const auto file = sim::make_bmp(3, 3, [](unsigned x, unsigned y) {
        const bool dark = (x == 0 && y == 2) || (x == 1 && y == 0) || (x == 2 && y == 2);
        return dark ? sim::opaque_black : sim::opaque_white;
    });
    ASSERT_EQ(show(file), ZEVA_OK);
    const std::vector<std::uint8_t> report = image_report();
    EXPECT_EQ(report[6], 3);
    EXPECT_EQ(report[8], 3);
    EXPECT_EQ(report[10], 0x30);
    EXPECT_EQ(report[11], 0x80);
    for (std::size_t i = 12; i < report_length; ++i) {
        ASSERT_EQ(report[i], 0) << "byte " << i;
    }
}

TEST_F(Image, APixelIsDarkWhenItsMeanComponentIsBelow128WhateverItsAlpha) {
    open_session();
    const std::uint32_t colours[] = {
        0xFF7F8080,  // 127 + 128 + 128 = 383: mean 127, dark
        0xFF808080,  // 384: mean 128, light
        0x00000000,  // transparent black: dark
        0x00FFFFFF,  // transparent white: light
        0xFFFF0000,  // red: mean 85, dark
    };
    const auto file = sim::make_bmp(5, 1, [&](unsigned x, unsigned) { return colours[x]; },
                                    {.bits_per_pixel = 32});
    ASSERT_EQ(show(file), ZEVA_OK);
    EXPECT_EQ(image_report()[10], 0b10101000);
}

TEST_F(Image, BytesThatAreNoImageSendAnEmptyPicture) {
    open_session();
    auto truncated = sim::make_bmp(16, 16, [](unsigned, unsigned) { return sim::opaque_black; });
    truncated.resize(truncated.size() - 1);
    auto absurd = sim::make_bmp(2, 2, [](unsigned, unsigned) { return sim::opaque_black; });
    absurd[18] = 0xFF;  // width 65282
    absurd[19] = 0xFE;
    const struct {
        const char *name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"text", {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'}},
        {"a BMP header only", std::vector<std::uint8_t>(truncated.begin(), truncated.begin() + 54)},
        {"pixel rows cut short", truncated},
        {"an absurd size", absurd},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pad_->clear_sent();
        ASSERT_EQ(show(c.bytes), ZEVA_OK);
        const std::vector<std::uint8_t> report = image_report();
        ASSERT_EQ(report.size(), report_length);
        EXPECT_EQ(report[0], 103);
        for (std::size_t i = 1; i < report_length; ++i) {
            ASSERT_EQ(report[i], i == 9 ? 1 : 0) << "byte " << i;
        }
    }
}

TEST_F(Image, ALengthOfZeroSendsNoPicture) {
    open_session();
    const std::uint8_t byte = 'B';
    EXPECT_EQ(ZEVA_SetImage(session_, &byte, 0), ZEVA_OK);
    EXPECT_EQ(ZEVA_SetImage(session_, nullptr, 0), ZEVA_OK);
    EXPECT_TRUE(sent_features(*pad_, 103).empty());
}

TEST_F(Image, MissingBytesOfANonEmptyFileAreRefusedBeforeAnythingIsSent) {
    open_session();
    pad_->clear_sent();
    EXPECT_EQ(ZEVA_SetImage(session_, nullptr, 10), ZEVA_ERROR_ARGUMENT);
    EXPECT_TRUE(pad_->sent().empty());
}

TEST_F(Image, APictureLargerThanThePadsIsRefused) {
    open_session();
    const auto file = sim::make_bmp(240, 68, [](unsigned, unsigned) { return sim::opaque_black; });
    ASSERT_EQ(show(file), ZEVA_OK);  // 16320 pixels, 8 more than the report holds
    EXPECT_TRUE(sent_features(*pad_, 103).empty());
    EXPECT_NE(std::string(last_error_text()).find("240 x 68"), std::string::npos)
        << last_error_text();

    const auto largest =
        sim::make_bmp(2039, 8, [](unsigned, unsigned) { return sim::opaque_black; });
    ASSERT_EQ(show(largest), ZEVA_OK);
    const std::vector<std::uint8_t> report = image_report();
    for (std::size_t i = 10; i < report_length; ++i) {
        ASSERT_EQ(report[i], 0xFF) << "byte " << i;
    }
}

TEST_F(Image, ButtonRegionsAreRedrawnFirstEvenWhenNoPictureFollows) {
    sim::pad_description description;
    kelvane_region drawing{};
    drawing.number = 1;
    drawing.type = 0;
    drawing.flag2 = 1;
    kelvane_region button = drawing;
    button.number = 2;
    button.type = kelvane_button_region_type;
    std::snprintf(button.text, sizeof button.text, "OK");
    kelvane_region other = drawing;
    other.number = 3;
    other.type = 2;
    description.regions = {drawing, button, other};
    open_session(description);
    const auto file = sim::make_bmp(8, 8, [](unsigned, unsigned) { return sim::opaque_black; });

    const struct {
        const char *name;
        std::int32_t length;
        std::int32_t status;
        std::vector<std::uint8_t> ids;
    } cases[] = {
        {"a picture", static_cast<std::int32_t>(file.size()), ZEVA_OK, {112, 103}},
        {"a negative length", -1, ZEVA_ERROR_NO_MEMORY, {112}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pad_->set_current_region(button);  // flag2 set again on the pad
        pad_->clear_sent();
        EXPECT_EQ(ZEVA_SetImage(session_, file.data(), c.length), c.status);
        std::vector<std::uint8_t> ids;
        for (const std::uint8_t id : sent_feature_ids(*pad_)) {
            if (id == 112 || id == 103) {
                ids.push_back(id);
            }
        }
        EXPECT_EQ(ids, c.ids);
        const std::vector<kelvane_region> regions = pad_->current_regions();
        EXPECT_EQ(regions[1].flag2, 0);
        EXPECT_STREQ(regions[1].text, "OK");
        EXPECT_EQ(regions[0].flag2, 1);
        EXPECT_EQ(regions[2].flag2, 1);
    }
}

TEST_F(Image, APadWithoutADisplayReceivesNothing) {
    sim::pad_description description;
    description.has_display = false;
    open_session(description);
    const auto file = sim::make_bmp(8, 8, [](unsigned, unsigned) { return sim::opaque_black; });
    EXPECT_EQ(show(file), ZEVA_ERROR_NOT_SUPPORTED);
    for (const std::uint8_t id : sent_feature_ids(*pad_)) {
        EXPECT_NE(id, 112);
        EXPECT_NE(id, 103);
    }
}

TEST_F(Image, ClearingTheDisplayAnswersOk) {
    open_session();
    EXPECT_EQ(ZEVA_ClearImage(session_), ZEVA_OK);
    EXPECT_FALSE(pad_->sent().empty());
}

// The picture every decoding test draws: a dark block, two dark dots and a red (dark) dot on
// white, and a row of light colours.
bool dark_in_test_picture(unsigned x, unsigned y) {
    return (x >= 2 && x <= 9 && y >= 3 && y <= 11) || (x == 20 && y == 1) || (x == 23 && y == 15) ||
           (x == 15 && y == 8);
}

std::uint32_t test_picture(unsigned x, unsigned y) {
    if (x == 15 && y == 8) {
        return 0xFFFF0000;
    }
    if (y == 14 && x < 20) {
        return 0xFF000000 | (160 + 4 * x) << 16 | 200 << 8 | (240 - 3 * x);
    }
    return dark_in_test_picture(x, y) ? sim::opaque_black : sim::opaque_white;
}

void expect_test_picture(const sim::pad &pad) {
    ASSERT_EQ(pad.picture_width(), 24);
    ASSERT_EQ(pad.picture_height(), 16);
    for (unsigned y = 0; y < 16; ++y) {
        for (unsigned x = 0; x < 24; ++x) {
            ASSERT_EQ(pad.picture_pixel(x, y), dark_in_test_picture(x, y))
                << "pixel " << x << ", " << y;
        }
    }
}

TEST_F(Image, EveryBitDepthAndRowOrderDecodesToThePicture) {
    open_session();
    for (const unsigned bits : {1U, 4U, 8U, 16U, 24U, 32U}) {
        for (const bool top_down : {false, true}) {
            for (const bool bitfields : {false, true}) {
                if (bitfields && bits != 16 && bits != 32) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << bits << " bits" << (top_down ? ", top down" : "")
                                                << (bitfields ? ", bitfields" : ""));
                // Two colours only for 1 bit: the red dot in black.
                const auto colour = [&](unsigned x, unsigned y) {
                    return bits == 1 ? (dark_in_test_picture(x, y) ? sim::opaque_black
                                                                   : sim::opaque_white)
                                     : test_picture(x, y);
                };
                const auto file = sim::make_bmp(
                    24, 16, colour,
                    {.bits_per_pixel = bits, .top_down = top_down, .bitfields = bitfields});
                ASSERT_EQ(show(file), ZEVA_OK);
                expect_test_picture(*pad_);
            }
        }
    }
}

TEST_F(Image, FilesWrittenByAnImageEditorDecodeToThePicture) {
    open_session();
    for (const char *name : {"depth1", "depth4", "depth8", "depth16", "depth24", "depth32"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(KELVANE_FIXTURES) + "/bmp/" + name + ".bmp", std::ios::binary);
        ASSERT_TRUE(in) << name;
        const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        ASSERT_EQ(show(file), ZEVA_OK);
        expect_test_picture(*pad_);
    }
}

}  // namespace
}  // namespace host_test
