// The whole RDP transport on the system's channel backend, against the stand-in wtsapi32.dll
// (fake_wtsapi32/fake_wtsapi32.cpp): the channel's file is the client end of a named pipe whose
// server end this test relays to a simulated peer, as the remote client's channel would.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/last_error.h"
#include "device/transports.h"
#include "doubles/host_driver.h"
#include "doubles/remote_doubles.h"
#include "fake_wtsapi32/fake_wtsapi32.h"
#include "platform/backends.h"
#include "platform/event.h"
#include "platform/win32/native.h"
#include "remote/rdp_transport.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "zeva.h"

namespace {

const char *const remote_path = "\\\\?\\hid#vid_7a3e&pid_0200#client-1";

// One overlapped transfer on the pipe, waited for to its end; false when it failed (the pipe
// broke, or the relay cancelled it).
bool transfer(HANDLE pipe, bool reading, std::uint8_t *bytes, DWORD length, DWORD &done) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return false;
    }
    const BOOL started = reading ? ReadFile(pipe, bytes, length, nullptr, &overlapped)
                                 : WriteFile(pipe, bytes, length, nullptr, &overlapped);
    const bool ok = (started != FALSE || GetLastError() == ERROR_IO_PENDING) &&
                    GetOverlappedResult(pipe, &overlapped, &done, TRUE) != FALSE;
    CloseHandle(overlapped.hEvent);
    return ok;
}

// Carries the bytes between the pipe's server end and a stream that a peer of the pool serves.
// The peer's bytes wait for the module's channel: the query it sends as its channel opens reaches
// the module first.
class pipe_relay {
  public:
    pipe_relay(HANDLE pipe, test::peer_pool &pool)
        : pipe_(pipe),
          connected_(platform::event_create(true)),
          closing_(platform::event_create(true)) {
        auto [ours, peers] = sim::make_stream_pair();
        stream_ = std::move(ours);
        pool.serve(std::move(peers));
        up_ = std::thread([this] {
            std::uint8_t bytes[4096];
            DWORD n = 0;
            if (!await_client()) {
                return;
            }
            platform::event_set(connected_.get());
            while (transfer(pipe_, true, bytes, sizeof bytes, n) && n > 0 &&
                   stream_->write_all(bytes, n)) {
            }
        });
        down_ = std::thread([this] {
            std::uint8_t bytes[4096];
            std::size_t n = 0;
            if (platform::wait_any({connected_.get(), closing_.get()}, platform::wait_forever) !=
                0) {
                return;
            }
            while (stream_->read(bytes, sizeof bytes, n, true, nullptr) ==
                   sim::byte_stream::read_result::data) {
                DWORD written = 0;
                if (!transfer(pipe_, false, bytes, static_cast<DWORD>(n), written)) {
                    break;
                }
            }
        });
    }
    ~pipe_relay() {
        platform::event_set(closing_.get());
        stream_->shut_down();
        CancelIoEx(pipe_, nullptr);
        up_.join();
        down_.join();
    }
    pipe_relay(const pipe_relay &) = delete;
    pipe_relay &operator=(const pipe_relay &) = delete;

  private:
    // Waits until the module's channel opens the pipe's client end.
    bool await_client() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (overlapped.hEvent == nullptr) {
            return false;
        }
        DWORD unused = 0;
        const bool connected = ConnectNamedPipe(pipe_, &overlapped) != FALSE ||
                               GetLastError() == ERROR_PIPE_CONNECTED ||
                               (GetLastError() == ERROR_IO_PENDING &&
                                GetOverlappedResult(pipe_, &overlapped, &unused, TRUE) != FALSE);
        CloseHandle(overlapped.hEvent);
        return connected;
    }

    HANDLE pipe_;
    platform::event_ptr connected_;  // the module's channel has opened the pipe's client end
    platform::event_ptr closing_;
    sim::stream_ptr stream_;
    std::thread up_;
    std::thread down_;
};

class RdpOnTheStandInChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto control = platform::win32_backend::entry_point<fake_wts_control_fn>(
            GetModuleHandleA("wtsapi32.dll"), "fake_wts_control");
        ASSERT_NE(control, nullptr) << "the stand-in wtsapi32.dll was not loaded";
        const std::string pipe =
            "\\\\.\\pipe\\kelvane-rdp-" + std::to_string(GetCurrentProcessId());
        fake_ = control(pipe.c_str());
        server_ = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
        relay_ = std::make_unique<pipe_relay>(server_, pool);
        platform::install_backends({.hid = &hid, .device_notices = &notices, .clock = &clock});
        pool.add_pad(remote_path, remote_pad);
    }
    void TearDown() override {
        rdp_disconnect();
        relay_.reset();
        if (server_ != INVALID_HANDLE_VALUE) {
            CloseHandle(server_);
        }
    }
    static bool enabled() { return kelvane_transport_enabled(&rdp_transport()) == 1; }

    // Installed backends and the peers behind them stay in use by the module's threads until the
    // process ends.
    static inline sim::hid_backend hid;
    static inline sim::notices_backend notices;
    static inline test::stepping_clock &clock = *new test::stepping_clock;
    static inline test::peer_pool &pool = *new test::peer_pool;
    std::shared_ptr<sim::pad> remote_pad = std::make_shared<sim::pad>();
    fake_wts_state *fake_ = nullptr;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<pipe_relay> relay_;
};

// The system tells the session's state, so a peer that asks who we are in the middle of a
// session is answered and nothing else happens.
TEST_F(RdpOnTheStandInChannel, APeersQueryMidSessionIsAnsweredAndTheOpenSessionGoesOn) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(enabled()) << last_error_text();
    ASSERT_EQ(fake_->opens, 1);
    test::host_record record;
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(remote_path, &session), ZEVA_OK);
    ASSERT_TRUE(test::record_events(session, record));
    sim::peer &peer = pool.latest();
    ASSERT_TRUE(peer.wait_pending_reads(1));

    const std::size_t before = peer.received_count();
    ASSERT_TRUE(peer.send_session_query());
    ASSERT_TRUE(peer.wait_received(before + 1));
    EXPECT_EQ(peer.received()[before].type, remote_type::session_reply);

    ASSERT_TRUE(clock.step());  // a look of the monitor, which asks the session's state
    remote_pad->send_stroke({{1000, 500}, {1200, 700}});
    remote_pad->send_button_tap(4);
    EXPECT_TRUE(record.button_seen.wait_for(1));
    EXPECT_TRUE(enabled());
    EXPECT_EQ(reinterpret_cast<kelvane_device *>(session)->is_open, 1);
    EXPECT_EQ(fake_->opens, 1) << "no new connection";
    {
        const std::lock_guard guard(record.lock);
        EXPECT_FALSE(record.pens.empty());
    }
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

}  // namespace
