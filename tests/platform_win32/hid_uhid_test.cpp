// The HID backend of Windows against a pad on a real HID stack: a virtual pad on the kernel's
// /dev/uhid, made by this program through Wine and reached through Wine's HID stack (SetupAPI,
// hid.dll, the HID class driver), whose requests the simulated firmware answers. What a named
// pipe cannot stand in for: HID calls on a real handle, the strings and report lengths of a
// report descriptor, reports as the HID class driver delivers them, and a real unplug.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "device/device.h"
#include "device/last_error.h"
#include "local/local_transport.h"
#include "platform/event.h"
#include "platform/hid.h"
#include "platform/win32/native.h"
#include "sim/pad.h"
#include "sim/uhid_pad.h"
#include "support/wait.h"
#include "virtual_pad.h"
#include "win32_test.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using platform::hid::read_result;
constexpr std::uint8_t poison = 0xCD;
constexpr std::size_t read_size = 2049;  // the module's read buffer
// The longest input report and the output report of the virtual pad's descriptor, id included.
constexpr std::uint32_t input_length = 231;
constexpr std::uint32_t output_length = 64;

// What a read takes to start waiting, through Wine's HID stack in an emulated machine that other
// work shares, with room to spare.
constexpr std::chrono::milliseconds starting_read{500};

platform::hid::backend &hid() {
    return platform::win32_backend::hid_library();
}

bool all_are(const bytes &buffer, std::uint8_t value, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (buffer[i] != value) {
            return false;
        }
    }
    return true;
}

class HidOnUhid : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_UHID();
        pad = std::make_shared<sim::pad>();
        device = std::make_unique<sim::uhid_pad>(pad);
        ASSERT_TRUE(device->created()) << GetLastError();
        path = virtual_pad::path_of(*device);
        ASSERT_FALSE(path.empty()) << virtual_pad::unlisted(*device);
        handle = hid().open(path);
        ASSERT_NE(handle, nullptr) << GetLastError();
        close_event = platform::event_create(false);
        ASSERT_NE(close_event, nullptr);
    }
    void TearDown() override {
        handle.reset();
        if (device != nullptr) {
            virtual_pad::unplug(*device);
        }
        device.reset();
    }

    using outcome = win32_test::read_outcome;
    std::future<outcome> read_on_thread(bytes &buffer) {
        return win32_test::read_on_thread(*handle, buffer, close_event.get());
    }

    std::shared_ptr<sim::pad> pad;
    std::unique_ptr<sim::uhid_pad> device;
    std::string path;
    std::unique_ptr<platform::hid::device_handle> handle;
    platform::event_ptr close_event;
};

TEST_F(HidOnUhid, ThePathNamesThePadsVendorAndProductAsItsAttributesDo) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "#vid_%04x&pid_%04x#", pad->identity().vendor_id,
                  pad->identity().product_id);
    EXPECT_NE(virtual_pad::lower(path).find(expected), std::string::npos) << path;
    const std::optional<platform::hid::attributes> attributes = hid().get_attributes(*handle);
    ASSERT_TRUE(attributes) << GetLastError();
    EXPECT_EQ(attributes->vendor_id, kelvane_vendor_id);
    EXPECT_EQ(attributes->product_id, pad->identity().product_id);
}

TEST_F(HidOnUhid, ReportsTheStringsAndTheReportLengthsOfTheDescriptor) {
    EXPECT_EQ(hid().get_product_string(*handle), u"Kelvane virtual pad");
    // A device without a USB parent has no manufacturer string of its own; Wine gives the name of
    // the bus it came through ("hidraw"), and Windows would give none.
    const std::optional<std::u16string> manufacturer = hid().get_manufacturer_string(*handle);
    if (manufacturer) {
        EXPECT_FALSE(manufacturer->empty());
        EXPECT_EQ(manufacturer->find(u'\0'), std::u16string::npos);
    }
    const std::optional<platform::hid::report_lengths> lengths = hid().get_report_lengths(*handle);
    ASSERT_TRUE(lengths) << GetLastError();
    EXPECT_EQ(lengths->input, input_length);
    EXPECT_EQ(lengths->output, output_length);
}

TEST_F(HidOnUhid, MovesFeatureReportsWithTheIdInByteZero) {
    bytes expected(10, 0);
    expected[0] = 100;
    ASSERT_TRUE(pad->get_feature(expected.data(), expected.size()));
    bytes info(10, 0);
    info[0] = 100;
    ASSERT_TRUE(hid().get_feature(*handle, info.data(), info.size())) << GetLastError();
    EXPECT_EQ(info, expected);

    pad->clear_sent();
    const bytes start = {10, 2};
    ASSERT_TRUE(hid().set_feature(*handle, start.data(), start.size())) << GetLastError();
    ASSERT_EQ(pad->sent().size(), 1U);
    EXPECT_EQ(pad->sent()[0].bytes, start);

    pad->leave_unanswered(23);
    bytes area(9, 0);
    area[0] = 23;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(hid().get_feature(*handle, area.data(), area.size()));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

// The HID class driver hands out every input report at the length of the longest one, the rest
// cleared, where a pipe gives what was written.
TEST_F(HidOnUhid, AReadDeliversTheReportAtTheLengthOfTheLongestInputReport) {
    bytes buffer(read_size, poison);
    std::future<outcome> read = read_on_thread(buffer);
    const bytes coordinate = {1, 1, 10, 0, 20, 0};
    ASSERT_TRUE(device->send_input(coordinate));
    const outcome got = win32_test::within_limit(read, "the read");
    ASSERT_EQ(got.result, read_result::report) << got.error;
    ASSERT_EQ(got.count, input_length);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 6), coordinate);
    EXPECT_TRUE(all_are(buffer, 0, coordinate.size(), input_length));
    EXPECT_TRUE(all_are(buffer, poison, input_length, buffer.size()));
}

// The HID class driver keeps each handle's reports in a queue of its own while its reader is busy,
// the oldest dropped beyond its length (32 unless asked): a stroke comes faster than a busy host
// may take its points, and must wait whole, as on Linux.
TEST_F(HidOnUhid, ABurstOfReportsWaitsWholeForABusyReader) {
    constexpr int burst = 48;
    const std::unique_ptr<platform::hid::device_handle> watcher = hid().open(path);
    ASSERT_NE(watcher, nullptr) << GetLastError();
    const platform::event_ptr watcher_closed = platform::event_create(false);
    // The watcher reads along on a handle of its own. Every handle's queue takes a report before
    // any reader gets it, so once the watcher has the last one, so has the busy reader's queue.
    auto watched = std::async(std::launch::async, [&] {
        bytes buffer(read_size, poison);
        for (;;) {
            std::size_t count = 0;
            if (hid().read(*watcher, buffer.data(), buffer.size(), count, watcher_closed.get()) !=
                    read_result::report ||
                count == 0) {
                return false;
            }
            if (buffer[0] == 1 && buffer[2] == burst - 1) {
                return true;
            }
        }
    });
    bool sent = true;
    for (int i = 0; i < burst && sent; ++i) {
        sent = device->send_input({1, 1, static_cast<std::uint8_t>(i), 0, 20, 0});
    }
    if (!sent) {
        platform::event_set(watcher_closed.get());
    }
    ASSERT_TRUE(win32_test::within_limit(watched, "the watcher's reads") && sent);
    // What the busy reader then reads, by the x of each report, up to the last one, which its
    // queue holds by now.
    const bytes expected = [] {
        bytes xs;
        for (int i = 0; i < burst; ++i) {
            xs.push_back(static_cast<std::uint8_t>(i));
        }
        return xs;
    }();
    const bytes read_xs = win32_test::run_within_limit("the busy reader's reads", [&] {
        bytes xs;
        bytes buffer(read_size, poison);
        while (xs.empty() || xs.back() != burst - 1) {
            std::size_t count = 0;
            if (hid().read(*handle, buffer.data(), buffer.size(), count, close_event.get()) !=
                    read_result::report ||
                count != input_length || buffer[0] != 1) {
                break;
            }
            xs.push_back(buffer[2]);
        }
        return xs;
    });
    EXPECT_EQ(read_xs, expected);
}

// As on the pipe: the read is started, then cancelled when the close event wins, and what the
// pad sends afterwards goes to the next read of the same thread, not into the first buffer.
TEST_F(HidOnUhid, TheCloseEventEndsAPendingReadWhichNeverCompletesIntoItsBuffer) {
    bytes closed_buffer(read_size, poison);
    bytes next_buffer(read_size, poison);
    auto reads = std::async(std::launch::async, [&] {
        std::size_t count = 99;
        platform::event_set(close_event.get());
        const read_result closed = hid().read(*handle, closed_buffer.data(), closed_buffer.size(),
                                              count, close_event.get());
        const std::size_t closed_count = count;
        const bool sent = device->send_input({3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        const read_result next =
            hid().read(*handle, next_buffer.data(), next_buffer.size(), count, close_event.get());
        return std::make_tuple(closed, closed_count, sent, next, count);
    });
    const auto [closed, closed_count, sent, next, count] =
        win32_test::within_limit(reads, "a read");
    EXPECT_EQ(closed, read_result::closed);
    EXPECT_EQ(closed_count, 0U);
    EXPECT_TRUE(all_are(closed_buffer, poison, 0, closed_buffer.size()));
    ASSERT_TRUE(sent);
    ASSERT_EQ(next, read_result::report);
    EXPECT_EQ(count, input_length);
    EXPECT_EQ(next_buffer[0], 3);
    EXPECT_EQ(next_buffer[10], 10);
}

TEST_F(HidOnUhid, TheCloseEventEndsAReadThatWaits) {
    bytes buffer(read_size, poison);
    std::future<outcome> read = read_on_thread(buffer);
    EXPECT_TRUE(win32_test::still_waiting(read, starting_read));
    platform::event_set(close_event.get());
    EXPECT_EQ(win32_test::within_limit(read, "the read").result, read_result::closed);
    EXPECT_TRUE(all_are(buffer, poison, 0, buffer.size()));
}

// An unplug ends the pending read with nothing (Wine completes it with an error, which the
// backend keeps for the reads after it) and drops the pad from the listing.
TEST_F(HidOnUhid, AnUnplugEndsThePendingReadWithNothingAndFailsEveryLaterRead) {
    bytes buffer(read_size, poison);
    std::future<outcome> read = read_on_thread(buffer);
    EXPECT_TRUE(win32_test::still_waiting(read, starting_read));
    device->destroy();
    const outcome ended = win32_test::within_limit(read, "the read");
    EXPECT_EQ(ended.result, read_result::report);
    EXPECT_EQ(ended.count, 0U);
    EXPECT_TRUE(all_are(buffer, poison, 0, buffer.size()));
    for (int later = 0; later < 2; ++later) {
        SCOPED_TRACE(later);
        std::future<outcome> next = read_on_thread(buffer);
        const outcome failed = win32_test::within_limit(next, "a later read");
        EXPECT_EQ(failed.result, read_result::failed);
        EXPECT_NE(failed.error, static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_TRUE(virtual_pad::leaves_listing(*device));
    EXPECT_EQ(hid().open(path), nullptr);
}

TEST_F(HidOnUhid, AWriteReachesThePadAsAnOutputReport) {
    bytes report(output_length, 0);
    report[0] = 5;
    report[1] = 0x42;
    report[output_length - 1] = 0x99;
    pad->clear_sent();
    ASSERT_TRUE(hid().write(*handle, report.data(), report.size())) << GetLastError();
    ASSERT_TRUE(test::eventually([&] { return !pad->sent().empty(); }));
    const std::vector<sim::sent_report> sent = pad->sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].how, sim::sent_report::kind::output);
    EXPECT_EQ(sent[0].bytes, report);
}

TEST_F(HidOnUhid, ReadsEndedByTheCloseEventAndClosedHandlesLeaveNoHandleBehind) {
    bytes buffer(read_size, poison);
    const auto closed_reads = [&](int reads) {
        int closed = 0;
        for (int i = 0; i < reads; ++i) {
            platform::event_set(close_event.get());
            std::size_t count = 0;
            closed += hid().read(*handle, buffer.data(), buffer.size(), count, close_event.get()) ==
                              read_result::closed
                          ? 1
                          : 0;
        }
        return closed;
    };
    const auto open_and_close = [&](int times) {
        int opened = 0;
        for (int i = 0; i < times; ++i) {
            opened += hid().open(path) != nullptr ? 1 : 0;
        }
        return opened;
    };
    // Warm: the thread pool, and whatever the system keeps for a device once it was opened.
    ASSERT_EQ(win32_test::run_within_limit("a read", [&] { return closed_reads(1); }), 1);
    ASSERT_EQ(open_and_close(1), 1);
    const int before = win32_test::open_handle_count();
    ASSERT_GT(before, 0);
    EXPECT_EQ(win32_test::run_within_limit("the reads", [&] { return closed_reads(20); }), 20);
    EXPECT_EQ(open_and_close(5), 5);
    EXPECT_TRUE(win32_test::handles_back_to(before, 2));  // 25 calls
}

// The local transport's listing and open through the real stack.
TEST_F(HidOnUhid, TheLocalTransportListsAndOpensThePad) {
    device_chain chain;
    ASSERT_TRUE(local_enumerate(chain)) << last_error_text();
    const kelvane_device *listed = nullptr;
    for (const kelvane_device &candidate : chain) {
        if (candidate.path == path) {
            listed = &candidate;
        }
    }
    ASSERT_NE(listed, nullptr) << "the local listing lacks " << path;
    EXPECT_EQ(listed->vendor_id, kelvane_vendor_id);
    EXPECT_EQ(listed->product_id, pad->identity().product_id);
    EXPECT_EQ(listed->product_name, "Kelvane virtual pad");

    std::unique_ptr<kelvane_device> record = chain.take(path.c_str());
    ASSERT_NE(record, nullptr);
    record->transport = &local_transport();
    ASSERT_EQ(kelvane_open_device(record.get()), 1) << last_error_text();
    EXPECT_EQ(record->input_report_length, input_length);
    EXPECT_EQ(record->output_report_length, output_length);
    EXPECT_EQ(record->display_info.display_width, 240);
    EXPECT_NE(record->identity_digest, nullptr);
    EXPECT_EQ(local_close_device(record.get()), 1);
}

}  // namespace
