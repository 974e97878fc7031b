// Creating and ending sessions, and the delivery of pen and button events to the host.

#include <algorithm>
#include <cstdio>

#include "device/device.h"
#include "session_fixture.h"

namespace host_test {
namespace {

using SessionCreation = Session;
using EventDelivery = Session;
using SessionEnd = Session;

TEST_F(SessionCreation, FindsNoPadWhenNoneMatchesAndLeavesNothingOpen) {
    struct {
        const char *name;
        bool pad_plugged;
        const char *path;
    } const cases[] = {
        {"no pad at all, no path", false, nullptr},
        {"no pad at all, a path", false, "/dev/hidraw0"},
        {"a path of no pad", true, "/dev/hidraw9"},
        {"a path that differs in letter case", true, "/DEV/HIDRAW0"},
    };
    std::shared_ptr<sim::pad> pad;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pad_plugged && pad == nullptr) {
            pad = plug_pad("/dev/hidraw0");
        }
        zeva_session *session = nullptr;
        EXPECT_EQ(ZEVA_CreateSession(c.path, &session), ZEVA_ERROR_ARGUMENT);
        EXPECT_EQ(session, nullptr);
        EXPECT_EQ(hid().open_handles(), 0);
    }
    ASSERT_NE(pad, nullptr);
    EXPECT_TRUE(pad->sent().empty());
    EXPECT_EQ(ZEVA_CreateSession(nullptr, nullptr), ZEVA_ERROR_ARGUMENT);
}

TEST_F(SessionCreation, OpensTheChosenPadAndStartsItsSession) {
    sim::pad_identity second;
    second.product = u"Second pad";
    const auto first_pad = plug_pad("/dev/hidraw0");
    const auto second_pad = plug_pad("/dev/hidraw1", {}, second);

    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession("/dev/hidraw1", &session), ZEVA_OK);
    ASSERT_NE(session, nullptr);
    char name[64] = {};
    ASSERT_EQ(ZEVA_GetInfoString(session, ZEVA_INFO_PRODUCT_NAME, name, sizeof name), ZEVA_OK);
    EXPECT_STREQ(name, "Second pad");
    EXPECT_EQ(hid().open_handles(), 1);
    EXPECT_TRUE(second_pad->in_session());
    EXPECT_TRUE(first_pad->sent().empty());
    const auto starts = sent_features(*second_pad, 10);
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_EQ(starts[0], (std::vector<std::uint8_t>{10, 2}));

    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
    EXPECT_EQ(hid().open_handles(), 0);
}

TEST_F(SessionCreation, WithoutAPathOpensTheFirstPad) {
    const auto first_pad = plug_pad("/dev/hidraw0");
    const auto second_pad = plug_pad("/dev/hidraw1");
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    EXPECT_TRUE(first_pad->in_session());
    EXPECT_TRUE(second_pad->sent().empty());
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

TEST_F(SessionCreation, AFailedOpenTellsTheHostAndReleasesEverything) {
    sim::pad_description description;
    const auto pad = plug_pad("/dev/hidraw0", description);
    pad->leave_unanswered(100);  // the pad cannot describe its display: the open fails
    record_errors_without_session();

    zeva_session *session = nullptr;
    EXPECT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_ERROR_DEVICE);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(hid().open_handles(), 0);
    const std::lock_guard guard(events().lock);
    ASSERT_EQ(events().errors.size(), 1U);
    EXPECT_FALSE(events().errors[0].empty());
    // The record itself is released: the leak checker of the sanitizer build would tell.
}

TEST_F(SessionEnd, RestoresTheRegionsTellsThePadAndClosesIt) {
    const auto pad = plug_pad("/dev/hidraw0");
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    kelvane_region changed = pad->current_regions()[2];
    std::snprintf(changed.text, sizeof changed.text, "Again");
    pad->set_current_region(changed);
    pad->clear_sent();

    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
    EXPECT_STREQ(pad->current_regions()[2].text, pad->default_regions()[2].text);
    EXPECT_FALSE(pad->in_session());
    EXPECT_EQ(hid().open_handles(), 0);
    const std::vector<std::uint8_t> ids = sent_feature_ids(*pad);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 115);  // the regions first, then the session end
    EXPECT_NE(std::find(ids.begin(), ids.end(), 112), ids.end());
    EXPECT_EQ(sent_features(*pad, 115)[0], (std::vector<std::uint8_t>{115, 0}));
    EXPECT_EQ(ZEVA_FreeSession(nullptr), ZEVA_ERROR_ARGUMENT);
}

TEST_F(SessionEnd, AfterThePadWasRemovedOnlyReleasesTheRecord) {
    const auto pad = plug_pad("/dev/hidraw0");
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    hid().remove("/dev/hidraw0");
    ASSERT_TRUE(test::eventually([] { return hid().open_handles() == 0; }));
    // The handle stays valid: queries answer from the record.
    std::int32_t rect[4] = {};
    EXPECT_EQ(ZEVA_GetInfoRect(session, ZEVA_INFO_DISPLAY_AREA, rect), ZEVA_OK);
    EXPECT_EQ(rect[1], 240);
    pad->clear_sent();

    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
    EXPECT_TRUE(pad->sent().empty());
}

TEST_F(EventDelivery, PenGoingDownIsToldAsUpThenDownAndCoordinateReportsNeverArrive) {
    const auto pad = plug_pad("/dev/hidraw0");
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    record_callbacks(session);
    ASSERT_EQ(ZEVA_Open(session), ZEVA_OK);

    const std::vector<std::uint8_t> coordinate = {1, 1, 0x10, 0x00, 0x20, 0x00};
    pad->send_input(coordinate);
    pad->send_input(pen_report(false, 100, 240));
    pad->send_input(pen_report(true, 200, 480));
    pad->send_input(coordinate);
    pad->send_input(pen_report(true, 300, 960));
    pad->send_input(pen_report(false, 400, 1200));
    pad->send_button_tap(4);  // pen down and up in the OK button: one release
    ASSERT_TRUE(events().button_calls.wait_for(1));

    // y is scaled by the display's 64 / 240: 240 -> 64, 480 -> 128, 960 -> 256, 1200 -> 320.
    const std::vector<pen_event> pens = events().pen_events();
    ASSERT_EQ(pens.size(), 5U);
    const std::uint32_t n = pens[0].number;
    EXPECT_EQ(pens, (std::vector<pen_event>{{n, 100, 64, 0},
                                            {n + 1, 200, 128, 0},
                                            {n + 2, 200, 128, 1},
                                            {n + 3, 300, 256, 1},
                                            {n + 4, 400, 320, 0}}));
    EXPECT_EQ(events().button_events(), (std::vector<button_event>{{4, 1, 2}}));
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

TEST_F(EventDelivery, EachOpenAddsADeliveryAndEachCloseTakesOneBack) {
    const auto pad = plug_pad("/dev/hidraw0");
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    record_callbacks(session);
    ASSERT_EQ(ZEVA_Open(session), ZEVA_OK);
    ASSERT_EQ(ZEVA_Open(session), ZEVA_OK);
    ASSERT_EQ(ZEVA_Close(session), ZEVA_OK);

    pad->send_button_tap(4);
    pad->send_button_tap(3);
    ASSERT_TRUE(events().button_calls.wait_for(2));
    EXPECT_EQ(events().button_events(), (std::vector<button_event>{{4, 1, 2}, {3, 1, 2}}));

    ASSERT_EQ(ZEVA_Close(session), ZEVA_OK);
    ASSERT_EQ(ZEVA_Close(session), ZEVA_OK);  // none left: still fine
    pad->send_button_tap(2);
    pad->send_input(pen_report(true, 10, 10));
    ASSERT_TRUE(all_input_taken(*pad));
    // Ending the session waits for the read loop, so every report taken has been delivered.
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
    EXPECT_EQ(events().button_events().size(), 2U);
    EXPECT_TRUE(events().pen_events().empty());
}

// y reaches the host scaled by the display's height over its width, as the low 16 bits of the
// result, and so does the signing area's (whole); a display of width 0 passes both through.
TEST_F(EventDelivery, PenYAndTheSigningAreaAreScaledByTheDisplay) {
    const struct {
        const char *path;
        std::uint16_t display_width;  // the height stays 64
        std::uint16_t y;
        std::int32_t host_y;
        std::int32_t area_y_max;  // of the pad's 2560
    } cases[] = {
        {"/dev/hidraw0", 0, 65535, 65535, 2560},
        {"/dev/hidraw1", 1, 65535, 4194240 & 0xFFFF, 163840},  // 65535 / 1 x 64 = 4194240
        {"/dev/hidraw2", 240, 1200, 320, 682},                 // 2560 / 240 x 64 = 682.66
    };
    int delivered = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        sim::pad_description description;
        description.display_width = c.display_width;
        const auto pad = plug_pad(c.path, description);
        zeva_session *session = nullptr;
        ASSERT_EQ(ZEVA_CreateSession(c.path, &session), ZEVA_OK);
        record_callbacks(session);
        ASSERT_EQ(ZEVA_Open(session), ZEVA_OK);
        pad->send_input(pen_report(false, 100, c.y));
        ASSERT_TRUE(events().pen_calls.wait_for(++delivered));
        EXPECT_EQ(events().pen_events().back().y, c.host_y);
        std::int32_t rect[4] = {};
        ASSERT_EQ(ZEVA_GetInfoRect(session, ZEVA_INFO_SIGNING_AREA, rect), ZEVA_OK);
        EXPECT_EQ(rect[2], 0);
        EXPECT_EQ(rect[3], c.area_y_max);
        EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
    }
}

class SessionEndedFromACallback : public Session,
                                  public testing::WithParamInterface<const char *> {};

TEST_P(SessionEndedFromACallback, EndsWithoutWaitingForItself) {
    const bool from_pen = std::string(GetParam()) == "pen";
    const auto pad = plug_pad("/dev/hidraw0");
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    record_callbacks(session);
    std::int32_t freed = 0;
    const auto end_session = [&] {
        if (freed == 0) {
            freed = 1;
            EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
        }
    };
    if (from_pen) {
        events().on_pen = [&](const pen_event &) { end_session(); };
    } else {
        events().on_button = [&](const button_event &) { end_session(); };
    }
    ASSERT_EQ(ZEVA_Open(session), ZEVA_OK);
    if (from_pen) {
        pad->send_input(pen_report(true, 10, 10));  // two calls; the first ends the session
    } else {
        pad->send_button_tap(4);
    }
    pad->send_input(pen_report(true, 20, 20));

    ASSERT_TRUE(test::eventually([] { return hid().open_handles() == 0; }));
    EXPECT_FALSE(pad->in_session());
    EXPECT_EQ(sent_features(*pad, 115).size(), 1U);
    if (from_pen) {
        // The report in progress is delivered to its end.
        const std::vector<pen_event> pens = events().pen_events();
        ASSERT_GE(pens.size(), 2U);
        EXPECT_EQ(pens[0].state, 0);
        EXPECT_EQ(pens[1].state, 1);
    } else {
        EXPECT_EQ(events().button_events().size(), 1U);
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, SessionEndedFromACallback, testing::Values("pen", "button"),
                         [](const auto &param_info) { return std::string(param_info.param); });

}  // namespace
}  // namespace host_test
