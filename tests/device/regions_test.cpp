#include "device/regions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "sim/pad.h"
#include "support/pad_transport.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using fetch = test::pad_device::fetch;
using testing::ElementsAre;

kelvane_region make_region(std::uint8_t number, std::uint32_t type, const char *text = "") {
    kelvane_region r{};
    r.number = number;
    r.type = type;
    std::strncpy(r.text, text, sizeof r.text - 1);
    return r;
}

struct codec_case {
    const char *name;
    std::uint8_t n;
    kelvane_region region;
    bytes as_read;     // as the pad delivers it, ignored bytes set to show they are ignored
    bytes as_written;  // as the module sends it
};

std::vector<codec_case> codec_cases() {
    kelvane_region button = make_region(3, 1, "OK");
    button.flag0 = 1;
    button.flag2 = 1;
    button.flag4 = 1;
    button.byte3 = 0x33;
    button.value4 = 0x44332211;
    button.x_min = 0x0102;
    button.x_max = 0x00EF;
    button.y_min = 0x0030;
    button.y_max = 0x003F;
    button.value16 = 0x01020304;
    button.value20 = 0xA1B2C3D4;
    button.opt0 = 0x77;
    button.opt1 = 1;
    button.opt3 = 1;
    button.extra = 300;

    kelvane_region full_text = make_region(2, 1, "ABCDEFGH");

    kelvane_region area = make_region(1, 0);
    area.flag1 = 1;
    area.flag2 = 1;
    area.flag3 = 1;
    area.x_max = 239;
    area.y_max = 63;
    area.opt0 = 1;
    area.opt1 = 2;
    area.opt2 = 0x99;
    area.extra = 0x0102;

    kelvane_region label = make_region(4, 2);
    label.opt0 = 0xAB;
    label.opt1 = 0xCD;
    label.extra = 0x00FF;
    label.value20 = 0x01020304;

    kelvane_region other = make_region(5, 7);
    other.value4 = 0x01000000;

    return {
        {"button with a two-letter text",
         8,
         button,
         {3,    1,    0x15, 0x33, 0x11, 0x22, 0x33, 0x44, 0x02, 0x01, 0xEF, 0x00, 0x30,
          0x00, 0x3F, 0x00, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0x77, 0x05,
          0x2C, 0x01, 'O',  'K',  0,    0,    0,    0,    0,    0,    0xEE},
         {3,    1,    0x15, 0x33, 0x11, 0x22, 0x33, 0x44, 0x02, 0x01, 0xEF, 0x00, 0x30,
          0x00, 0x3F, 0x00, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0x77, 0x05,
          0x2C, 0x00, 'O',  'K',  0,    0,    0,    0,    0,    0,    0}},
        {"button whose text fills the area",
         8,
         full_text,
         {2, 1, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0},
         {2, 1, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0}},
        {"area of type 0: packed options, text ignored",
         4,
         area,
         {1, 0, 0x0E, 0, 0, 0, 0, 0,    0,    0,    239,  0,   0,   0,   63,  0, 0,
          0, 0, 0,    0, 0, 0, 0, 0x05, 0x99, 0x02, 0x01, 'x', 'y', 'z', 'w', 0},
         {1, 0, 0x0E, 0, 0, 0, 0, 0,    0,    0,    239,  0, 0, 0, 63, 0, 0,
          0, 0, 0,    0, 0, 0, 0, 0x05, 0x99, 0x02, 0x00, 0, 0, 0, 0,  0}},
        {"label of type 2: whole option bytes",
         2,
         label,
         {4, 2, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0,   0,   0, 0,
          0, 0, 0, 0, 1, 2, 3, 4, 0xAB, 0xCD, 0xFF, 0x00, 'q', 'q', 0},
         {4, 2, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0,
          0, 0, 0, 0, 1, 2, 3, 4, 0xAB, 0xCD, 0xFF, 0x00, 0, 0, 0}},
        {"unknown type: bytes 24 on neither read nor written",
         2,
         other,
         {5, 7, 0, 0, 0, 0, 0, 1, 0,    0,    0,    0,    0,   0,   0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 'q', 'q', 0},
         {5, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
}

TEST(RegionCodec, EntriesReadAndWrittenByteForByte) {
    for (const codec_case &c : codec_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.as_read.size(), kelvane_region_entry_size(c.n));
        ASSERT_EQ(c.as_written.size(), kelvane_region_entry_size(c.n));

        const kelvane_region decoded = kelvane_decode_region_entry(c.as_read.data(), c.n);
        EXPECT_TRUE(kelvane_region_equal(decoded, c.region));
        EXPECT_EQ(decoded.value16, c.region.value16);
        EXPECT_EQ(decoded.extra, c.region.extra);
        EXPECT_STREQ(decoded.text, c.region.text);

        bytes encoded(c.as_written.size(), 0xCC);
        kelvane_encode_region_entry(c.region, c.n, encoded.data());
        EXPECT_EQ(encoded, c.as_written);

        // The simulated pad's own codec agrees with the same bytes.
        EXPECT_TRUE(
            kelvane_region_equal(sim::decode_region_entry(c.as_read.data(), c.n), c.region));
        const bytes from_pad = sim::encode_region_entry(c.region, c.n);
        ASSERT_EQ(from_pad.size(), c.as_read.size());
        EXPECT_TRUE(
            kelvane_region_equal(kelvane_decode_region_entry(from_pad.data(), c.n), c.region));
    }
}

TEST(RegionCodec, WrittenExtraKeepsOnlyItsLowByte) {
    kelvane_region r = make_region(1, 2);
    r.extra = 300;
    bytes entry(kelvane_region_entry_size(20));
    kelvane_encode_region_entry(r, 20, entry.data());
    EXPECT_EQ(entry[26], 44);
    EXPECT_EQ(entry[27], 0);
    EXPECT_EQ(kelvane_decode_region_entry(entry.data(), 20).extra, 44);
}

TEST(RegionCodec, RecordsDifferingInAnyFieldOrTextByteAreUnequal) {
    const kelvane_region base = codec_cases()[0].region;
    EXPECT_TRUE(kelvane_region_equal(base, base));
    kelvane_region changed = base;
    changed.value20 ^= 1U;
    EXPECT_FALSE(kelvane_region_equal(base, changed));
    changed = base;
    changed.opt3 = 0;
    EXPECT_FALSE(kelvane_region_equal(base, changed));
    changed = base;
    changed.text[200] = 'x';  // beyond the terminator
    EXPECT_FALSE(kelvane_region_equal(base, changed));
}

bytes last_sent(const sim::pad &pad) {
    const auto sent = pad.sent();
    return sent.empty() ? bytes{} : sent.back().bytes;
}

TEST(RegionTable, FourRegionsOfTwentyBytesAreOneFetchOf197Bytes) {
    test::pad_device device;
    ASSERT_TRUE(device.open());
    device.clear_fetched();
    const auto table = kelvane_read_region_table(device.get(), default_region_table_report);
    ASSERT_NE(table, nullptr);
    EXPECT_THAT(device.fetched(), ElementsAre(fetch{111, 197}));
    const auto defaults = device.pad().default_regions();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(kelvane_region_equal(table[i], defaults[i])) << i;
    }
    device.pad().leave_unanswered(110);
    EXPECT_EQ(kelvane_read_region_table(device.get(), current_region_table_report), nullptr);
}

TEST(RegionTable, ShortAnswerLeavesLaterEntriesZero) {
    test::pad_device device;
    device.pad().answer_short(110, 1 + 49 + 10);
    ASSERT_TRUE(device.open());
    EXPECT_EQ(device->regions[0].number, 1);
    EXPECT_EQ(device->regions[1].number, 2);  // the first bytes of entry 2 arrived
    EXPECT_EQ(device->regions[1].x_max, 0);
    EXPECT_EQ(device->regions[3].number, 0);
    EXPECT_EQ(device->regions[3].type, 0U);
}

TEST(RegionTable, LongestTextFieldIsCarriedUnchanged) {
    sim::pad_description d;
    d.region_text_length = 255;
    kelvane_region button = make_region(1, 1);
    std::memset(button.text, 'a', 255);
    d.regions = {button, make_region(2, 1, "short")};
    test::pad_device device(d);
    ASSERT_TRUE(device.open());
    EXPECT_THAT(device.fetched()[2], (fetch{110, 2 * 284 + 1}));
    EXPECT_EQ(std::strlen(device->regions[0].text), 255U);
    EXPECT_TRUE(kelvane_region_equal(device->regions[0], button));

    ASSERT_EQ(kelvane_write_region(device.get(), device->regions[0]), 1);
    const bytes sent = last_sent(device.pad());
    ASSERT_EQ(sent.size(), 285U);
    EXPECT_EQ(sent[29 + 254], 'a');
    EXPECT_EQ(sent[284], 0);
    EXPECT_TRUE(kelvane_region_equal(device.pad().current_regions()[0], button));
}

TEST(RegionTable, MostRegionsAPadCanReport) {
    sim::pad_description d;
    d.region_count = 255;
    test::pad_device device(d);
    ASSERT_TRUE(device.open());
    EXPECT_THAT(device.fetched()[2], (fetch{110, 255 * 49 + 1}));
    EXPECT_EQ(device->regions[254].number, 255);
    ASSERT_EQ(kelvane_clear_screen(device.get()), 1);
    EXPECT_EQ(last_sent(device.pad())[1], 255);
    EXPECT_EQ(device.pad().current_regions()[254].x_max, 239);
}

TEST(RegionWrite, SendsOneEntryOf50BytesAndKeepsTheTableInStep) {
    test::pad_device device;
    ASSERT_TRUE(device.open());
    kelvane_region r = device->regions[2];
    std::strcpy(r.text, "Again");
    r.extra = 300;
    r.value16 = 0x01020304;
    ASSERT_EQ(kelvane_write_region(device.get(), r), 1);

    const bytes sent = last_sent(device.pad());
    ASSERT_EQ(sent.size(), 50U);
    EXPECT_EQ(sent[0], 112);
    bytes entry(49);
    kelvane_encode_region_entry(r, 20, entry.data());
    EXPECT_EQ(bytes(sent.begin() + 1, sent.end()), entry);
    EXPECT_EQ((bytes{sent[17], sent[18], sent[19], sent[20]}), (bytes{1, 2, 3, 4}));
    EXPECT_EQ(sent[27], 44);
    EXPECT_EQ(sent[28], 0);

    // The device's table holds the record as given; the pad keeps what reached it.
    EXPECT_TRUE(kelvane_region_equal(device->regions[2], r));
    EXPECT_EQ(device.pad().current_regions()[2].extra, 44);
    EXPECT_STREQ(device.pad().current_regions()[2].text, "Again");
}

TEST(RegionWrite, RefusedWriteLeavesTheTableAlone) {
    test::pad_device device;
    ASSERT_TRUE(device.open());
    const kelvane_region before = device->regions[1];
    kelvane_region r = before;
    r.flag3 = 1;
    device.pad().leave_unanswered(112);
    EXPECT_EQ(kelvane_write_region(device.get(), r), 0);
    EXPECT_TRUE(kelvane_region_equal(device->regions[1], before));
}

TEST(RegionWrite, NumbersOutsideTheTableSendNothing) {
    for (const std::uint8_t number : {std::uint8_t{0}, std::uint8_t{5}}) {
        test::pad_device device;
        ASSERT_TRUE(device.open());
        device.pad().clear_sent();
        const kelvane_region r = make_region(number, 1, "X");
        EXPECT_EQ(kelvane_write_region(device.get(), r), 0);
        EXPECT_EQ(std::string(last_error_text()),
                  "Region number was out of bounds, min: 1, max: 4, specified: " +
                      std::to_string(number) + "\n");
        EXPECT_TRUE(device.pad().sent().empty());
    }
}

TEST(ClearScreen, WritesTheLastRegionOverTheWholeDisplayTwice) {
    test::pad_device device;
    ASSERT_TRUE(device.open());
    device->regions[3].value4 = 0x01020304;  // kept by the clear
    device.pad().clear_sent();
    ASSERT_EQ(kelvane_clear_screen(device.get()), 1);

    const auto sent = device.pad().sent();
    ASSERT_EQ(sent.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        const bytes &b = sent[i].bytes;
        ASSERT_EQ(b.size(), 50U);
        EXPECT_EQ(b[0], 112);
        EXPECT_EQ(b[1], 4);  // region number
        EXPECT_EQ(b[2], 0);  // type
        EXPECT_EQ((bytes{b[5], b[6], b[7], b[8]}), (bytes{4, 3, 2, 1}));
        EXPECT_EQ((bytes(b.begin() + 9, b.begin() + 17)), (bytes{0, 0, 239, 0, 0, 0, 63, 0}));
        EXPECT_TRUE(std::all_of(b.begin() + 29, b.end(), [](std::uint8_t v) { return v == 0; }));
    }
    EXPECT_EQ(sent[0].bytes[3], 14);
    EXPECT_EQ(sent[1].bytes[3], 10);

    const kelvane_region &last = device->regions[3];
    EXPECT_EQ(last.type, 0U);
    EXPECT_EQ(last.flag2, 0);
    EXPECT_EQ(last.flag1, 1);
    EXPECT_EQ(last.x_max, 239);
    EXPECT_EQ(device.pad().current_regions()[3].type, 0U);
}

TEST(ClearScreen, AnswersDoneWhateverThePadSays) {
    test::pad_device device;
    ASSERT_TRUE(device.open());
    device.pad().leave_unanswered(112);
    EXPECT_EQ(kelvane_clear_screen(device.get()), 1);
    EXPECT_EQ(device.pad().sent().size(), 2U);
}

TEST(ClearScreen, RefusesWithoutTableDisplayInformationOrRegions) {
    struct refusal {
        const char *name;
        const char *message;
    };
    const refusal cases[] = {
        {"never opened", "Device regions is null, unable to clear screen."},
        {"display information unread", "Device display info is unset, unable to clear screen."},
        {"no regions", "Device has no regions, unable to clear screen."},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        sim::pad_description d;
        if (std::string(c.name) == "no regions") {
            d.region_count = 0;
        }
        test::pad_device device(d);
        if (std::string(c.name) == "display information unread") {
            device.pad().leave_unanswered(100);
            ASSERT_EQ(kelvane_read_device_description(device.get(), false), 1);
        } else if (std::string(c.name) == "no regions") {
            ASSERT_TRUE(device.open());
        }
        device.pad().clear_sent();
        EXPECT_EQ(kelvane_clear_screen(device.get()), 0);
        EXPECT_STREQ(last_error_text(), c.message);
        EXPECT_TRUE(device.pad().sent().empty());
    }
}

// A pad whose current regions 2 and 4 (and region 1) differ from its defaults.
struct diverged_pad {
    test::pad_device device;
    diverged_pad(std::initializer_list<std::uint8_t> numbers) {
        EXPECT_TRUE(device.open());
        for (const std::uint8_t number : numbers) {
            kelvane_region r = device.pad().default_regions()[number - 1U];
            r.flag2 = 1;
            r.extra = 7;
            device.pad().set_current_region(r);
        }
        device.pad().clear_sent();
    }
};

TEST(RestoreRegions, WritesOnlyDifferingRegionsFromNumberTwoInOrder) {
    diverged_pad p({4, 1, 2});
    ASSERT_EQ(kelvane_restore_regions(p.device.get()), 1);
    const auto sent = p.device.pad().sent();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].bytes[1], 2);
    EXPECT_EQ(sent[1].bytes[1], 4);
    const auto defaults = p.device.pad().default_regions();
    const auto current = p.device.pad().current_regions();
    for (const std::size_t i : {1U, 3U}) {
        EXPECT_TRUE(kelvane_region_equal(current[i], defaults[i])) << i;
        EXPECT_TRUE(kelvane_region_equal(p.device->regions[i], defaults[i])) << i;
    }
    EXPECT_FALSE(kelvane_region_equal(current[0], defaults[0]));
    EXPECT_THAT(p.device.fetched(), testing::IsSupersetOf({fetch{111, 197}, fetch{110, 197}}));
}

TEST(RestoreRegions, OnlyRegionOneDifferingSendsNothing) {
    diverged_pad p({1});
    EXPECT_EQ(kelvane_restore_regions(p.device.get()), 1);
    EXPECT_TRUE(p.device.pad().sent().empty());
}

TEST(RestoreRegions, FailsWhenATableCannotBeRead) {
    for (const std::uint8_t id : {default_region_table_report, current_region_table_report}) {
        diverged_pad p({2});
        p.device.pad().leave_unanswered(id);
        EXPECT_EQ(kelvane_restore_regions(p.device.get()), 0) << int{id};
        EXPECT_TRUE(p.device.pad().sent().empty());
    }
}

TEST(RestoreRegions, StopsAtTheFirstRefusedWrite) {
    diverged_pad p({2, 3, 4});
    p.device.pad().leave_unanswered(112);
    EXPECT_EQ(kelvane_restore_regions(p.device.get()), 0);
    const auto sent = p.device.pad().sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].bytes[1], 2);
}

}  // namespace

namespace {

TEST(RegionTable, EntryNumbersOutOfRangeFromThePadAreNeverUsedAsIndexes) {
    sim::pad_description d;
    d.regions = {make_region(1, 0), make_region(0, 1, "zero"), make_region(3, 2),
                 make_region(200, 1, "far")};
    test::pad_device device(d);
    ASSERT_TRUE(device.open());
    EXPECT_EQ(device->regions[3].number, 200);
    device.pad().clear_sent();
    EXPECT_EQ(kelvane_write_region(device.get(), device->regions[3]), 0);
    EXPECT_STREQ(last_error_text(),
                 "Region number was out of bounds, min: 1, max: 4, specified: 200\n");
    // The clear screen's writes of that last entry are refused before anything is sent.
    EXPECT_EQ(kelvane_clear_screen(device.get()), 1);
    EXPECT_TRUE(device.pad().sent().empty());
}

}  // namespace
