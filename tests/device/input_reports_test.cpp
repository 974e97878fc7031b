#include "device/input_reports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/last_error.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The parsed record on the heap (the tests keep several), or none when the parser refused.
std::unique_ptr<kelvane_input_report> parse_report(kelvane_device *device, const std::uint8_t *b,
                                                   std::uint32_t length) {
    auto report = std::make_unique<kelvane_input_report>();
    return kelvane_parse_input_report(device, b, length, *report) ? std::move(report) : nullptr;
}

// A device whose table holds regions of the given types, numbered from 1, each with the text
// "B<number>".
struct parser_device {
    kelvane_device device;
    explicit parser_device(const std::vector<std::uint32_t> &types = {0, 2, 1, 0, 1}) {
        device.display_info.report_id = 100;
        device.display_info.region_count = static_cast<std::uint8_t>(types.size());
        device.display_info.region_text_length = 20;
        device.regions = std::make_unique<kelvane_region[]>(types.size());
        for (std::size_t i = 0; i < types.size(); ++i) {
            device.regions[i].number = static_cast<std::uint8_t>(i + 1);
            device.regions[i].type = types[i];
            std::snprintf(device.regions[i].text, sizeof device.regions[i].text, "B%zu", i + 1);
        }
    }
    std::unique_ptr<kelvane_input_report> parse(const bytes &b) {
        return parse_report(&device, b.data(), static_cast<std::uint32_t>(b.size()));
    }
};

bytes report_of(std::uint8_t id, std::size_t length) {
    bytes b(length, 0);
    b[0] = id;
    return b;
}

bytes extended(std::uint8_t status, std::uint8_t region, std::uint16_t x = 10,
               std::uint16_t y = 20) {
    return {2,
            status,
            static_cast<std::uint8_t>(x),
            static_cast<std::uint8_t>(x >> 8),
            static_cast<std::uint8_t>(y),
            static_cast<std::uint8_t>(y >> 8),
            region};
}

TEST(InputReports, EveryReportHasItsMinimumLength) {
    struct minimum {
        std::uint8_t id;
        std::size_t length;
        std::uint8_t type;
        const char *message;
    };
    const minimum cases[] = {
        {1, 6, input_report_type::coordinate,
         "Buffer was too small to be an input coordinate buffer.\n"},
        {2, 7, input_report_type::extended_coordinate,
         "Buffer was too small to be an extended input coordinate buffer.\n"},
        {3, 11, input_report_type::adc_value, "Buffer was too small to be an adc value buffer.\n"},
        {12, 231, input_report_type::card_swipe,
         "Buffer was too small to be a card swipe buffer.\n"},
        {254, 22, input_report_type::debug_coordinate,
         "Buffer was too small to be a debug coordinate buffer.\n"},
    };
    for (const minimum &c : cases) {
        SCOPED_TRACE(int{c.id});
        parser_device p;
        kelvane_set_last_error("untouched");
        const auto parsed = p.parse(report_of(c.id, c.length));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->type, c.type);
        EXPECT_STREQ(last_error_text(), "untouched");
        EXPECT_EQ(p.parse(report_of(c.id, c.length - 1)), nullptr);
        EXPECT_STREQ(last_error_text(), c.message);
        EXPECT_NE(p.parse(report_of(c.id, c.length + 40)), nullptr);  // longer is fine
    }
}

TEST(InputReports, AbsentEmptyOrUnknownReportsAreRefused) {
    parser_device p;
    const std::uint8_t one = 1;
    EXPECT_EQ(parse_report(&p.device, nullptr, 6), nullptr);
    EXPECT_STREQ(last_error_text(),
                 "Buffer passed into kelvane_parse_input_report was null or empty.\n");
    kelvane_set_last_error("x");
    EXPECT_EQ(parse_report(&p.device, &one, 0), nullptr);
    EXPECT_STREQ(last_error_text(),
                 "Buffer passed into kelvane_parse_input_report was null or empty.\n");
    for (const std::uint8_t id : bytes{0, 4, 11, 250, 253, 255}) {
        kelvane_set_last_error("x");
        EXPECT_EQ(p.parse(report_of(id, 300)), nullptr) << int{id};
        EXPECT_STREQ(last_error_text(), "Unknown input report in buffer.\n");
    }
}

TEST(InputReports, StatusBitsAndCoordinates) {
    struct status_case {
        std::uint8_t status;
        std::uint8_t pen_down;
        std::uint8_t bit4;
    };
    const status_case cases[] = {{0x11, 1, 16}, {0x01, 1, 0}, {0x10, 0, 16}, {0xEE, 0, 0}};
    for (const status_case &c : cases) {
        SCOPED_TRACE(int{c.status});
        parser_device p;
        const auto coordinate = p.parse({1, c.status, 0x01, 0x02, 0x03, 0x04, 0xFF});
        ASSERT_NE(coordinate, nullptr);
        EXPECT_EQ(coordinate->pen_down, c.pen_down);
        EXPECT_EQ(coordinate->status_bit4, c.bit4);
        EXPECT_EQ(coordinate->x, 0x0201);
        EXPECT_EQ(coordinate->y, 0x0403);
        EXPECT_EQ(coordinate->region, 0);
        const auto ext = p.parse(extended(c.status, 0, 0x1234, 0x0A0B));
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->type, input_report_type::extended_coordinate);
        EXPECT_EQ(ext->pen_down, c.pen_down);
        EXPECT_EQ(ext->status_bit4, c.bit4);
        EXPECT_EQ(ext->x, 0x1234);
        EXPECT_EQ(ext->y, 0x0A0B);
    }
}

TEST(InputReports, RegionsThatAreNoButtonGiveExtendedCoordinates) {
    // Regions 1 and 4 are of type 0, 2 of type 2; the table has five.
    for (const std::uint8_t region : bytes{0, 1, 2, 4, 6, 200}) {
        parser_device p;
        const auto parsed = p.parse(extended(1, region));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->type, input_report_type::extended_coordinate) << int{region};
        EXPECT_EQ(parsed->region, region);
        EXPECT_EQ(parsed->button, nullptr);
        EXPECT_EQ(p.device.button_active, 0);
    }
    kelvane_device no_table;  // a device whose table was never read
    const bytes inside = extended(1, 3);
    const auto parsed = parse_report(&no_table, inside.data(), 7);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->type, input_report_type::extended_coordinate);
}

TEST(InputReports, AdcValuesByKind) {
    parser_device p;
    const bytes base = {3, 0, 0x11, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    bytes kind1 = base;
    kind1[1] = 1;
    const auto one = p.parse(kind1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->adc_kind, 1U);
    EXPECT_EQ(one->pen_down, 0);
    EXPECT_EQ(one->adc_status, 0);
    EXPECT_EQ(one->adc[0], 0);

    bytes kind2 = base;
    kind2[1] = 2;
    const auto two = p.parse(kind2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->adc_kind, 2U);
    EXPECT_EQ(two->pen_down, 1);
    EXPECT_EQ(two->status_bit4, 16);
    EXPECT_EQ(two->adc_status, 0);
    EXPECT_EQ(two->adc[0], 0x0201);
    EXPECT_EQ(two->adc[3], 0x0807);

    bytes kind3 = base;
    kind3[1] = 3;
    const auto three = p.parse(kind3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->adc_status, 0x11);
    EXPECT_EQ(three->pen_down, 0);
    EXPECT_EQ(three->adc[1], 0x0403);
}

TEST(InputReports, CardSwipeBlocksAreCopiedWhole) {
    parser_device p;
    bytes b(231);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i);
    }
    b[0] = 12;
    const auto card = p.parse(b);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->card_byte1, 1U);
    EXPECT_EQ(card->card_byte4, 4U);
    EXPECT_EQ(card->track1[0], 5);
    EXPECT_EQ(card->track1[78], 83);
    EXPECT_EQ(card->track2[0], 84);
    EXPECT_EQ(card->track2[39], 123);
    EXPECT_EQ(card->track3[0], 124);
    EXPECT_EQ(card->track3[106], 230);
}

TEST(InputReports, DebugCoordinateFields) {
    parser_device p;
    bytes b(22);
    b[0] = 254;
    b[1] = 0xFF;  // not read
    b[2] = 0x11;
    for (std::size_t i = 0; i < 9; ++i) {
        b[3 + 2 * i] = static_cast<std::uint8_t>(i + 1);
        b[4 + 2 * i] = 0xA0;
    }
    b[21] = 0x5A;
    const auto debug = p.parse(b);
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->pen_down, 1);
    EXPECT_EQ(debug->status_bit4, 16);
    EXPECT_EQ(debug->values[0], 0xA001);
    EXPECT_EQ(debug->values[8], 0xA009);
    EXPECT_EQ(debug->last_byte, 0x5A);
}

struct step {
    bytes report;
    std::uint8_t type;    // 0: refused
    std::uint8_t button;  // number of the region the event refers to
    std::uint8_t active_after;
};

struct sequence {
    const char *name;
    std::vector<step> steps;
};

TEST(ButtonTracking, SequencesGiveTheirEvents) {
    using namespace input_report_type;
    // Regions 3 and 5 are buttons.
    const sequence sequences[] = {
        {"press, hold, release, then outside",
         {{extended(1, 3), button_press, 3, 1},
          {extended(1, 3), button_hold, 3, 1},
          {extended(0, 3), button_release, 3, 0},
          {extended(1, 0), extended_coordinate, 0, 0}}},
        {"press, then leave into a region that is no button",
         {{extended(1, 3), button_press, 3, 1},
          {extended(1, 1), button_leave, 3, 0},
          {extended(1, 1), extended_coordinate, 0, 0}}},
        {"slide from button 3 into button 5 and lift",
         {{extended(1, 3), button_press, 3, 1},
          {extended(1, 5), button_hold, 5, 1},
          {extended(0, 5), button_release, 5, 0},
          {extended(0, 0), extended_coordinate, 0, 0}}},
        {"slide into button 5, then leave: the press began in 3",
         {{extended(1, 3), button_press, 3, 1},
          {extended(1, 5), button_hold, 5, 1},
          {extended(1, 0), button_leave, 3, 0}}},
        {"first report inside with the pen up",
         {{extended(0, 3), button_press, 3, 1}, {extended(0, 3), button_release, 3, 0}}},
        {"lifting outside ends the press as a leave",
         {{extended(1, 5), button_press, 5, 1}, {extended(0, 0), button_leave, 5, 0}}},
        {"refused reports change nothing during a press",
         {{extended(1, 3), button_press, 3, 1},
          {{2, 0, 1, 0, 1, 0}, 0, 0, 1},
          {{9, 0, 0, 0, 0, 0, 0}, 0, 0, 1},
          {extended(0, 3), button_release, 3, 0}}},
        {"coordinates without a region never start a press",
         {{{1, 1, 0, 0, 0, 0, 3}, coordinate, 0, 0}, {extended(1, 0), extended_coordinate, 0, 0}}},
    };
    for (const sequence &s : sequences) {
        SCOPED_TRACE(s.name);
        parser_device p;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const step &st = s.steps[i];
            const auto parsed = p.parse(st.report);
            if (st.type == 0) {
                EXPECT_EQ(parsed, nullptr);
            } else {
                ASSERT_NE(parsed, nullptr);
                EXPECT_EQ(parsed->type, st.type);
                if (st.button != 0) {
                    ASSERT_NE(parsed->button, nullptr);
                    EXPECT_EQ(parsed->button->number, st.button);
                    EXPECT_EQ(std::string(parsed->button->text), "B" + std::to_string(st.button));
                    EXPECT_EQ(parsed->x, 10);
                    EXPECT_EQ(parsed->y, 20);
                    EXPECT_EQ(parsed->pen_down, 0);  // the pen bit is not carried
                } else {
                    EXPECT_EQ(parsed->button, nullptr);
                }
            }
            EXPECT_EQ(p.device.button_active, st.active_after);
        }
    }
}

TEST(ButtonTracking, EventKeepsTheRegionAsItWasWhenParsed) {
    parser_device p;
    const auto press = p.parse(extended(1, 3));
    ASSERT_NE(press, nullptr);
    std::snprintf(p.device.regions[2].text, sizeof p.device.regions[2].text, "rewritten");
    p.device.regions[2].x_max = 99;
    EXPECT_STREQ(press->button->text, "B3");
    EXPECT_EQ(press->button->x_max, 0);
}

}  // namespace
