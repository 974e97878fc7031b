#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "local/local_fixture.h"
#include "support/system_text.h"

namespace {

using local_test::hid;
using local_test::listed_open_devices;
using local_test::local_pads;
using sim::hid_call;

const std::string pad_path = "/dev/hidraw3";

std::vector<std::pair<hid_call::kind, std::uint8_t>> transfers() {
    std::vector<std::pair<hid_call::kind, std::uint8_t>> seen;
    for (const hid_call &call : hid().calls()) {
        seen.emplace_back(call.what, call.report_id);
    }
    return seen;
}

std::ptrdiff_t times_listed(const kelvane_device *device) {
    const auto devices = listed_open_devices();
    return std::count(devices.begin(), devices.end(), device);
}

TEST_F(local_pads, OpenReadsTheDescriptionAndLeavesTheDeviceReady) {
    sim::pad_description description;
    description.input_report_length = 231;
    description.output_report_length = 64;
    description.display_width = 320;
    description.report_22[6] = 0x78;
    description.report_22[7] = 0x56;
    plug(pad_path, description);
    kelvane_device *device = record(pad_path);

    ASSERT_EQ(kelvane_open_device(device), 1) << last_error_text();

    // What the description holds, each part from the pad.
    EXPECT_EQ(device->is_open, 1);
    EXPECT_EQ(device->input_report_length, 231U);
    EXPECT_EQ(device->output_report_length, 64U);
    EXPECT_EQ(device->display_info.display_width, 320);
    EXPECT_EQ(device->display_info.region_count, 4);
    EXPECT_EQ(device->report_22_info.value, 0x5678);
    ASSERT_NE(device->regions, nullptr);
    EXPECT_STREQ(device->regions[3].text, "OK");
    EXPECT_NE(device->identity_digest, nullptr);
    // Ready to be read and listened to, and listed as open.
    ASSERT_NE(device->listeners, nullptr);
    EXPECT_EQ(device->listeners->first, nullptr);
    EXPECT_NE(device->close_event, nullptr);
    EXPECT_NE(device->read_event, nullptr);
    EXPECT_EQ(times_listed(device), 1);
    EXPECT_EQ(hid().open_handles(), 1);
}

TEST_F(local_pads, OpenWithoutAnIdentityBlockSucceedsWithoutADigest) {
    plug(pad_path)->leave_unanswered(26);
    kelvane_device *device = record(pad_path);
    ASSERT_EQ(kelvane_open_device(device), 1) << last_error_text();
    EXPECT_EQ(device->identity_digest, nullptr);
}

struct failed_open {
    std::string name;
    void (*arrange)(sim::pad &pad, sim::hid_interface &interface);
    std::string message;
    bool digest_fetched;
};
void PrintTo(const failed_open &c, std::ostream *out) {
    *out << c.name;
}

class failed_opens : public local_pads, public ::testing::WithParamInterface<failed_open> {};

TEST_P(failed_opens, LeaveNothingHeldAndKeepTheFailuresMessage) {
    auto pad = std::make_shared<sim::pad>();
    sim::hid_interface interface = sim::pad_interface(pad_path, pad);
    GetParam().arrange(*pad, interface);
    hid().add(interface);
    kelvane_device *device = record(pad_path);
    hid().clear_calls();

    EXPECT_EQ(kelvane_open_device(device), 0);

    EXPECT_STREQ(last_error_text(), GetParam().message.c_str());
    EXPECT_EQ(device->is_open, 0);
    EXPECT_EQ(times_listed(device), 0);
    EXPECT_EQ(hid().open_handles(), 0);
    EXPECT_EQ(device->handle, nullptr);
    EXPECT_EQ(device->close_event, nullptr);
    EXPECT_EQ(device->read_event, nullptr);
    const auto seen = transfers();
    const bool digest_fetched =
        std::find(seen.begin(), seen.end(),
                  std::pair{hid_call::kind::get_feature, std::uint8_t{26}}) != seen.end();
    EXPECT_EQ(digest_fetched, GetParam().digest_fetched);
    // The device is simply closed: closing it again is refused as for any closed device.
    EXPECT_EQ(local_close_device(device), 0);
    EXPECT_STREQ(last_error_text(), "Device is already closed.\n");
}

INSTANTIATE_TEST_SUITE_P(
    cases, failed_opens,
    ::testing::Values(
        failed_open{"path_cannot_be_opened",
                    [](sim::pad &, sim::hid_interface &i) { i.fails_open = true; },
                    test::system_text(platform::failure::access_denied), false},
        failed_open{"display_information_unanswered",
                    [](sim::pad &p, sim::hid_interface &) { p.leave_unanswered(100); },
                    test::system_text(platform::failure::stalled), false},
        failed_open{"report_22_unanswered",
                    [](sim::pad &p, sim::hid_interface &) { p.leave_unanswered(22); },
                    test::system_text(platform::failure::stalled), false},
        failed_open{"region_table_unanswered",
                    [](sim::pad &p, sim::hid_interface &) { p.leave_unanswered(110); },
                    test::system_text(platform::failure::stalled), false},
        failed_open{"report_lengths_unavailable",
                    [](sim::pad &, sim::hid_interface &i) { i.no_report_lengths = true; },
                    test::system_text(platform::failure::io_error), false}),
    [](const auto &param_info) { return param_info.param.name; });

TEST_F(local_pads, OpenAndCloseRefuseWhatTheDeviceStateForbids) {
    plug(pad_path);
    EXPECT_EQ(kelvane_open_device(nullptr), 0);
    EXPECT_STREQ(last_error_text(), "Parameter passed into kelvane_open_device was null.\n");
    EXPECT_EQ(local_close_device(nullptr), 0);
    EXPECT_STREQ(last_error_text(), "Parameter passed into kelvane_open_device was null.\n");

    kelvane_device *device = open_record(pad_path);
    platform::event *close_event = device->close_event.get();
    EXPECT_EQ(kelvane_open_device(device), 0);
    EXPECT_STREQ(last_error_text(), "Device is already open.\n");
    EXPECT_EQ(hid().open_handles(), 1);
    EXPECT_EQ(times_listed(device), 1);
    EXPECT_EQ(device->close_event.get(), close_event);

    EXPECT_EQ(local_close_device(device), 1);
    EXPECT_EQ(device->is_open, 0);
    EXPECT_EQ(times_listed(device), 0);
    EXPECT_EQ(hid().open_handles(), 0);
    EXPECT_EQ(local_close_device(device), 0);
    EXPECT_STREQ(last_error_text(), "Device is already closed.\n");
}

TEST_F(local_pads, OperationsOnAClosedDeviceFail) {
    plug(pad_path);
    kelvane_device *device = record(pad_path);
    EXPECT_EQ(local_read_input(device), 0);
    EXPECT_STREQ(last_error_text(), "Device isn't open.");

    std::uint8_t report[2] = {10, 2};
    const std::string bad_file = test::system_text(platform::failure::invalid_handle);
    EXPECT_EQ(local_set_feature(device, report, 2), 0);
    EXPECT_EQ(last_error_text(), bad_file);
    EXPECT_EQ(local_get_feature(device, report, 2), 0);
    EXPECT_EQ(last_error_text(), bad_file);
    EXPECT_EQ(local_write_output(device, report, 2), 0);
    EXPECT_EQ(last_error_text(), bad_file);
    EXPECT_EQ(hid().calls().size(), 0U);
}

TEST_F(local_pads, CloseOfAnOpenDeviceOffTheListStillSucceeds) {
    plug(pad_path);
    kelvane_device *device = open_record(pad_path);
    open_device_list_remove(device);
    EXPECT_EQ(local_close_device(device), 1);
    EXPECT_EQ(hid().open_handles(), 0);
}

// What the listeners of the read tests saw, in order.
struct heard {
    int listener;
    std::uint8_t type;
    std::vector<std::uint8_t> raw;
};
std::vector<heard> heard_reports;
void first_listener(kelvane_device *, const kelvane_input_report *, std::uint8_t type,
                    const std::uint8_t *raw, std::uint32_t length) {
    heard_reports.push_back({1, type, {raw, raw + length}});
}
void second_listener(kelvane_device *, const kelvane_input_report *, std::uint8_t type,
                     const std::uint8_t *raw, std::uint32_t length) {
    heard_reports.push_back({2, type, {raw, raw + length}});
}

TEST_F(local_pads, ReadHandsEachParsedReportToEveryListenerInOrder) {
    auto pad = plug(pad_path);
    kelvane_device *device = open_record(pad_path);
    const std::vector<std::uint8_t> coordinate = {1, 0x01, 10, 0, 20, 0};

    // No listener yet: the report is read and parsed, and nobody hears it.
    pad->send_input(coordinate);
    EXPECT_EQ(local_read_input(device), 1);
    EXPECT_TRUE(heard_reports.empty());

    test::add_listener(device, first_listener);
    test::add_listener(device, second_listener);
    pad->send_input(coordinate);
    EXPECT_EQ(local_read_input(device), 1);
    ASSERT_EQ(heard_reports.size(), 2U);
    EXPECT_EQ(heard_reports[0].listener, 1);
    EXPECT_EQ(heard_reports[1].listener, 2);
    EXPECT_EQ(heard_reports[0].type, 1);
    EXPECT_EQ(heard_reports[0].raw, coordinate);

    // Reports that parse to nothing reach no listener, and reading goes on.
    heard_reports.clear();
    for (const std::vector<std::uint8_t> &unparsable :
         {std::vector<std::uint8_t>{0x77, 1, 2, 3}, std::vector<std::uint8_t>{1, 1, 2}}) {
        pad->send_input(unparsable);
        EXPECT_EQ(local_read_input(device), 1);
    }
    EXPECT_TRUE(heard_reports.empty());
    EXPECT_EQ(device->is_open, 1);
}

TEST_F(local_pads, ReadTakesAtMost2049BytesOfAReport) {
    auto pad = plug(pad_path);
    kelvane_device *device = open_record(pad_path);
    test::add_listener(device, first_listener);
    std::vector<std::uint8_t> card(3000, 0x5A);
    card[0] = 12;
    pad->send_input(card);
    EXPECT_EQ(local_read_input(device), 1);
    ASSERT_EQ(heard_reports.size(), 1U);
    EXPECT_EQ(heard_reports[0].raw.size(), 2049U);
}

TEST_F(local_pads, UnpluggedPadEndsThePendingReadThenFailsTheNextAndCloses) {
    plug(pad_path);
    kelvane_device *device = open_record(pad_path);
    test::add_listener(device, first_listener);
    hid().remove(pad_path);

    EXPECT_EQ(local_read_input(device), 1);  // the read in progress ends with nothing
    EXPECT_TRUE(heard_reports.empty());
    EXPECT_EQ(local_read_input(device), 0);
    EXPECT_EQ(last_error_text(), test::system_text(platform::failure::device_gone));
    EXPECT_EQ(device->is_open, 0);
    EXPECT_EQ(times_listed(device), 0);
    EXPECT_EQ(hid().open_handles(), 0);
}

struct output_case {
    std::uint32_t length;
    std::vector<std::uint8_t> written;  // what reaches the pad
};

TEST_F(local_pads, WriteOutputFillsAShortRequestToTheOutputReportLength) {
    sim::pad_description description;
    description.output_report_length = 8;
    auto pad = plug(pad_path, description);
    kelvane_device *device = open_record(pad_path);
    const std::uint8_t bytes[10] = {5, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<output_case> cases = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {3, {5, 1, 2, 0, 0, 0, 0, 0}},
        {8, {5, 1, 2, 3, 4, 5, 6, 7}},
        {10, {5, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const output_case &c : cases) {
        pad->clear_sent();
        EXPECT_EQ(local_write_output(device, bytes, c.length), 1) << c.length;
        const std::vector<sim::sent_report> sent = pad->sent();
        ASSERT_EQ(sent.size(), 1U) << c.length;
        EXPECT_EQ(sent[0].how, sim::sent_report::kind::output);
        EXPECT_EQ(sent[0].bytes, c.written) << c.length;
    }
}

TEST_F(local_pads, FeatureReportsAndWritesPassThroughAndReportFailures) {
    auto pad = plug(pad_path);
    kelvane_device *device = open_record(pad_path);

    std::uint8_t area[9] = {23};
    ASSERT_EQ(local_get_feature(device, area, sizeof area), 1) << last_error_text();
    const std::uint8_t expected_area[9] = {23, 0, 0, 0x80, 0x25, 0, 0, 0x00, 0x0A};
    EXPECT_EQ(std::memcmp(area, expected_area, sizeof area), 0);

    pad->clear_sent();
    const std::uint8_t start[2] = {10, 2};
    ASSERT_EQ(local_set_feature(device, start, sizeof start), 1) << last_error_text();
    ASSERT_EQ(pad->sent().size(), 1U);
    EXPECT_EQ(pad->sent()[0].how, sim::sent_report::kind::feature);
    EXPECT_EQ(pad->sent()[0].bytes, (std::vector<std::uint8_t>{10, 2}));

    pad->leave_unanswered(23);
    EXPECT_EQ(local_get_feature(device, area, sizeof area), 0);
    EXPECT_EQ(last_error_text(), test::system_text(platform::failure::stalled));

    pad->unplug();
    const std::string gone = test::system_text(platform::failure::device_gone);
    EXPECT_EQ(local_set_feature(device, start, sizeof start), 0);
    EXPECT_EQ(last_error_text(), gone);
    EXPECT_EQ(local_write_output(device, start, sizeof start), 0);
    EXPECT_EQ(last_error_text(), gone);
}

}  // namespace
