// The RDP channel backend of Windows against a stand-in wtsapi32.dll
// (fake_wtsapi32/fake_wtsapi32.cpp), taken from this program's folder in place of Wine's: the
// channel's file is the client end of a named pipe that the test serves as the remote client
// would.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_wtsapi32/fake_wtsapi32.h"
#include "platform/event.h"
#include "platform/system_error.h"
#include "platform/win32/native.h"
#include "support/wait.h"
#include "win32_test.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using platform::channel::read_result;
using read_end = platform::channel::read_result::end;
// What a buffer holds where nothing was written into it.
constexpr std::uint8_t poison = 0xCD;
constexpr const char *channel_name = "KLVANVC";
constexpr unsigned long current_session = 0xFFFFFFFFUL;

platform::channel::rdp_backend &wts() {
    return platform::win32_backend::wts_channel();
}

class StandInChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto control = platform::win32_backend::entry_point<fake_wts_control_fn>(
            GetModuleHandleA("wtsapi32.dll"), "fake_wts_control");
        ASSERT_NE(control, nullptr) << "the stand-in wtsapi32.dll was not loaded";
        static std::atomic<int> serial{0};
        const std::string pipe = "\\\\.\\pipe\\kelvane-wts-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(serial++);
        fake_ = control(pipe.c_str());
        server_ = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        channel_.reset();
        if (server_ != INVALID_HANDLE_VALUE) {
            CloseHandle(server_);
        }
    }

    void open() {
        channel_ = wts().open(channel_name);
        ASSERT_NE(channel_, nullptr) << GetLastError();
        const BOOL connected = ConnectNamedPipe(server_, nullptr);
        ASSERT_TRUE(connected != FALSE || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
    }
    // Bytes from the client.
    void send(const bytes &message) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(server_, message.data(), static_cast<DWORD>(message.size()), &written,
                              nullptr) != FALSE)
            << GetLastError();
        ASSERT_EQ(written, message.size());
    }
    // What the client received, length bytes of it.
    bytes receive(std::size_t length) {
        bytes got(length);
        std::size_t done = 0;
        while (done < length) {
            DWORD n = 0;
            if (ReadFile(server_, got.data() + done, static_cast<DWORD>(length - done), &n,
                         nullptr) == FALSE ||
                n == 0) {
                ADD_FAILURE() << "the client's read failed: " << GetLastError();
                got.resize(done);
                break;
            }
            done += n;
        }
        return got;
    }
    // A read of the channel that must end within the limit, and the error it left.
    std::pair<read_end, DWORD> read(bytes &buffer, std::size_t capacity, std::size_t &count,
                                    platform::event *stop = nullptr) {
        return win32_test::run_within_limit("the read", [&] {
            const read_result result = read_until(buffer.data(), capacity, stop);
            count = result.count;
            return std::make_pair(result.ended, GetLastError());
        });
    }
    // A read that only the stop ends, as the dispatcher's reader thread reads.
    read_result read_until(std::uint8_t *buffer, std::size_t capacity, platform::event *stop) {
        const platform::event *const events[] = {stop};
        return channel_->read(buffer, capacity, {events});
    }
    std::future<bytes> receive_on_thread(std::size_t length) {
        return std::async(std::launch::async, [this, length] { return receive(length); });
    }

    fake_wts_state *fake_ = nullptr;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<platform::channel::rdp_channel> channel_;
};

TEST_F(StandInChannel, TheOpenAsksForTheNamedChannelOfTheCurrentSessionAndTheCloseEndsIt) {
    open();
    EXPECT_EQ(fake_->opens.load(), 1);
    EXPECT_EQ(fake_->open_server, nullptr);
    EXPECT_EQ(fake_->open_session, current_session);
    EXPECT_STREQ(fake_->open_name, channel_name);
    channel_.reset();
    EXPECT_EQ(fake_->closes.load(), 1);
}

// A failure is reported with the system's error, or as not connected when the system left none:
// never with a code an earlier call left. Nothing stays open, however often it fails.
TEST_F(StandInChannel, AFailedOpenGivesNoChannelLeavesNothingOpenAndReportsTheSystemsError) {
    const struct {
        DWORD left_by_the_system;
        DWORD reported;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {ERROR_SUCCESS, static_cast<DWORD>(platform::error_code(platform::failure::not_connected))},
    };
    fake_->open_fails = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.left_by_the_system);
        fake_->open_error = c.left_by_the_system;
        SetLastError(ERROR_TIMEOUT);
        EXPECT_EQ(wts().open(channel_name), nullptr);
        EXPECT_EQ(GetLastError(), c.reported);
    }
    // Counted once the calls above have set up what they need of the system and of the test.
    const int handles = win32_test::open_handle_count();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(wts().open(channel_name), nullptr);
    }
    EXPECT_EQ(fake_->closes.load(), 0);
    EXPECT_TRUE(win32_test::handles_back_to(handles));
}

// The channel's own read hands over a whole chunk: what the caller has no room for comes with the
// next read, of either kind.
TEST_F(StandInChannel, TheHandshakeReadTakesWhatCameAndKeepsWhatHadNoRoom) {
    open();
    send({18, 0, 0, 1, 44, 7, 8, 9});
    bytes reply(5, poison);
    std::size_t count = 0;
    ASSERT_TRUE(channel_->read_with_limit(reply.data(), reply.size(), 1000, count));
    ASSERT_EQ(count, 5U);
    EXPECT_EQ(reply, (bytes{18, 0, 0, 1, 44}));
    EXPECT_EQ(fake_->last_read_timeout, 1000UL);
    EXPECT_GE(fake_->last_read_size, 1600UL);  // room for a whole chunk
    bytes rest(4096, poison);
    ASSERT_EQ(read(rest, 2, count).first, read_end::data);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(rest[0], 7);
    EXPECT_EQ(rest[1], 8);
    ASSERT_TRUE(channel_->read_with_limit(rest.data(), rest.size(), 1000, count));
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(rest[0], 9);
    EXPECT_EQ(fake_->channel_reads.load(), 1);
}

// Whether the channel's read reports the time running out as a success with nothing or as a
// failure, the handshake read gets nothing after its time.
TEST_F(StandInChannel, AHandshakeReadThatTimesOutGetsNothing) {
    open();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the time running out is a failure" : "nothing read is a success");
        fake_->timeout_fails = fails;
        bytes reply(5, poison);
        std::size_t count = 99;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(channel_->read_with_limit(reply.data(), reply.size(), 100, count));
        EXPECT_EQ(count, 0U);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
        EXPECT_EQ(reply, bytes(5, poison));
    }
}

TEST_F(StandInChannel, TheFileValueIsThatOfAHandleAndItsMemoryGoesBack) {
    open();
    const auto value = channel_->query_file();
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), sizeof(HANDLE));
    HANDLE file = nullptr;
    std::memcpy(&file, value->data(), sizeof file);
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(fake_->allocations.load(), fake_->frees.load());
    fake_->query_fails = true;
    EXPECT_FALSE(channel_->query_file());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(StandInChannel, WritesGoThroughTheFileWholeAndInOrder) {
    open();
    bytes message(100000);
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(i * 7);
    }
    const bytes first = {17, 0, 0, 1, 44};
    std::future<bytes> received = receive_on_thread(first.size() + message.size());
    ASSERT_TRUE(channel_->write(first.data(), first.size())) << GetLastError();
    ASSERT_TRUE(channel_->write(message.data(), message.size())) << GetLastError();
    const bytes got = win32_test::within_limit(received, "the client's read");
    ASSERT_EQ(got.size(), first.size() + message.size());
    EXPECT_EQ(bytes(got.begin(), got.begin() + 5), first);
    EXPECT_TRUE(bytes(got.begin() + 5, got.end()) == message);
    EXPECT_EQ(fake_->channel_writes.load(), 0);
    EXPECT_EQ(fake_->allocations.load(), fake_->frees.load());
}

TEST_F(StandInChannel, WritersOnSeveralThreadsNeverInterleave) {
    open();
    constexpr int writers = 4;
    constexpr int messages = 50;
    constexpr std::size_t size = 3000;  // above the pipe's buffer: writes wait for the client
    std::future<bytes> received = receive_on_thread(writers * messages * size);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const bytes message(size, static_cast<std::uint8_t>(w + 1));
            for (int m = 0; m < messages; ++m) {
                failed += channel_->write(message.data(), message.size()) ? 0 : 1;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    const bytes got = win32_test::within_limit(received, "the client's read");
    ASSERT_EQ(got.size(), writers * messages * size);
    for (std::size_t at = 0; at < got.size(); at += size) {
        for (std::size_t i = 1; i < size; ++i) {
            ASSERT_EQ(got[at + i], got[at]) << "a message was cut at byte " << at + i;
        }
    }
}

// A client that stops reading holds a writer for the send limit (5 s) and no longer; the
// stream, cut in the middle of a message, is then out of step for good.
TEST_F(StandInChannel, AWriteTheClientDoesNotTakeEndsAtTheSendLimitAndBreaksTheStream) {
    open();
    const int handles = win32_test::open_handle_count();
    const bytes large(1 << 20, 1);
    const auto start = std::chrono::steady_clock::now();
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(channel_->write(large.data(), large.size()));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
    const bytes small = {1};
    EXPECT_FALSE(channel_->write(small.data(), small.size()));
    EXPECT_EQ(GetLastError(),
              static_cast<DWORD>(platform::error_code(platform::failure::connection_reset)));
    EXPECT_TRUE(win32_test::handles_back_to(handles));
}

TEST_F(StandInChannel, AReadTakesWhatTheClientSent) {
    open();
    auto got = std::async(std::launch::async, [&] {
        bytes buffer(4096, poison);
        const read_result result = read_until(buffer.data(), buffer.size(), nullptr);
        buffer.resize(result.ended == read_end::data ? result.count : 0);
        return buffer;
    });
    send({3, 1, 4, 1, 5});
    EXPECT_EQ(win32_test::within_limit(got, "the read"), (bytes{3, 1, 4, 1, 5}));
}

// The read is started before the wait sees the stop, so it is pending when the stop wins: it is
// cancelled and over before read returns, and its event goes with it. A read left pending would
// take what the client sends next.
TEST_F(StandInChannel, TheStopEndsAPendingReadWhichNeverCompletesIntoItsBuffer) {
    open();
    const platform::event_ptr stop = platform::event_create(true);
    platform::event_set(stop.get());
    bytes stopped_buffer(4096, poison);
    std::size_t count = 99;
    const auto stopped_reads = [&](int reads) {
        int stopped = 0;
        for (int i = 0; i < reads; ++i) {
            stopped += read(stopped_buffer, stopped_buffer.size(), count, stop.get()).first ==
                               read_end::event
                           ? 1
                           : 0;
        }
        return stopped;
    };
    ASSERT_EQ(stopped_reads(1), 1);  // warm: the first read and its thread set up more
    const int handles = win32_test::open_handle_count();
    EXPECT_EQ(stopped_reads(20), 20);
    EXPECT_EQ(count, 0U);
    EXPECT_TRUE(win32_test::handles_back_to(handles, 2));  // 20 reads
    send({2, 7, 1, 8});
    bytes next_buffer(4096, poison);
    ASSERT_EQ(read(next_buffer, next_buffer.size(), count).first, read_end::data);
    EXPECT_EQ(count, 4U);
    EXPECT_EQ(bytes(next_buffer.begin(), next_buffer.begin() + 4), (bytes{2, 7, 1, 8}));
    EXPECT_EQ(stopped_buffer, bytes(4096, poison));
}

TEST_F(StandInChannel, TheStopEndsAReadThatWaits) {
    open();
    const platform::event_ptr stop = platform::event_create(false);
    auto read = std::async(std::launch::async, [&] {
        bytes buffer(4096, poison);
        return read_until(buffer.data(), buffer.size(), stop.get()).ended;
    });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    platform::event_set(stop.get());
    EXPECT_EQ(win32_test::within_limit(read, "the read"), read_end::event);
}

TEST_F(StandInChannel, AReadFailsWhenTheClientEndGoes) {
    open();
    DisconnectNamedPipe(server_);
    bytes buffer(4096, poison);
    std::size_t count = 0;
    const auto [result, error] = read(buffer, buffer.size(), count);
    EXPECT_EQ(result, read_end::failed);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(StandInChannel, WithoutItsFileTheChannelWritesThroughItsOwnCallsAndCannotBeRead) {
    fake_->query_fails = true;
    fake_->write_piece = 3;  // the channel's write may take a part: the rest follows
    open();
    std::future<bytes> received = receive_on_thread(8);
    const bytes message = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(channel_->write(message.data(), message.size())) << GetLastError();
    EXPECT_EQ(win32_test::within_limit(received, "the client's read"), message);
    EXPECT_EQ(fake_->channel_writes.load(), 3);
    bytes buffer(16, poison);
    std::size_t count = 0;
    EXPECT_EQ(read(buffer, buffer.size(), count),
              std::make_pair(read_end::failed, DWORD{ERROR_ACCESS_DENIED}));
}

TEST_F(StandInChannel, TheConnectionStateIsTheSessionsOrNoneAndItsMemoryGoesBack) {
    for (const int state : {0, 4, 1}) {
        SCOPED_TRACE(state);
        fake_->connect_state = state;
        const auto told = wts().connection_state();
        ASSERT_TRUE(told);
        EXPECT_EQ(*told, static_cast<std::uint32_t>(state));
    }
    EXPECT_EQ(fake_->query_server, nullptr);
    EXPECT_EQ(fake_->query_session, current_session);
    EXPECT_EQ(fake_->query_class, 8);  // WTSConnectState
    fake_->connect_state = -1;
    EXPECT_FALSE(wts().connection_state());
    EXPECT_FALSE(wts().connection_state());  // asked again, the same
    EXPECT_EQ(fake_->allocations.load(), fake_->frees.load());
}

}  // namespace
