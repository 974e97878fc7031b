// The hidraw backend and the udev notices against a pad the kernel sees as real: a virtual HID
// device made through /dev/uhid, whose requests the simulated firmware answers. Skipped where the
// kernel offers no /dev/uhid, unless KELVANE_REQUIRE_UHID=1.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/last_error.h"
#include "local/local_transport.h"
#include "platform/event.h"
#include "platform/linux/native.h"
#include "sim/linux/hidraw_node.h"
#include "sim/pad.h"
#include "sim/uhid_pad.h"
#include "support/wait.h"

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr auto limit = test::default_limit;
constexpr std::uint32_t output_length = 64;

// Where the kernel has no uhid these tests skip, unless the run demands the kernel's HID stack
// (the test command's virtual machine does), where they fail instead.
bool uhid_required() {
    const char *required = std::getenv("KELVANE_REQUIRE_UHID");
    return required != nullptr && std::strcmp(required, "1") == 0;
}
#define SKIP_WITHOUT_UHID()                                                \
    do {                                                                   \
        if (::access("/dev/uhid", R_OK | W_OK) != 0) {                     \
            if (uhid_required()) {                                         \
                FAIL() << "/dev/uhid: " << std::strerror(errno);           \
            }                                                              \
            GTEST_SKIP() << "/dev/uhid is absent: the kernel has no uhid"; \
        }                                                                  \
    } while (false)

platform::hid::backend &hidraw() {
    return platform::linux_backend::hidraw();
}

// The hidraw node of the virtual pad, once the kernel has made it and the hidraw backend lists
// it; empty after the limit. The pad is known by its uniq string, since other test processes'
// virtual pads have the same vendor and product.
std::string node_of(const sim::uhid_pad &device) {
    std::string node;
    test::eventually(
        [&] {
            const std::optional<std::string> own = sim::hidraw_node(device);
            const std::unique_ptr<platform::hid::interface_set> set = hidraw().open_interface_set();
            if (!own || set == nullptr) {
                return false;
            }
            for (unsigned i = 0;
                 hidraw().take_interface(*set, i) == platform::hid::take_result::taken; ++i) {
                if (hidraw().interface_path(*set, i) == own) {
                    node = *own;
                }
            }
            return !node.empty();
        },
        limit);
    return node;
}

class hidraw_on_uhid : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_UHID();
        pad = std::make_shared<sim::pad>();
        device = std::make_unique<sim::uhid_pad>(pad);
        ASSERT_TRUE(device->created()) << std::strerror(errno);
        node = node_of(*device);
        ASSERT_FALSE(node.empty());
        handle = hidraw().open(node);
        ASSERT_NE(handle, nullptr) << std::strerror(errno);
        close_event = platform::event_create(false);
    }
    void TearDown() override {
        handle.reset();
        device.reset();
    }

    std::future<platform::hid::read_result> read_on_thread(bytes &buffer, std::size_t &count) {
        return std::async(std::launch::async, [this, &buffer, &count] {
            return hidraw().read(*handle, buffer.data(), buffer.size(), count, close_event.get());
        });
    }

    std::shared_ptr<sim::pad> pad;
    std::unique_ptr<sim::uhid_pad> device;
    std::string node;
    std::unique_ptr<platform::hid::device_handle> handle;
    platform::event_ptr close_event;
};

TEST_F(hidraw_on_uhid, ReportsIdentityAndReportLengthsFromTheDescriptor) {
    EXPECT_EQ(hidraw().get_product_string(*handle), u"Kelvane virtual pad");
    const std::optional<platform::hid::report_lengths> lengths =
        hidraw().get_report_lengths(*handle);
    ASSERT_TRUE(lengths) << std::strerror(errno);
    EXPECT_EQ(lengths->input, 231U);
    EXPECT_EQ(lengths->output, output_length);
}

TEST_F(hidraw_on_uhid, MovesFeatureReportsWithTheIdInByteZero) {
    bytes expected(10, 0);
    expected[0] = 100;
    ASSERT_TRUE(pad->get_feature(expected.data(), expected.size()));
    bytes info(10, 0);
    info[0] = 100;
    ASSERT_TRUE(hidraw().get_feature(*handle, info.data(), info.size())) << std::strerror(errno);
    EXPECT_EQ(info, expected);

    pad->clear_sent();
    const bytes start = {10, 2};
    ASSERT_TRUE(hidraw().set_feature(*handle, start.data(), start.size())) << std::strerror(errno);
    ASSERT_EQ(pad->sent().size(), 1U);
    EXPECT_EQ(pad->sent()[0].bytes, start);

    pad->leave_unanswered(23);
    bytes area(9, 0);
    area[0] = 23;
    EXPECT_FALSE(hidraw().get_feature(*handle, area.data(), area.size()));
}

TEST_F(hidraw_on_uhid, ReadDeliversAReportAndTheCloseEventEndsAWaitingRead) {
    bytes buffer(2049, 0);
    std::size_t count = 0;
    auto read = read_on_thread(buffer, count);
    const bytes coordinate = {1, 1, 10, 0, 20, 0};
    device->send_input(coordinate);
    ASSERT_EQ(read.wait_for(limit), std::future_status::ready);
    ASSERT_EQ(read.get(), platform::hid::read_result::report);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + static_cast<long>(count)), coordinate);

    auto waiting = read_on_thread(buffer, count);
    platform::event_set(close_event.get());
    ASSERT_EQ(waiting.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(waiting.get(), platform::hid::read_result::closed);
}

TEST_F(hidraw_on_uhid, WritesReachThePadAsOutputReports) {
    bytes report(output_length, 0);
    report[0] = 5;
    report[1] = 0x42;
    report[output_length - 1] = 0x99;
    pad->clear_sent();
    ASSERT_TRUE(hidraw().write(*handle, report.data(), report.size())) << std::strerror(errno);
    ASSERT_TRUE(test::eventually([&] { return !pad->sent().empty(); }, limit));
    const std::vector<sim::sent_report> sent = pad->sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].how, sim::sent_report::kind::output);
    EXPECT_EQ(sent[0].bytes, report);
}

TEST_F(hidraw_on_uhid, FirmwareInputAndUnplugReachTheReaderThroughTheKernel) {
    bytes buffer(2049, 0);
    std::size_t count = 0;
    auto read = read_on_thread(buffer, count);
    pad->send_button_tap(4);
    ASSERT_EQ(read.wait_for(limit), std::future_status::ready);
    ASSERT_EQ(read.get(), platform::hid::read_result::report);
    ASSERT_EQ(count, 7U);
    EXPECT_EQ(buffer[0], 2);  // extended coordinate, pen down on region 4
    EXPECT_EQ(buffer[1], 1);
    EXPECT_EQ(buffer[6], 4);

    pad->unplug();
    ASSERT_TRUE(test::eventually([&] { return !sim::hidraw_node(*device); }, limit));
}

TEST_F(hidraw_on_uhid, UnplugEndsThePendingReadAndFailsTheNext) {
    bytes buffer(2049, 0);
    std::size_t count = 1;
    auto read = read_on_thread(buffer, count);
    device->destroy();
    ASSERT_EQ(read.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(read.get(), platform::hid::read_result::report);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(hidraw().read(*handle, buffer.data(), buffer.size(), count, close_event.get()),
              platform::hid::read_result::failed);
    EXPECT_TRUE(errno == ENODEV || errno == EIO) << errno;
}

TEST_F(hidraw_on_uhid, LocalTransportOpensTheVirtualPad) {
    kelvane_device record;
    record.path = node;
    record.vendor_id = kelvane_vendor_id;
    record.product_id = pad->identity().product_id;
    record.transport = &local_transport();
    ASSERT_EQ(kelvane_open_device(&record), 1) << last_error_text();
    EXPECT_EQ(record.input_report_length, 231U);
    EXPECT_EQ(record.output_report_length, output_length);
    EXPECT_EQ(record.display_info.display_width, 240);
    EXPECT_NE(record.identity_digest, nullptr);
    EXPECT_EQ(local_close_device(&record), 1);
}

// Notices of the virtual pad's arrival and removal, from the udev monitor.
struct heard_notices {
    std::mutex lock;
    std::vector<std::pair<platform::device_notices::notice, std::string>> notices;
    test::signal_counter counter;
};

TEST(udev_notices, TellArrivalAndRemovalOfAHidrawNodeByItsPath) {
    SKIP_WITHOUT_UHID();
    auto heard = std::make_shared<heard_notices>();
    platform::device_notices::backend &notices = platform::linux_backend::udev_notices();
    notices.start([heard](platform::device_notices::notice kind, const std::string &path) {
        {
            const std::lock_guard guard(heard->lock);
            heard->notices.emplace_back(kind, path);
        }
        heard->counter.notify();
    });
    // Other processes' pads come and go meanwhile, and may have had this pad's node before it
    // (their removal then comes late through udev): only notices of this node count, and a
    // removal only once this pad was unplugged.
    const auto heard_at = [&](platform::device_notices::notice kind, const std::string &node,
                              std::size_t from) {
        return test::eventually(
            [&] {
                const std::lock_guard guard(heard->lock);
                return std::find(heard->notices.begin() + static_cast<long>(from),
                                 heard->notices.end(),
                                 std::pair(kind, node)) != heard->notices.end();
            },
            limit);
    };
    auto device = std::make_unique<sim::uhid_pad>(std::make_shared<sim::pad>());
    ASSERT_TRUE(device->created());
    const std::string node = node_of(*device);
    ASSERT_FALSE(node.empty());
    EXPECT_TRUE(heard_at(platform::device_notices::notice::arrived, node, 0));
    std::size_t before_unplug = 0;
    {
        const std::lock_guard guard(heard->lock);
        before_unplug = heard->notices.size();
    }
    device->destroy();
    EXPECT_TRUE(heard_at(platform::device_notices::notice::removed, node, before_unplug));
    notices.stop();
}

TEST(udev_notices, StopEndsTheNoticeThreadAndStartWorksAgain) {
    platform::device_notices::backend &notices = platform::linux_backend::udev_notices();
    for (int round = 0; round < 2; ++round) {
        notices.start([](platform::device_notices::notice, const std::string &) {});
        auto stopped = std::async(std::launch::async, [&notices] { notices.stop(); });
        ASSERT_EQ(stopped.wait_for(limit), std::future_status::ready);
    }
}

}  // namespace
