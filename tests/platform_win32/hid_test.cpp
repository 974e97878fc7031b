// The HID backend of Windows: SetupAPI listing of the present interfaces, and the overlapped read
// and write on a handle that stands in for a device. A named pipe opened for overlapped I/O takes
// ReadFileEx, CancelIoEx and WriteFile as a HID interface does; closing its server end ends a
// pending read with nothing, as an unplug ends one of a pad.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/event.h"
#include "platform/hid.h"
#include "platform/win32/native.h"
#include "sim/pad.h"
#include "sim/uhid_pad.h"
#include "virtual_pad.h"
#include "win32_test.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using platform::hid::read_result;
using platform::hid::take_result;
// What a buffer holds where nothing was written into it.
constexpr std::uint8_t poison = 0xCD;
constexpr std::size_t read_size = 2049;

platform::hid::backend &hid() {
    return platform::win32_backend::hid_library();
}

bool all_poisoned(const bytes &buffer, std::size_t from = 0) {
    for (std::size_t i = from; i < buffer.size(); ++i) {
        if (buffer[i] != poison) {
            return false;
        }
    }
    return true;
}

bytes first(const bytes &buffer, std::size_t count) {
    return bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
}

// The paths of the present interfaces, listed until there are no more.
std::vector<std::string> listed_paths() {
    std::vector<std::string> paths;
    const std::unique_ptr<platform::hid::interface_set> set = hid().open_interface_set();
    EXPECT_NE(set, nullptr) << GetLastError();
    for (unsigned index = 0; set != nullptr && index < 1000; ++index) {
        const take_result taken = hid().take_interface(*set, index);
        if (taken == take_result::no_more_items) {
            // Past the end stays past the end, and has no path.
            EXPECT_EQ(hid().take_interface(*set, index + 1), take_result::no_more_items);
            EXPECT_FALSE(hid().interface_path(*set, index));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            return paths;
        }
        EXPECT_EQ(taken, take_result::taken) << GetLastError();
        const std::optional<std::string> path = hid().interface_path(*set, index);
        EXPECT_TRUE(path) << GetLastError();
        paths.push_back(path.value_or(""));
    }
    ADD_FAILURE() << "the listing does not end";
    return paths;
}

// Wine lists virtual HID devices of its own (a keyboard and a mouse, which it lets programs open);
// Windows lists what is plugged in, and keeps its keyboards and mice to itself. Where this program
// can plug in a virtual pad (virtual_pad.h), one is listed too, and must open.
TEST(HidListing, EveryListedInterfaceHasAPathThatOpensToTheDeviceItNames) {
    std::unique_ptr<sim::uhid_pad> pad;
    std::string pad_path;
    if (!virtual_pad::cannot_make()) {
        pad = std::make_unique<sim::uhid_pad>(std::make_shared<sim::pad>());
        ASSERT_TRUE(pad->created()) << GetLastError();
        pad_path = virtual_pad::path_of(*pad);
        ASSERT_FALSE(pad_path.empty()) << virtual_pad::unlisted(*pad);
    } else if (virtual_pad::required()) {
        FAIL() << "no virtual pad can be plugged in here";
    }
    int opened = 0;
    bool pad_opened = false;
    for (const std::string &path : listed_paths()) {
        SCOPED_TRACE(path);
        const std::unique_ptr<platform::hid::device_handle> handle = hid().open(path);
        if (handle == nullptr) {
            EXPECT_NE(path, pad_path) << GetLastError();
            continue;
        }
        ++opened;
        pad_opened = pad_opened || path == pad_path;
        const std::optional<platform::hid::attributes> attributes = hid().get_attributes(*handle);
        ASSERT_TRUE(attributes) << GetLastError();
        // A USB device's path names its vendor and product: "...#vid_XXXX&pid_XXXX...".
        std::string lower = path;
        for (char &c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        unsigned vendor = 0;
        unsigned product = 0;
        if (const std::size_t at = lower.find("#vid_");
            at != std::string::npos &&
            std::sscanf(lower.c_str() + at, "#vid_%4x&pid_%4x", &vendor, &product) == 2) {
            EXPECT_EQ(attributes->vendor_id, vendor);
            EXPECT_EQ(attributes->product_id, product);
        }
        const std::optional<platform::hid::report_lengths> lengths =
            hid().get_report_lengths(*handle);
        EXPECT_TRUE(lengths) << GetLastError();
        // The strings come without their terminator; a device may give an empty one (Wine lists
        // a device of the kernel's without a product string so).
        for (const auto &text :
             {hid().get_manufacturer_string(*handle), hid().get_product_string(*handle)}) {
            if (text) {
                EXPECT_EQ(text->find(u'\0'), std::u16string::npos);
            }
        }
    }
    EXPECT_EQ(pad_opened, pad != nullptr);
    if (pad != nullptr) {
        virtual_pad::unplug(*pad);
    }
    if (opened == 0) {
        GTEST_SKIP() << "no listed HID interface can be opened here";
    }
}

TEST(HidListing, APathThatIsNotThereCannotBeOpened) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(hid().open("\\\\?\\hid#nothing#here#{4d1e55b2-f16f-11cf-88cb-001111000030}"),
              nullptr);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

class StandInDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> serial{0};
        name_ = "\\\\.\\pipe\\kelvane-hid-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(serial++);
        server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
        handle_ = hid().open(name_);
        ASSERT_NE(handle_, nullptr) << GetLastError();
        const BOOL connected = ConnectNamedPipe(server_, nullptr);
        ASSERT_TRUE(connected != FALSE || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
        close_event_ = platform::event_create(false);
        ASSERT_NE(close_event_, nullptr);
    }
    void TearDown() override {
        handle_.reset();
        if (server_ != INVALID_HANDLE_VALUE) {
            CloseHandle(server_);
        }
    }

    // A report from the device.
    void send(const bytes &report) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(server_, report.data(), static_cast<DWORD>(report.size()), &written,
                              nullptr) != FALSE)
            << GetLastError();
        ASSERT_EQ(written, report.size());
    }
    // What the device received.
    bytes received(std::size_t length) {
        bytes got(length, 0);
        DWORD count = 0;
        EXPECT_TRUE(ReadFile(server_, got.data(), static_cast<DWORD>(length), &count, nullptr) !=
                    FALSE)
            << GetLastError();
        got.resize(count);
        return got;
    }
    void unplug() {
        DisconnectNamedPipe(server_);
        CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }

    using outcome = win32_test::read_outcome;
    std::future<outcome> read_on_thread(bytes &buffer) {
        return win32_test::read_on_thread(*handle_, buffer, close_event_.get());
    }
    outcome read_now(bytes &buffer) {
        std::future<outcome> read = read_on_thread(buffer);
        return win32_test::within_limit(read, "the read");
    }
    static bool still_waiting(const std::future<outcome> &read) {
        return win32_test::still_waiting(read);
    }

    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<platform::hid::device_handle> handle_;
    platform::event_ptr close_event_;
};

TEST_F(StandInDevice, AReportIsDeliveredWithItsCountAndNothingBeyondItIsWritten) {
    const bytes report = {2, 1, 0x10, 0x02, 0x20, 0x01, 0};
    send(report);
    bytes buffer(read_size, poison);
    const outcome got = read_now(buffer);
    ASSERT_EQ(got.result, read_result::report);
    ASSERT_EQ(got.count, report.size());
    EXPECT_EQ(first(buffer, report.size()), report);
    EXPECT_TRUE(all_poisoned(buffer, report.size()));
}

TEST_F(StandInDevice, AWaitingReadTakesAReportSentLater) {
    bytes buffer(read_size, poison);
    std::future<outcome> read = read_on_thread(buffer);
    EXPECT_TRUE(still_waiting(read));
    send({1, 2, 3});
    const outcome got = win32_test::within_limit(read, "the read");
    ASSERT_EQ(got.result, read_result::report);
    ASSERT_EQ(got.count, 3U);
    EXPECT_EQ(first(buffer, 3), (bytes{1, 2, 3}));
}

// The read is started before the wait sees the close event, so it is pending when the close event
// wins: it must be cancelled, and completed, before read returns. The next read runs on the same
// thread, as the session's read loop does: a read left pending would take the next report into
// the first buffer when that thread next waits alertably.
TEST_F(StandInDevice, TheCloseEventEndsAPendingReadWhichNeverCompletesIntoItsBuffer) {
    bytes closed_buffer(read_size, poison);
    bytes next_buffer(read_size, poison);
    auto reads = std::async(std::launch::async, [&] {
        std::size_t count = 99;
        platform::event_set(close_event_.get());
        const read_result closed = hid().read(*handle_, closed_buffer.data(), closed_buffer.size(),
                                              count, close_event_.get());
        const std::size_t closed_count = count;
        send({7, 7, 7, 7});
        const read_result next =
            hid().read(*handle_, next_buffer.data(), next_buffer.size(), count, close_event_.get());
        return std::make_tuple(closed, closed_count, next, count);
    });
    const auto [closed, closed_count, next, count] = win32_test::within_limit(reads, "a read");
    EXPECT_EQ(closed, read_result::closed);
    EXPECT_EQ(closed_count, 0U);
    EXPECT_TRUE(all_poisoned(closed_buffer));
    // What came afterwards went to the next read, not to the cancelled one.
    ASSERT_EQ(next, read_result::report);
    EXPECT_EQ(count, 4U);
    EXPECT_EQ(first(next_buffer, 4), (bytes{7, 7, 7, 7}));
}

TEST_F(StandInDevice, TheCloseEventEndsAReadThatWaits) {
    bytes buffer(read_size, poison);
    std::future<outcome> read = read_on_thread(buffer);
    EXPECT_TRUE(still_waiting(read));
    platform::event_set(close_event_.get());
    EXPECT_EQ(win32_test::within_limit(read, "the read").result, read_result::closed);
    EXPECT_TRUE(all_poisoned(buffer));
    send({9});
    bytes next(read_size, poison);
    const outcome got = read_now(next);
    ASSERT_EQ(got.result, read_result::report);
    EXPECT_EQ(next[0], 9);
    EXPECT_TRUE(all_poisoned(buffer));
}

TEST_F(StandInDevice, ReadsEndedByTheCloseEventLeaveNoHandleBehind) {
    bytes buffer(read_size, poison);
    platform::event_set(close_event_.get());
    ASSERT_EQ(read_now(buffer).result, read_result::closed);  // warm: the thread pool and so on
    const int before = win32_test::open_handle_count();
    ASSERT_GT(before, 0);
    const int closed = win32_test::run_within_limit("the reads", [&] {
        int count_closed = 0;
        for (int i = 0; i < 50; ++i) {
            platform::event_set(close_event_.get());
            std::size_t count = 0;
            count_closed += hid().read(*handle_, buffer.data(), buffer.size(), count,
                                       close_event_.get()) == read_result::closed
                                ? 1
                                : 0;
        }
        return count_closed;
    });
    EXPECT_EQ(closed, 50);
    EXPECT_TRUE(win32_test::handles_back_to(before, 2));  // 50 reads
    EXPECT_TRUE(all_poisoned(buffer));
}

TEST_F(StandInDevice, AnUnplugEndsThePendingReadWithNothingAndFailsEveryLaterRead) {
    bytes buffer(read_size, poison);
    std::future<outcome> read = read_on_thread(buffer);
    EXPECT_TRUE(still_waiting(read));
    unplug();
    const outcome ended = win32_test::within_limit(read, "the read");
    EXPECT_EQ(ended.result, read_result::report);
    EXPECT_EQ(ended.count, 0U);
    EXPECT_TRUE(all_poisoned(buffer));
    for (int later = 0; later < 2; ++later) {
        SCOPED_TRACE(later);
        const outcome failed = read_now(buffer);
        EXPECT_EQ(failed.result, read_result::failed);
        EXPECT_NE(failed.error, static_cast<DWORD>(ERROR_SUCCESS));
    }
}

TEST_F(StandInDevice, AWriteSendsTheBytesAsTheyAre) {
    const bytes report = {5, 0x42, 0, 0, 7};
    ASSERT_TRUE(hid().write(*handle_, report.data(), report.size())) << GetLastError();
    EXPECT_EQ(received(report.size()), report);
}

// The write waits on an event of its own: a wait on the file would end with the read's completion.
TEST_F(StandInDevice, AWriteBesideAPendingReadWaitsForItsOwnCompletion) {
    bytes buffer(read_size, poison);
    std::future<outcome> read = read_on_thread(buffer);
    const bytes report = {6, 1, 2};
    ASSERT_TRUE(hid().write(*handle_, report.data(), report.size())) << GetLastError();
    EXPECT_EQ(received(report.size()), report);
    platform::event_set(close_event_.get());
    EXPECT_EQ(win32_test::within_limit(read, "the read").result, read_result::closed);
}

TEST_F(StandInDevice, FeatureReportsCapabilitiesAndStringsFailOnAHandleThatIsNotHid) {
    bytes feature = {100, 0, 0};
    EXPECT_FALSE(hid().get_feature(*handle_, feature.data(), feature.size()));
    EXPECT_FALSE(hid().set_feature(*handle_, feature.data(), feature.size()));
    EXPECT_FALSE(hid().get_report_lengths(*handle_));
    EXPECT_FALSE(hid().get_attributes(*handle_));
    EXPECT_FALSE(hid().get_manufacturer_string(*handle_));
    EXPECT_FALSE(hid().get_product_string(*handle_));
}

// An open handle holds the file and one event of its own, and closing it releases both.
TEST(HidHandle, ClosingAHandleReleasesEverythingItHeld) {
    const std::string name =
        "\\\\.\\pipe\\kelvane-hid-open-" + std::to_string(GetCurrentProcessId());
    const auto cycle = [&](int &held) {
        const HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                               4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        auto opened = hid().open(name);
        ASSERT_NE(opened, nullptr) << GetLastError();
        held = win32_test::open_handle_count();
        opened.reset();
        CloseHandle(server);
    };
    int held = 0;
    cycle(held);  // warm
    const int before = win32_test::open_handle_count();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 10; ++i) {
        cycle(held);
        EXPECT_EQ(held, before + 3);  // the pipe's server end, the file and the read event
    }
    EXPECT_TRUE(win32_test::handles_back_to(before));
}

}  // namespace
