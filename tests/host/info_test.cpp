// The information queries of a session.

#include <array>
#include <cstring>

#include "session_fixture.h"

namespace host_test {
namespace {

class Information : public Session {
  protected:
    zeva_session *open_session(sim::pad_description description = {},
                               sim::pad_identity identity = {}) {
        pad_ = plug_pad("/dev/hidraw0", std::move(description), std::move(identity));
        zeva_session *session = nullptr;
        EXPECT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
        session_ = session;
        return session;
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(ZEVA_FreeSession(session_), ZEVA_OK);
        }
    }
    std::shared_ptr<sim::pad> pad_;
    zeva_session *session_ = nullptr;
};

constexpr std::int32_t untouched = -12345;

TEST_F(Information, IntegerCodesAnswerTheirValuesAndOtherCodesWriteNothing) {
    zeva_session *session = open_session();
    const struct {
        std::int32_t code;
        std::int32_t value;
    } known[] = {{1, 1003}, {4, 1},  {5, 13107},     {6, 120}, {8, 1},   {20, 1},
                 {22, 7},   {24, 0}, {25, 0xFFFFFF}, {26, 1},  {27, 255}};
    for (const auto &k : known) {
        SCOPED_TRACE(k.code);
        std::int32_t value = untouched;
        EXPECT_EQ(ZEVA_GetInfoInt(session, k.code, &value), ZEVA_OK);
        EXPECT_EQ(value, k.value);
    }
    for (const std::int32_t code : {0, 2, 3, 7, 9, 21, 23, 28, 40, -1, 1003}) {
        SCOPED_TRACE(code);
        std::int32_t value = untouched;
        EXPECT_EQ(ZEVA_GetInfoInt(session, code, &value), ZEVA_ERROR_ARGUMENT);
        EXPECT_EQ(value, untouched);
    }
    EXPECT_EQ(ZEVA_GetInfoInt(session, 1, nullptr), ZEVA_ERROR_ARGUMENT);
}

TEST_F(Information, DisplayCapabilityIsAskedAfreshEachTime) {
    sim::pad_identity identity;
    identity.product_id = 513;  // a model that is not known to have a display
    zeva_session *session = open_session({}, identity);
    std::int32_t value = untouched;
    ASSERT_EQ(ZEVA_GetInfoInt(session, ZEVA_INFO_HAS_DISPLAY, &value), ZEVA_OK);
    EXPECT_EQ(value, 1);
    // The pad stops describing itself: neither its capabilities nor its display answer.
    pad_->leave_unanswered(11);
    pad_->leave_unanswered(100);
    ASSERT_EQ(ZEVA_GetInfoInt(session, ZEVA_INFO_HAS_DISPLAY, &value), ZEVA_OK);
    EXPECT_EQ(value, 0);
}

TEST_F(Information, RectanglesGiveTheDisplaySizeAndTheScaledSigningArea) {
    sim::pad_description description;
    description.signing_area = {23, 100, 9600, 240, 2560};
    zeva_session *session = open_session(description);
    const struct {
        std::int32_t code;
        std::int32_t rect[4];
    } known[] = {
        {7, {100, 9600, 64, 682}},  // y x 64 / 240, truncated: 682.66 -> 682
        {21, {0, 240, 0, 64}},      // the size itself, not the largest coordinate
        {28, {0, 240, 0, 64}},
    };
    for (const auto &k : known) {
        SCOPED_TRACE(k.code);
        std::int32_t rect[4] = {untouched, untouched, untouched, untouched};
        EXPECT_EQ(ZEVA_GetInfoRect(session, k.code, rect), ZEVA_OK);
        EXPECT_EQ(std::memcmp(rect, k.rect, sizeof rect), 0)
            << rect[0] << " " << rect[1] << " " << rect[2] << " " << rect[3];
    }
    for (const std::int32_t code : {0, 1, 8, 20, 22, 29, -7}) {
        SCOPED_TRACE(code);
        std::int32_t rect[4] = {untouched, untouched, untouched, untouched};
        EXPECT_EQ(ZEVA_GetInfoRect(session, code, rect), ZEVA_ERROR_ARGUMENT);
        EXPECT_EQ(rect[0], untouched);
        EXPECT_EQ(rect[3], untouched);
    }
    EXPECT_EQ(ZEVA_GetInfoRect(session, 7, nullptr), ZEVA_ERROR_ARGUMENT);
}

TEST_F(Information, SigningAreaDefaultsWhenThePadDoesNotAnswer) {
    const auto pad = plug_pad("/dev/hidraw0");
    pad->leave_unanswered(23);
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    session_ = session;
    std::int32_t rect[4] = {};
    ASSERT_EQ(ZEVA_GetInfoRect(session, ZEVA_INFO_SIGNING_AREA, rect), ZEVA_OK);
    EXPECT_EQ(rect[0], 0);
    EXPECT_EQ(rect[1], 65535);
    EXPECT_EQ(rect[2], 0);
    EXPECT_EQ(rect[3], 17476);  // 65535 / 240 x 64 = 17476.0
}

class SigningAreaScaling : public Session,
                           public testing::WithParamInterface<std::array<std::int32_t, 4>> {};

// A display of unknown width (0) leaves the signing area unscaled; a scaled value beyond the
// 32-bit range is held at its largest value.
TEST_P(SigningAreaScaling, StaysDefinedAndInRange) {
    const auto [width, height, y_max, expected] = GetParam();
    sim::pad_description description;
    description.display_width = static_cast<std::uint16_t>(width);
    description.display_height = static_cast<std::uint16_t>(height);
    description.signing_area = {23, 0, 9600, 0, static_cast<std::uint16_t>(y_max)};
    plug_pad("/dev/hidraw0", description);
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    std::int32_t rect[4] = {};
    ASSERT_EQ(ZEVA_GetInfoRect(session, ZEVA_INFO_SIGNING_AREA, rect), ZEVA_OK);
    EXPECT_EQ(rect[3], expected);
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

INSTANTIATE_TEST_SUITE_P(Displays, SigningAreaScaling,
                         testing::Values(std::array<std::int32_t, 4>{0, 64, 2560, 2560},
                                         std::array<std::int32_t, 4>{1, 65535, 65535, 2147483647}));

TEST_F(Information, TextsAreCopiedWholeOrNotAtAll) {
    sim::pad_identity identity;
    identity.product = u"Tavelio %s 240%";  // a percent sign is no format
    identity.manufacturer = u"Vantoro";
    zeva_session *session = open_session({}, identity);
    const struct {
        std::int32_t code;
        const char *text;
    } known[] = {{2, "Tavelio %s 240%"}, {3, "Vantoro"}, {23, "bmp"}};
    for (const auto &k : known) {
        SCOPED_TRACE(k.code);
        const auto fits = static_cast<std::int32_t>(std::strlen(k.text) + 1);
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(ZEVA_GetInfoString(session, k.code, buffer, fits), ZEVA_OK);
        EXPECT_STREQ(buffer, k.text);
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(ZEVA_GetInfoString(session, k.code, buffer, fits - 1), ZEVA_ERROR_ARGUMENT);
        EXPECT_EQ(buffer[0], '#');
        for (const std::int32_t size : {0, -1}) {
            EXPECT_EQ(ZEVA_GetInfoString(session, k.code, buffer, size), ZEVA_ERROR_ARGUMENT);
            EXPECT_EQ(buffer[0], '#');
        }
        EXPECT_EQ(ZEVA_GetInfoString(session, k.code, nullptr, 64), ZEVA_ERROR_ARGUMENT);
    }
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ZEVA_GetInfoString(session, 40, buffer, sizeof buffer), ZEVA_ERROR_NOT_SUPPORTED);
    for (const std::int32_t code : {0, 1, 4, 7, 22, 41}) {
        EXPECT_EQ(ZEVA_GetInfoString(session, code, buffer, sizeof buffer), ZEVA_ERROR_ARGUMENT);
    }
    EXPECT_EQ(buffer[0], '#');
}

TEST(SessionArgument, AMissingSessionIsRefusedAndSettingsAreNeverSupported) {
    std::int32_t value = untouched;
    std::int32_t rect[4] = {untouched, untouched, untouched, untouched};
    char buffer[8] = "#";
    const std::uint8_t image[1] = {0};
    EXPECT_EQ(ZEVA_GetInfoInt(nullptr, 1, &value), ZEVA_ERROR_ARGUMENT);
    EXPECT_EQ(ZEVA_GetInfoRect(nullptr, 21, rect), ZEVA_ERROR_ARGUMENT);
    EXPECT_EQ(ZEVA_GetInfoString(nullptr, 23, buffer, sizeof buffer), ZEVA_ERROR_ARGUMENT);
    EXPECT_EQ(ZEVA_Open(nullptr), ZEVA_ERROR_ARGUMENT);
    EXPECT_EQ(ZEVA_Close(nullptr), ZEVA_ERROR_ARGUMENT);
    EXPECT_EQ(ZEVA_SetImage(nullptr, image, 1), ZEVA_ERROR_ARGUMENT);
    EXPECT_EQ(ZEVA_ClearImage(nullptr), ZEVA_ERROR_ARGUMENT);
    EXPECT_EQ(value, untouched);
    EXPECT_EQ(rect[0], untouched);
    EXPECT_STREQ(buffer, "#");
    EXPECT_EQ(ZEVA_SetInfoInt(nullptr, 1, 2), ZEVA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ZEVA_SetInfoRect(nullptr, 7, rect), ZEVA_ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace host_test
