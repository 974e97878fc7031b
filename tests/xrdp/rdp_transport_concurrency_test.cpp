// Host threads, read loops and the RDP monitor at once, with the channel failing under them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/last_error.h"
#include "device/transports.h"
#include "doubles/host_driver.h"
#include "doubles/linux/fake_chansrv.h"
#include "doubles/remote_doubles.h"
#include "platform/backends.h"
#include "remote/rdp_transport.h"
#include "sim/hid_backend.h"
#include "sim/linux/fd_stream.h"
#include "sim/notices_backend.h"
#include "support/system_text.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

using clock_type = std::chrono::steady_clock;
using on_leave = test::fake_chansrv::on_leave;
const char *const remote_path = "client-pad-1";

// The module with one local pad and one pad on the client, over a channel server that handles a
// client's leaving in the given way; the RDP monitor's rounds run when the test steps the clock.
class rdp_monitor_fixture : public testing::Test {
  protected:
    explicit rdp_monitor_fixture(on_leave mode) : leaving(mode) {}
    void SetUp() override {
        platform::install_backends(
            {.hid = &hid, .device_notices = &notices, .random = &random, .clock = &clock});
        hid.add(sim::pad_interface("/dev/hidraw0", local_pad));
        pool.add_pad(remote_path, remote_pad);
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
        ASSERT_EQ(kelvane_transport_enabled(&rdp_transport()), 1);
    }
    // The transport's own stop, so that its dispatcher's threads have ended when the process does.
    void TearDown() override { rdp_disconnect(); }
    static bool enabled() { return kelvane_transport_enabled(&rdp_transport()) == 1; }
    static bool open(zeva_session *session) {
        return reinterpret_cast<kelvane_device *>(session)->is_open == 1;
    }
    // Close requests that may reach the client that left: none when the server dropped the
    // socket at the module's first write without a client; one (or none, when the channel was
    // closed first) where it hung up.
    std::size_t closes_reaching_the_old_client() const {
        return leaving == on_leave::hangs_up ? 1U : 0U;
    }
    // The open session ends with its connection, and the monitor's next look connects afresh.
    void expect_ended_and_connected_again(zeva_session *session, std::size_t handshakes) {
        EXPECT_TRUE(test::eventually([&] { return !open(session); }));
        EXPECT_TRUE(test::eventually([] { return !enabled(); }));
        EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
        ASSERT_TRUE(clock.step());
        EXPECT_TRUE(enabled());
        EXPECT_EQ(chansrv.handshakes().size(), handshakes + 1);
    }

    // Installed backends stay in use by the module's threads until the process ends.
    static inline sim::hid_backend hid;
    static inline sim::notices_backend notices;
    static inline test::fixed_random random{{300}};
    static inline test::stepping_clock &clock = *new test::stepping_clock;
    const on_leave leaving;
    std::shared_ptr<sim::pad> local_pad = std::make_shared<sim::pad>();
    std::shared_ptr<sim::pad> remote_pad = std::make_shared<sim::pad>();
    test::peer_pool pool;
    test::fake_chansrv chansrv{[this](int fd) { pool.serve(sim::adopt_fd(fd)); }, leaving};
};

std::string leaving_name(const testing::TestParamInfo<on_leave> &case_info) {
    return case_info.param == on_leave::keeps_socket ? "SocketKept" : "SocketHungUp";
}

class RdpUnderLoad : public rdp_monitor_fixture, public testing::WithParamInterface<on_leave> {
  protected:
    RdpUnderLoad() : rdp_monitor_fixture(GetParam()) {}
};

TEST_P(RdpUnderLoad, HostCallsThroughAReconnectionAllReturnInTime) {
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(remote_path, &session), ZEVA_OK);

    std::atomic<bool> stop{false};
    std::atomic<long> slowest_ms{0};
    std::atomic<int> calls{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 4; ++i) {
        hosts.emplace_back([&, i] {
            while (!stop) {
                const auto start = clock_type::now();
                if (i % 2 == 0) {
                    std::int32_t value = 0;
                    ZEVA_GetInfoInt(session, ZEVA_INFO_HAS_DISPLAY, &value);  // asks the pad
                } else {
                    (void)test::device_list();
                }
                const long took = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
                        .count());
                long seen = slowest_ms;
                while (took > seen && !slowest_ms.compare_exchange_weak(seen, took)) {
                }
                ++calls;
            }
        });
    }
    chansrv.client_leaves();
    ASSERT_TRUE(clock.step());  // the monitor's first look
    // The host threads' own writes find the client gone too, and their take-down may still be
    // under way.
    EXPECT_TRUE(test::eventually([] { return !enabled(); }));
    EXPECT_TRUE(test::eventually([&] { return !open(session); }));
    chansrv.client_returns();
    ASSERT_TRUE(clock.step());
    EXPECT_TRUE(enabled());
    const std::vector<unsigned> sleeps = clock.sleeps();
    ASSERT_GE(sleeps.size(), 3U);
    EXPECT_EQ(sleeps[0], 5000U);  // before the first look, then between looks
    EXPECT_EQ(sleeps[1], 2000U);
    EXPECT_EQ(sleeps[2], 2000U);
    const int before = calls;
    EXPECT_TRUE(test::eventually([&] { return calls > before + 8; }));
    stop = true;
    for (std::thread &host : hosts) {
        host.join();
    }
    EXPECT_LE(slowest_ms.load(), 5500);
    EXPECT_LE(pool.count_received(remote_type::close_request), closes_reaching_the_old_client());
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

TEST_P(RdpUnderLoad, BrokenOrGarbledStreamEndsTheSessionAndTheMonitorRebuildsTheChannel) {
    struct fault {
        const char *name;
        std::vector<std::uint8_t> bytes;  // what the peer sends before the fault
        bool hang_up;
    };
    const fault faults[] = {
        {"broken in the middle of a message", {8, 1, 0, 0, 0, 0, 0}, true},
        {"garbage announcing an impossible block", {4, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.name);
        zeva_session *session = nullptr;
        ASSERT_EQ(ZEVA_CreateSession(remote_path, &session), ZEVA_OK);
        ASSERT_TRUE(pool.latest().wait_pending_reads(1));
        const int connections = chansrv.connections();
        ASSERT_TRUE(pool.latest().send_raw(f.bytes));
        if (f.hang_up) {
            chansrv.hang_up();
        }
        // The session's read loop ends with its stream; host calls fail promptly.
        EXPECT_TRUE(test::eventually([&] { return !open(session); }));
        const auto start = clock_type::now();
        std::int32_t value = 0;
        ZEVA_GetInfoInt(session, ZEVA_INFO_HAS_DISPLAY, &value);
        EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(5500));
        EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
        // The dead stream has taken the transport down; the monitor's next look connects again.
        EXPECT_TRUE(test::eventually([] { return !enabled(); }));
        EXPECT_EQ(test::device_list().size(), 1U);  // the local pad is listed meanwhile
        ASSERT_TRUE(clock.step());
        EXPECT_TRUE(enabled());
        EXPECT_GT(chansrv.connections(), connections);
        EXPECT_EQ(test::device_list().size(), 2U);
    }
}

TEST_P(RdpUnderLoad, SilentPeerFailsHostCallsWithinTheRequestLimit) {
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(remote_path, &session), ZEVA_OK);
    pool.latest().set_silent(true);
    const auto start = clock_type::now();
    EXPECT_TRUE(test::device_list().empty());  // the RDP enumeration fails the listing
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(5900));
    pool.latest().set_silent(false);
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

TEST_P(RdpUnderLoad, IdleSessionEndsAtTheFirstLookAfterTheClientLeftAndANewHandshakeFollows) {
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(remote_path, &session), ZEVA_OK);
    ASSERT_TRUE(pool.latest().wait_pending_reads(1));
    ASSERT_TRUE(clock.step());  // a look while the client is there changes nothing
    EXPECT_TRUE(enabled());
    EXPECT_TRUE(open(session));

    chansrv.client_leaves();
    ASSERT_TRUE(clock.step());
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(test::eventually([&] { return !open(session); }));
    EXPECT_EQ(test::device_list().size(), 1U);
    EXPECT_LE(pool.count_received(remote_type::close_request), closes_reaching_the_old_client());

    const std::size_t handshakes = chansrv.handshakes().size();
    chansrv.client_returns();
    ASSERT_TRUE(clock.step());
    EXPECT_TRUE(enabled());
    EXPECT_EQ(chansrv.handshakes().size(), handshakes + 1);
    EXPECT_EQ(test::device_list().size(), 2U);
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

// A session kept from before the client left must not reach the pad under the same path on the
// new client, where another session holds it.
TEST_P(RdpUnderLoad, ClosedRemotePadStaysClosedWhileASecondSessionHoldsItOnTheNewClient) {
    zeva_session *old_session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(remote_path, &old_session), ZEVA_OK);
    chansrv.client_leaves();
    ASSERT_TRUE(clock.step());
    ASSERT_TRUE(test::eventually([&] { return !open(old_session); }));
    chansrv.client_returns();
    ASSERT_TRUE(clock.step());
    ASSERT_TRUE(enabled());
    zeva_session *new_session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(remote_path, &new_session), ZEVA_OK);
    sim::peer &new_client = pool.latest();
    ASSERT_TRUE(new_client.wait_pending_reads(1));  // the new session's read loop has asked
    const std::size_t received = new_client.received_count();

    auto *old_device = reinterpret_cast<kelvane_device *>(old_session);
    std::uint8_t report[10] = {100};
    EXPECT_EQ(rdp_transport().get_feature(old_device, report, sizeof report), 0);
    EXPECT_EQ(last_error_text(), test::system_text(platform::failure::invalid_handle));
    EXPECT_EQ(rdp_transport().set_feature(old_device, report, sizeof report), 0);
    EXPECT_EQ(last_error_text(), test::system_text(platform::failure::invalid_handle));
    EXPECT_EQ(rdp_transport().read_input(old_device), 0);
    EXPECT_STREQ(last_error_text(), "Device isn't open.");
    EXPECT_EQ(ZEVA_ClearImage(old_session), ZEVA_OK);  // it reports no failure, and sends nothing
    std::int32_t value = 0;
    (void)ZEVA_GetInfoInt(old_session, ZEVA_INFO_HAS_DISPLAY, &value);  // asks the pad
    EXPECT_EQ(ZEVA_FreeSession(old_session), ZEVA_OK);
    EXPECT_EQ(new_client.received_count(), received);  // nothing of the old session was sent

    EXPECT_EQ(ZEVA_GetInfoInt(new_session, ZEVA_INFO_HAS_DISPLAY, &value), ZEVA_OK);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(open(new_session));
    EXPECT_EQ(ZEVA_FreeSession(new_session), ZEVA_OK);
}

INSTANTIATE_TEST_SUITE_P(LeavingClient, RdpUnderLoad,
                         testing::Values(on_leave::keeps_socket, on_leave::hangs_up), leaving_name);

// xrdp tells nothing of a client's return, and a new peer on a kept channel asks who we are: so
// a peer's query once the connection runs is answered, then the connection ends, with the pads
// opened over it, and the next look makes a new one. Either way the server handles a leaving.
class RdpPeerAsksMidSession : public rdp_monitor_fixture,
                              public testing::WithParamInterface<on_leave> {
  protected:
    RdpPeerAsksMidSession() : rdp_monitor_fixture(GetParam()) {}
};

TEST_P(RdpPeerAsksMidSession, ItIsAnsweredAndANewHandshakeFollowsAtTheNextLook) {
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(remote_path, &session), ZEVA_OK);
    sim::peer &peer = pool.latest();
    ASSERT_TRUE(peer.wait_pending_reads(1));
    const std::size_t handshakes = chansrv.handshakes().size();
    const std::size_t before = peer.received_count();

    ASSERT_TRUE(peer.send_session_query());
    ASSERT_TRUE(peer.wait_received(before + 1));
    EXPECT_EQ(peer.received()[before].type, remote_type::session_reply);
    expect_ended_and_connected_again(session, handshakes);
    const test::session_outcome again = test::run_session(remote_path, *remote_pad);
    EXPECT_EQ(again.create, ZEVA_OK);
    EXPECT_EQ(again.buttons, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(again.free, ZEVA_OK);
}

INSTANTIATE_TEST_SUITE_P(LeavingClient, RdpPeerAsksMidSession,
                         testing::Values(on_leave::keeps_socket, on_leave::hangs_up), leaving_name);

// A client that leaves and comes back between two looks of the monitor: the kept socket then
// carries a new peer that never saw the handshake and holds none of the open pads. The peer asks
// who we are as its channel opens, which ends the connection at once; where that query is lost,
// the monitor's look sees the new client by a listing without the open pad.
class RdpClientBackWithinOneLook : public rdp_monitor_fixture {
  protected:
    RdpClientBackWithinOneLook() : rdp_monitor_fixture(on_leave::keeps_socket) {}
};

TEST_F(RdpClientBackWithinOneLook, SignOfANewClientEndsTheOpenSessionsAndANewHandshakeFollows) {
    struct new_client {
        const char *name;
        const char *pad;       // the pad the new client lists
        bool asks_who_we_are;  // its session query as its channel opens reaches the module
    };
    const new_client cases[] = {
        {"lists other pads, its query lost", "client-pad-2", false},
        {"asks for the session", remote_path, true},
    };
    for (const new_client &c : cases) {
        SCOPED_TRACE(c.name);
        zeva_session *session = nullptr;
        ASSERT_EQ(ZEVA_CreateSession(remote_path, &session), ZEVA_OK);
        ASSERT_TRUE(pool.latest().wait_pending_reads(1));
        const std::size_t handshakes = chansrv.handshakes().size();
        const std::size_t peers = pool.peers();
        pool.clear_pads();
        pool.add_pad(c.pad, remote_pad);
        pool.lose_opening_queries(!c.asks_who_we_are);
        chansrv.client_leaves();
        chansrv.client_returns();
        if (!c.asks_who_we_are) {
            ASSERT_TRUE(test::eventually([&] { return pool.peers() == peers + 1; }));
            EXPECT_TRUE(enabled());  // nothing has told the module yet
            ASSERT_TRUE(clock.step());
        }
        expect_ended_and_connected_again(session, handshakes);
        const auto list = test::device_list();
        ASSERT_EQ(list.size(), 2U);
        EXPECT_EQ(list[1].second, c.pad);
        // The client lists the first pad again, beside the one it has.
        pool.clear_pads();
        pool.add_pad(remote_path, remote_pad);
        pool.lose_opening_queries(false);
    }
}

}  // namespace
