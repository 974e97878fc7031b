// The Citrix channel transport over the stand-in WFAPI library, with its real session monitor.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "citrix/citrix_fixture.h"
#include "device/last_error.h"
#include "device/transports.h"
#include "doubles/host_driver.h"
#include "doubles/remote_doubles.h"
#include "platform/backends.h"
#include "remote/citrix_transport.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

using namespace citrix_test;

// The system clock, with every sleep of the monitors recorded and cut short.
class recording_clock final : public platform::clock_source {
  public:
    std::uint64_t now_seconds() override {
        return platform::native_backends().clock->now_seconds();
    }
    bool sleep_ms(unsigned milliseconds, const platform::event *) override {
        {
            const std::lock_guard guard(lock_);
            sleeps_.push_back(milliseconds);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    int count(unsigned milliseconds) const {
        const std::lock_guard guard(lock_);
        return static_cast<int>(std::count(sleeps_.begin(), sleeps_.end(), milliseconds));
    }

  private:
    mutable std::mutex lock_;
    std::vector<unsigned> sleeps_;
};

using CitrixTransport = citrix_fixture;

TEST_F(CitrixTransport, ConnectsWithoutHandshakeAndServesSessions) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(enabled()) << last_error_text();
    EXPECT_TRUE(citrix_monitor_started());
    const auto list = test::device_list();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].second, "/dev/hidraw0");
    EXPECT_EQ(list[1].second, citrix_path);
    // No handshake: the module asks nothing of the peer before its first listing, and answers the
    // query the peer sent as its connection started.
    const std::vector<sim::received_message> received = pool.received();
    const auto first_request = std::find_if(
        received.begin(), received.end(),
        [](const sim::received_message &m) { return m.type != remote_type::session_reply; });
    ASSERT_NE(first_request, received.end());
    EXPECT_EQ(first_request->type, remote_type::enumerate_request);
    EXPECT_EQ(pool.count_received(remote_type::session_query), 0U);
    EXPECT_TRUE(
        test::eventually([&] { return pool.count_received(remote_type::session_reply) == 1U; }));

    const test::session_outcome remote = test::run_session(citrix_path, *remote_pad);
    EXPECT_EQ(remote.create, ZEVA_OK);
    EXPECT_EQ(remote.buttons, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(remote.image, ZEVA_OK);
    EXPECT_EQ(remote.free, ZEVA_OK);
    EXPECT_EQ(pool.count_received(remote_type::close_request), 1U);
}

TEST_F(CitrixTransport, OnlyTheOwnSessionLeavingTakesTheTransportDown) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(enabled());
    zeva_session *local = nullptr;
    zeva_session *remote = nullptr;
    ASSERT_EQ(ZEVA_CreateSession("/dev/hidraw0", &local), ZEVA_OK);
    ASSERT_EQ(ZEVA_CreateSession(citrix_path, &remote), ZEVA_OK);
    ASSERT_TRUE(pool.latest().wait_pending_reads(1));

    // Another user's session disconnects: ours is still active.
    client.set_connect_state(0);
    client.raise_event(disconnected);
    ASSERT_TRUE(test::eventually([&] { return client.state_queries() == 1; }));
    // Both flags at once count as a connect, which changes nothing while connected.
    client.set_connect_state(4);
    client.raise_event(connected | disconnected);
    client.raise_event(connected);
    ASSERT_TRUE(test::eventually([&] { return client.waits() >= 4; }));
    EXPECT_TRUE(enabled());
    EXPECT_TRUE(device_open(remote));
    EXPECT_EQ(client.state_queries(), 1U);
    EXPECT_EQ(client.connections(), 1);

    // Our own session disconnects.
    client.raise_event(disconnected);
    ASSERT_TRUE(test::eventually([&] { return !enabled(); }));
    ASSERT_TRUE(test::eventually([&] { return !device_open(remote); }));
    // The pad is marked closed before its close request goes out.
    ASSERT_TRUE(
        test::eventually([&] { return pool.count_received(remote_type::close_request) == 1U; }));
    EXPECT_TRUE(device_open(local));
    EXPECT_TRUE(test::eventually([&] { return client.open_channels() == 0; }));
    // Session information and state answers released; the channel closes first, at the stop.
    EXPECT_TRUE(test::eventually([&] { return client.allocated() == 0U; }));
    EXPECT_EQ(test::device_list().size(), 1U);

    // It comes back.
    client.set_connect_state(0);
    client.raise_event(connected);
    ASSERT_TRUE(test::eventually([&] { return enabled(); }));
    EXPECT_EQ(test::device_list().size(), 2U);
    EXPECT_EQ(client.connections(), 2);

    // A state that cannot be asked counts as gone.
    client.set_connect_state(0, true);
    client.raise_event(disconnected);
    ASSERT_TRUE(test::eventually([&] { return !enabled(); }));

    EXPECT_EQ(ZEVA_FreeSession(remote), ZEVA_OK);
    EXPECT_EQ(ZEVA_FreeSession(local), ZEVA_OK);
}

TEST_F(CitrixTransport, FailedSessionQueryLeavesTheMonitorToRetry) {
    client.fail_session_query(true);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(citrix_monitor_started());
    EXPECT_EQ(client.connections(), 0);
    client.fail_session_query(false);
    client.raise_event(connected);
    ASSERT_TRUE(test::eventually([&] { return enabled(); }));
    EXPECT_EQ(test::device_list().size(), 2U);
    EXPECT_EQ(client.allocated(), 1U);  // the session information, kept until disconnect
}

TEST_F(CitrixTransport, BrokenChannelTakesTheTransportDownUntilTheNextConnectEvent) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(enabled());
    zeva_session *remote = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(citrix_path, &remote), ZEVA_OK);
    ASSERT_TRUE(pool.latest().wait_pending_reads(1));

    pool.latest().hang_up();  // the session stays active, the channel is gone
    ASSERT_TRUE(test::eventually([&] { return !enabled(); }));
    EXPECT_TRUE(test::eventually([&] { return !device_open(remote); }));
    EXPECT_TRUE(test::eventually([&] { return client.open_channels() == 0; }));
    EXPECT_EQ(test::device_list().size(), 1U);  // local pads stay listed
    EXPECT_EQ(ZEVA_FreeSession(remote), ZEVA_OK);

    client.raise_event(connected);
    ASSERT_TRUE(test::eventually([&] { return enabled(); }));
    EXPECT_EQ(test::device_list().size(), 2U);
}

TEST_F(CitrixTransport, FailingEventWaitsPauseBeforeTheNextWait) {
    // In use by the monitors until the process ends, so never destroyed.
    recording_clock &clock = *new recording_clock;
    platform::install_backends({.clock = &clock});
    client.fail_waits(3);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(test::eventually([&] { return client.waits() == 4; }));
    EXPECT_EQ(clock.count(1000), 3);
    EXPECT_TRUE(enabled());  // a failed wait is no event
}

}  // namespace
