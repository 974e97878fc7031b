#include "platform/linux/report_descriptor.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using platform::linux_backend::parse_report_lengths;
using platform::linux_backend::report_lengths;
using bytes = std::vector<std::uint8_t>;

// Short items with the smallest data size that holds the value.
bytes item(std::uint8_t prefix, std::uint32_t value) {
    if (value <= 0xFF) {
        return {static_cast<std::uint8_t>(prefix | 1U), static_cast<std::uint8_t>(value)};
    }
    if (value <= 0xFFFF) {
        return {static_cast<std::uint8_t>(prefix | 2U), static_cast<std::uint8_t>(value),
                static_cast<std::uint8_t>(value >> 8)};
    }
    return {static_cast<std::uint8_t>(prefix | 3U), static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}
bytes usage_page(std::uint32_t v) {
    return item(0x04, v);
}
bytes usage(std::uint32_t v) {
    return item(0x08, v);
}
bytes report_size(std::uint32_t v) {
    return item(0x74, v);
}
bytes report_count(std::uint32_t v) {
    return item(0x94, v);
}
bytes report_id(std::uint32_t v) {
    return item(0x84, v);
}
bytes collection() {
    return item(0xA0, 1);
}
bytes end_collection() {
    return {0xC0};
}
bytes input() {
    return item(0x80, 2);
}
bytes output() {
    return item(0x90, 2);
}
bytes feature() {
    return item(0xB0, 2);
}
bytes push() {
    return {0xA4};
}
bytes pop() {
    return {0xB4};
}

bytes join(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A report of the given id and data bytes, of one kind.
bytes numbered(std::uint8_t id, std::uint32_t data_bytes, bytes (*kind)()) {
    return join({report_id(id), report_size(8), report_count(data_bytes), kind()});
}

struct descriptor_case {
    std::string name;
    bytes descriptor;
    bool valid;
    report_lengths expected;
};

void PrintTo(const descriptor_case &c, std::ostream *out) {
    *out << c.name;
}

class report_descriptor : public ::testing::TestWithParam<descriptor_case> {};

TEST_P(report_descriptor, GivesTheLongestReportOfEachKindWithItsIdByte) {
    const descriptor_case &c = GetParam();
    const auto lengths = parse_report_lengths(c.descriptor.data(), c.descriptor.size());
    ASSERT_EQ(lengths.has_value(), c.valid);
    if (c.valid) {
        EXPECT_EQ(lengths->input, c.expected.input);
        EXPECT_EQ(lengths->output, c.expected.output);
        EXPECT_EQ(lengths->feature, c.expected.feature);
    }
}

const bytes pad_descriptor = join({
    usage_page(0xFF00),
    usage(1),
    collection(),
    numbered(1, 5, input),
    numbered(2, 6, input),
    numbered(12, 230, input),
    numbered(254, 21, input),
    numbered(5, 63, output),
    numbered(100, 9, feature),
    numbered(26, 2048, feature),
    numbered(110, 196, feature),
    end_collection(),
});

INSTANTIATE_TEST_SUITE_P(
    cases, report_descriptor,
    ::testing::Values(
        descriptor_case{"empty", {}, true, {0, 0, 0}},
        descriptor_case{"collections_and_usages_only",
                        join({usage_page(1), usage(2), collection(), end_collection()}),
                        true,
                        {0, 0, 0}},
        // Without report ids the system still counts one (zero) byte before every report.
        descriptor_case{"unnumbered_reports",
                        join({report_size(8), report_count(8), input(), report_count(1), output()}),
                        true,
                        {9, 2, 0}},
        descriptor_case{"numbered_pad_reports", pad_descriptor, true, {231, 64, 2049}},
        descriptor_case{"bits_round_up_to_whole_bytes",
                        join({report_id(3), report_size(1), report_count(3), input(),
                              report_count(6), input()}),
                        true,
                        {3, 0, 0}},
        descriptor_case{"items_of_one_report_add_up_across_collections",
                        join({report_id(7), collection(), report_size(8), report_count(10), input(),
                              end_collection(), collection(), report_id(7), report_count(20),
                              input(), end_collection()}),
                        true,
                        {31, 0, 0}},
        descriptor_case{"pop_restores_size_count_and_id",
                        join({report_id(1), report_size(8), report_count(4), push(), report_id(2),
                              report_size(16), report_count(10), input(), pop(), input()}),
                        true,
                        {21, 0, 0}},
        descriptor_case{
            "report_count_in_four_bytes",
            join({report_id(9), report_size(1), bytes{0x97, 0x00, 0x01, 0x00, 0x00}, feature()}),
            true,
            {0, 0, 33}},
        descriptor_case{"long_item_skipped",
                        join({bytes{0xFE, 2, 0x10, 0xAA, 0xBB}, numbered(4, 8, output)}),
                        true,
                        {0, 9, 0}},
        descriptor_case{"reserved_items_ignored",
                        join({bytes{0x0D, 0x55}, numbered(4, 8, input)}),
                        true,
                        {9, 0, 0}},
        descriptor_case{
            "truncated_short_item", join({numbered(1, 5, input), bytes{0x75}}), false, {}},
        descriptor_case{"truncated_four_byte_item", bytes{0x97, 0x01, 0x02}, false, {}},
        descriptor_case{"truncated_long_item_header", bytes{0xFE, 5}, false, {}},
        descriptor_case{"truncated_long_item_data", bytes{0xFE, 5, 0x10, 1, 2}, false, {}},
        descriptor_case{"report_id_zero",
                        join({report_id(0), report_size(8), report_count(1), input()}),
                        false,
                        {}},
        descriptor_case{"report_id_above_a_byte", join({item(0x84, 256), input()}), false, {}},
        descriptor_case{"pop_without_push", pop(), false, {}},
        descriptor_case{
            "pushes_nested_too_deep", join({push(), push(), push(), push(), push()}), false, {}},
        descriptor_case{"report_beyond_what_hid_allows",
                        join({report_size(255), item(0x94, 0xFFFFFFFF), input()}),
                        false,
                        {}},
        descriptor_case{"huge_report_built_from_many_items",
                        join({report_size(255), report_count(255), input(), input(), input()}),
                        false,
                        {}}),
    [](const auto &param_info) { return param_info.param.name; });

}  // namespace
