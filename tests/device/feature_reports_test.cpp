#include "device/feature_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "device/regions.h"
#include "support/pad_transport.h"

namespace {

using fetch = test::pad_device::fetch;
using testing::ElementsAre;

std::string hex(const kelvane_digest &digest) {
    std::string out;
    for (const std::uint8_t byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        out += two;
    }
    return out;
}

// Where each decoded field stands in its report: its offset, the bytes of one element (little
// endian) and how many elements there are.
struct layout_row {
    const char *field;
    std::uint8_t report;
    std::size_t offset;
    std::size_t width;
    std::size_t count;
    std::uint32_t (*decoded)(kelvane_device *device, std::size_t element);
};

template <auto decode, auto member>
std::uint32_t scalar(kelvane_device *device, std::size_t) {
    return static_cast<std::uint32_t>(decode(device).*member);
}

template <auto decode, auto member>
std::uint32_t element(kelvane_device *device, std::size_t i) {
    return static_cast<std::uint32_t>((decode(device).*member)[i]);
}

constexpr auto get_display = &kelvane_get_display_info;
constexpr auto get_r22 = &kelvane_get_report_22;
constexpr auto get_area = &kelvane_get_signing_area;
constexpr auto get_caps = &kelvane_get_capability_report;

const layout_row layout[] = {
    {"display report_id", 100, 0, 1, 1, scalar<get_display, &display_info::report_id>},
    {"display_width", 100, 1, 2, 1, scalar<get_display, &display_info::display_width>},
    {"display_height", 100, 3, 2, 1, scalar<get_display, &display_info::display_height>},
    {"byte5", 100, 5, 1, 1, scalar<get_display, &display_info::byte5>},
    {"byte6", 100, 6, 1, 1, scalar<get_display, &display_info::byte6>},
    {"byte7", 100, 7, 1, 1, scalar<get_display, &display_info::byte7>},
    {"region_count", 100, 8, 1, 1, scalar<get_display, &display_info::region_count>},
    {"region_text_length", 100, 9, 1, 1, scalar<get_display, &display_info::region_text_length>},
    {"report 22 report_id", 22, 0, 1, 1, scalar<get_r22, &report_22_info::report_id>},
    {"report 22 bytes", 22, 1, 1, 6, element<get_r22, &report_22_info::bytes>},
    {"report 22 value", 22, 7, 2, 1, scalar<get_r22, &report_22_info::value>},
    {"signing area report_id", 23, 0, 1, 1, scalar<get_area, &signing_area::report_id>},
    {"x_min", 23, 1, 2, 1, scalar<get_area, &signing_area::x_min>},
    {"x_max", 23, 3, 2, 1, scalar<get_area, &signing_area::x_max>},
    {"y_min", 23, 5, 2, 1, scalar<get_area, &signing_area::y_min>},
    {"y_max", 23, 7, 2, 1, scalar<get_area, &signing_area::y_max>},
    {"capability report_id", 11, 0, 1, 1, scalar<get_caps, &capability_report::report_id>},
    {"value1", 11, 1, 2, 1, scalar<get_caps, &capability_report::value1>},
    {"value3", 11, 3, 2, 1, scalar<get_caps, &capability_report::value3>},
    {"has_display", 11, 5, 1, 1, scalar<get_caps, &capability_report::has_display>},
    {"bytes6", 11, 6, 1, 3, element<get_caps, &capability_report::bytes6>},
    {"values9", 11, 9, 2, 8, element<get_caps, &capability_report::values9>},
    {"values25", 11, 25, 4, 4, element<get_caps, &capability_report::values25>},
    {"value41", 11, 41, 1, 1, scalar<get_caps, &capability_report::value41>},
    {"byte42", 11, 42, 1, 1, scalar<get_caps, &capability_report::byte42>},
    {"value43", 11, 43, 2, 1, scalar<get_caps, &capability_report::value43>},
    {"values45", 11, 45, 4, 5, element<get_caps, &capability_report::values45>},
};

// The pad's own answer to a report: what the decoders read their fields from.
std::vector<std::uint8_t> answer_of(sim::pad &pad, std::uint8_t report) {
    std::vector<std::uint8_t> bytes(65, 0);
    bytes[0] = report;
    EXPECT_TRUE(pad.get_feature(bytes.data(), bytes.size()));
    return bytes;
}

std::uint32_t little_endian(const std::vector<std::uint8_t> &bytes, std::size_t offset,
                            std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = value << 8 | bytes.at(offset + i);
    }
    return value;
}

// A pad whose bytes differ from byte to byte within each report, counting up from seed (report
// 11 is the pad's fixed pattern but for byte 5), so that a field read from anywhere but its place
// shows.
sim::pad_description distinct_pad(std::uint8_t seed, bool has_display) {
    const auto byte = [seed](int i) { return static_cast<std::uint8_t>(seed + i); };
    const auto word = [&](int i) {
        return static_cast<std::uint16_t>(byte(i) | static_cast<unsigned>(byte(i + 1)) << 8);
    };
    sim::pad_description d;
    d.display_width = word(1);
    d.display_height = word(3);
    d.byte5 = byte(5);
    d.byte6 = byte(6);
    d.byte7 = byte(7);
    d.region_text_length = byte(9);  // byte 8: the count of the built-in four regions
    for (int i = 0; i < 8; ++i) {
        d.report_22[i] = byte(0x20 + i);
    }
    d.signing_area = {23, word(0x50), word(0x52), word(0x54), word(0x56)};
    d.has_display = has_display;
    return d;
}

TEST(FeatureReports, EveryDecodedFieldIsTheLittleEndianValueAtItsPlace) {
    for (const sim::pad_description &description :
         {distinct_pad(0x40, true), distinct_pad(0xB0, false)}) {
        test::pad_device device(description);
        for (const layout_row &row : layout) {
            SCOPED_TRACE(row.field);
            const std::vector<std::uint8_t> answer = answer_of(device.pad(), row.report);
            for (std::size_t i = 0; i < row.count; ++i) {
                EXPECT_EQ(row.decoded(device.get(), i),
                          little_endian(answer, row.offset + i * row.width, row.width))
                    << "element " << i;
            }
        }
        // Each decoder fetches its report once, at its whole length.
        device.clear_fetched();
        (void)kelvane_get_display_info(device.get());
        (void)kelvane_get_report_22(device.get());
        (void)kelvane_get_signing_area(device.get());
        (void)kelvane_get_capability_report(device.get());
        EXPECT_THAT(device.fetched(),
                    ElementsAre(fetch{100, 10}, fetch{22, 9}, fetch{23, 9}, fetch{11, 65}));
    }
}

// Where the module uses a field of the display information: the region count and text length
// size the region table read at open and how it is cut into entries, and the display's size is
// the rectangle that clearing the screen draws.
TEST(FeatureReports, TheDisplayInformationShapesTheRegionTableAndTheClearedScreen) {
    sim::pad_description d;
    d.display_width = 320;
    d.display_height = 160;
    d.region_text_length = 33;
    for (const char *text : {"One", "Two", "Three"}) {
        kelvane_region region{};
        region.number = static_cast<std::uint8_t>(d.regions.size() + 1);
        region.type = kelvane_button_region_type;
        std::snprintf(region.text, sizeof region.text, "%s", text);
        d.regions.push_back(region);
    }
    test::pad_device device(d);
    ASSERT_TRUE(device.open());
    const std::vector<fetch> fetched = device.fetched();
    // Three entries of 33 + 29 bytes after the id.
    EXPECT_NE(std::find(fetched.begin(), fetched.end(), fetch{110, 3 * 62 + 1}), fetched.end());
    ASSERT_NE(device->regions, nullptr);
    EXPECT_STREQ(device->regions[0].text, "One");
    EXPECT_STREQ(device->regions[2].text, "Three");
    EXPECT_EQ(device->regions[2].number, 3);

    ASSERT_EQ(kelvane_clear_screen(device.get()), 1);
    const kelvane_region last = device.pad().current_regions().at(2);
    EXPECT_EQ(last.type, 0U);
    EXPECT_EQ(last.x_max, 319);
    EXPECT_EQ(last.y_max, 159);
}

// Unanswered and answered with byte 0 cleared both count as not fetched: every field is 0.
TEST(FeatureReports, FailedOrEmptyAnswersGiveZeroedRecords) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty answers" : "unanswered");
        test::pad_device device;
        for (const std::uint8_t id : std::vector<std::uint8_t>{100, 22, 23, 11}) {
            if (empty) {
                device.pad().answer_short(id, 0);
            } else {
                device.pad().leave_unanswered(id);
            }
        }
        const struct display_info info = kelvane_get_display_info(device.get());
        EXPECT_EQ(info.report_id, 0);
        EXPECT_EQ(info.display_width, 0);
        EXPECT_EQ(info.region_count, 0);
        const struct report_22_info r22 = kelvane_get_report_22(device.get());
        EXPECT_EQ(r22.report_id, 0);
        EXPECT_EQ(r22.value, 0);
        const struct signing_area area = kelvane_get_signing_area(device.get());
        EXPECT_EQ(area.report_id, 0);
        EXPECT_EQ(area.x_max, 0);
        const struct capability_report caps = kelvane_get_capability_report(device.get());
        EXPECT_EQ(caps.report_id, 0);
        EXPECT_EQ(caps.has_display, 0U);
    }
}

TEST(FeatureReports, ShortAnswerLeavesTheRestZero) {
    test::pad_device device;
    device.pad().answer_short(100, 3);  // id and width only, half of it
    const struct display_info info = kelvane_get_display_info(device.get());
    EXPECT_EQ(info.report_id, 100);
    EXPECT_EQ(info.display_width, 240);
    EXPECT_EQ(info.display_height, 0);
    EXPECT_EQ(info.region_count, 0);
}

struct capability_case {
    const char *name;
    int report_11;  // -1 unanswered, -2 answered empty, else byte 5
    bool report_100;
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    bool expected;
    std::vector<std::uint8_t> fetches;  // of one call
};

TEST(FeatureReports, DisplayCapabilityRules) {
    const capability_case cases[] = {
        {"report 11 says no display, report 100 says 240x64",
         0,
         true,
         240,
         64,
         31294,
         512,
         false,
         {11}},
        {"report 11 says display", 1, true, 0, 0, 1, 1, true, {11}},
        {"report 11 unanswered, 240x64", -1, true, 240, 64, 1, 1, true, {11, 100}},
        {"report 11 empty, 240x64", -2, true, 240, 64, 1, 1, true, {11, 100}},
        {"width 0, other product", -1, true, 0, 64, 31294, 513, false, {11, 100}},
        {"width 0, product 512", -1, true, 0, 64, 31294, 512, true, {11, 100}},
        {"neither answered, product 512", -1, false, 240, 64, 31294, 512, true, {11, 100}},
        {"neither answered, product 513", -1, false, 240, 64, 31294, 513, false, {11, 100}},
        {"neither answered, other vendor", -1, false, 240, 64, 31295, 512, false, {11, 100}},
    };
    for (const capability_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::pad_identity identity;
        identity.vendor_id = c.vendor_id;
        identity.product_id = c.product_id;
        sim::pad_description d;
        d.display_width = c.width;
        d.display_height = c.height;
        d.has_display = c.report_11 > 0;
        test::pad_device device(std::make_shared<sim::pad>(identity, d));
        if (c.report_11 == -1) {
            device.pad().leave_unanswered(11);
        } else if (c.report_11 == -2) {
            device.pad().answer_short(11, 0);
        }
        if (!c.report_100) {
            device.pad().leave_unanswered(100);
        }
        EXPECT_EQ(kelvane_has_display(device.get()), c.expected);
        EXPECT_EQ(kelvane_has_display(device.get()), c.expected);
        // Nothing is cached: the second call asks the pad again.
        std::vector<std::uint8_t> ids;
        for (const fetch &f : device.fetched()) {
            ids.push_back(f.first);
        }
        std::vector<std::uint8_t> twice = c.fetches;
        twice.insert(twice.end(), c.fetches.begin(), c.fetches.end());
        EXPECT_EQ(ids, twice);
    }
}

TEST(FeatureReports, IdentityDigestCoversExactlyTheBlockAfterTheId) {
    {
        sim::pad_description d;
        d.identity_block.assign(2048, 0);
        test::pad_device device(d);
        const auto digest = kelvane_get_identity_digest(device.get());
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(hex(*digest), "c99a74c555371a433d121f551d6c6398");  // MD5 of 2048 zero bytes
        EXPECT_THAT(device.fetched(), ElementsAre(fetch{26, 2049}));
    }
    {
        sim::pad_description d;
        for (unsigned i = 0; i < 2048; ++i) {
            d.identity_block.push_back(static_cast<std::uint8_t>(i));
        }
        test::pad_device device(d);
        const auto digest = kelvane_get_identity_digest(device.get());
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(hex(*digest), "1576a94d6cb334dd126cb1c27f19e0f2");
    }
}

TEST(FeatureReports, IdentityDigestIsAbsentWhenTheBlockIsNotDelivered) {
    for (const bool empty : {false, true}) {
        test::pad_device device;
        if (empty) {
            device.pad().answer_short(26, 0);
        } else {
            device.pad().leave_unanswered(26);
        }
        EXPECT_EQ(kelvane_get_identity_digest(device.get()), nullptr) << empty;
    }
}

std::size_t fetches_at_step = 0;
test::pad_device *stepping_device = nullptr;
bool step_result = true;

bool recording_step(kelvane_device *device) {
    fetches_at_step = stepping_device->fetched().size();
    device->input_report_length = 1234;
    return step_result;
}

TEST(FeatureReports, DescriptionReadsInFixedOrderAndStoresEverything) {
    test::pad_device device;
    stepping_device = &device;
    ASSERT_EQ(kelvane_read_device_description(device.get(), true, recording_step), 1);
    EXPECT_THAT(device.fetched(),
                ElementsAre(fetch{100, 10}, fetch{22, 9}, fetch{110, 197}, fetch{26, 2049}));
    EXPECT_EQ(fetches_at_step, 3U);  // after the region table, before the digest
    EXPECT_EQ(device->input_report_length, 1234U);
    EXPECT_EQ(device->display_info.report_id, 100);
    EXPECT_EQ(device->display_info.display_width, 240);
    EXPECT_EQ(device->display_info.region_count, 4);
    EXPECT_EQ(device->report_22_info.report_id, 22);
    EXPECT_EQ(device->report_22_info.value, 0x1234);
    ASSERT_NE(device->regions, nullptr);
    EXPECT_EQ(device->regions[3].number, 4);
    EXPECT_STREQ(device->regions[3].text, "OK");
    ASSERT_NE(device->identity_digest, nullptr);
}

struct strict_failure {
    const char *name;
    std::uint8_t unanswered;  // 0: the step fails
    bool succeeds;
    std::vector<std::uint8_t> fetches;
};

TEST(FeatureReports, StrictDescriptionFailsOnAnyMissingPartButTheDigest) {
    const strict_failure cases[] = {
        {"display information", 100, false, {100}},       {"report 22", 22, false, {100, 22}},
        {"region table", 110, false, {100, 22, 110}},     {"step", 0, false, {100, 22, 110}},
        {"identity block", 26, true, {100, 22, 110, 26}},
    };
    for (const strict_failure &c : cases) {
        SCOPED_TRACE(c.name);
        test::pad_device device;
        stepping_device = &device;
        step_result = c.unanswered != 0;
        if (c.unanswered != 0) {
            device.pad().leave_unanswered(c.unanswered);
        }
        EXPECT_EQ(kelvane_read_device_description(device.get(), true, recording_step),
                  c.succeeds ? 1 : 0);
        std::vector<std::uint8_t> ids;
        for (const fetch &f : device.fetched()) {
            ids.push_back(f.first);
        }
        EXPECT_EQ(ids, c.fetches);
        EXPECT_EQ(device->identity_digest, nullptr);
    }
    step_result = true;
}

TEST(FeatureReports, LenientDescriptionGoesOnWithoutDisplayInformation) {
    test::pad_device device;
    device.pad().leave_unanswered(100);
    device.pad().leave_unanswered(22);
    ASSERT_EQ(kelvane_read_device_description(device.get(), false), 1);
    EXPECT_EQ(device->display_info.report_id, 0);
    EXPECT_EQ(device->display_info.region_count, 0);
    EXPECT_EQ(device->report_22_info.report_id, 0);
    EXPECT_NE(device->regions, nullptr);  // an empty table, not none
    EXPECT_NE(device->identity_digest, nullptr);
    // A table of zero regions is the id byte alone.
    EXPECT_THAT(device.fetched(),
                ElementsAre(fetch{100, 10}, fetch{22, 9}, fetch{110, 1}, fetch{26, 2049}));
}

TEST(FeatureReports, SessionReportsHaveFixedBytes) {
    test::pad_device device;
    EXPECT_TRUE(kelvane_send_session_start(device.get()));
    EXPECT_TRUE(device.pad().in_session());
    kelvane_send_session_end(device.get());
    EXPECT_FALSE(device.pad().in_session());
    device.pad().leave_unanswered(10);
    device.pad().leave_unanswered(115);
    EXPECT_FALSE(kelvane_send_session_start(device.get()));
    kelvane_send_session_end(device.get());

    const auto sent = device.pad().sent();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{10, 2}));
    EXPECT_EQ(sent[1].bytes, (std::vector<std::uint8_t>{115, 0}));
    EXPECT_EQ(sent[2].bytes, (std::vector<std::uint8_t>{10, 2}));
    EXPECT_FALSE(sent[2].accepted);
    EXPECT_EQ(sent[3].bytes, (std::vector<std::uint8_t>{115, 0}));
}

}  // namespace
