// The RDP channel transport over a simulated channel, on either system: whole sessions, the
// session monitor, the channel file's size rule, a transport without a channel, the session tag.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "device/last_error.h"
#include "device/registry.h"
#include "device/transports.h"
#include "doubles/host_driver.h"
#include "doubles/peer_rdp_backend.h"
#include "doubles/remote_doubles.h"
#include "doubles/sim_rdp_backend.h"
#include "platform/backends.h"
#include "platform/event.h"
#include "remote/rdp_transport.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "support/pad_transport.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

using bytes = std::vector<std::uint8_t>;
const char *const rdp_path = "\\\\?\\hid#vid_7a3e&pid_0200#1";

bool rdp_enabled() {
    return kelvane_transport_enabled(&rdp_transport()) == 1;
}

class RdpSession : public testing::Test {
  protected:
    void SetUp() override {
        platform::install_backends({.hid = &hid,
                                    .device_notices = &notices,
                                    .rdp_channel = &channel,
                                    .random = &random,
                                    .clock = &clock});
        hid.add(sim::pad_interface("/dev/hidraw0", local_pad));
        pool.add_pad(rdp_path, remote_pad);
    }
    static bool device_open(zeva_session *session) {
        return reinterpret_cast<kelvane_device *>(session)->is_open == 1;
    }

    // Installed backends and the peers behind them stay in use by the module's threads until
    // the process ends.
    static inline sim::hid_backend hid;
    static inline sim::notices_backend notices;
    static inline test::fixed_random random{{300}};
    static inline test::stepping_clock &clock = *new test::stepping_clock;
    static inline test::peer_pool &pool = *new test::peer_pool;
    static inline test::peer_rdp_backend &channel = *new test::peer_rdp_backend(pool);
    std::shared_ptr<sim::pad> local_pad = std::make_shared<sim::pad>();
    std::shared_ptr<sim::pad> remote_pad = std::make_shared<sim::pad>();
};

TEST_F(RdpSession, ConnectsWithTheHandshakeAndServesSessions) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(rdp_enabled()) << last_error_text();
    EXPECT_EQ(channel.opened_names(), std::vector<std::string>{"KLVANVC"});
    ASSERT_EQ(channel.handshakes().size(), 1U);
    EXPECT_EQ(channel.handshakes()[0], (bytes{17, 0, 0, 1, 44}));
    const auto list = test::device_list();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].second, "/dev/hidraw0");  // local pads first
    EXPECT_EQ(list[1].second, rdp_path);

    const test::session_outcome remote = test::run_session(rdp_path, *remote_pad);
    EXPECT_EQ(remote.create, ZEVA_OK);
    EXPECT_FALSE(remote.pens.empty());
    EXPECT_EQ(remote.buttons, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(remote.image, ZEVA_OK);
    EXPECT_EQ(remote.clear, ZEVA_OK);
    EXPECT_EQ(remote.free, ZEVA_OK);
    EXPECT_EQ(pool.count_received(remote_type::close_request), 1U);
}

TEST_F(RdpSession, ClientLeavingClosesRemotePadsAndItsReturnBringsThemBack) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(rdp_enabled()) << last_error_text();
    zeva_session *local = nullptr;
    zeva_session *remote = nullptr;
    ASSERT_EQ(ZEVA_CreateSession("/dev/hidraw0", &local), ZEVA_OK);
    ASSERT_EQ(ZEVA_CreateSession(rdp_path, &remote), ZEVA_OK);
    ASSERT_TRUE(pool.latest().wait_pending_reads(1));

    channel.client_leaves();
    ASSERT_TRUE(clock.step());  // the monitor's first look
    EXPECT_FALSE(rdp_enabled());
    EXPECT_TRUE(test::eventually([&] { return !device_open(remote); }));
    EXPECT_TRUE(device_open(local));
    EXPECT_EQ(test::device_list().size(), 1U);

    channel.client_returns();
    ASSERT_TRUE(clock.step());
    ASSERT_TRUE(rdp_enabled()) << last_error_text();
    const auto list = test::device_list();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[1].second, rdp_path);
    EXPECT_EQ(channel.handshakes().size(), 2U);

    EXPECT_EQ(ZEVA_FreeSession(remote), ZEVA_OK);
    EXPECT_EQ(ZEVA_FreeSession(local), ZEVA_OK);
    // The new channel serves a new session on the same pad.
    EXPECT_EQ(test::run_session(rdp_path, *remote_pad).create, ZEVA_OK);
}

// The system tells the session's state here, so a peer that asks who we are in the middle of a
// session is answered and nothing else happens: the session goes on over the same channel.
TEST_F(RdpSession, APeersQueryMidSessionIsAnsweredAndTheOpenSessionGoesOn) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(rdp_enabled()) << last_error_text();
    test::host_record record;
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(rdp_path, &session), ZEVA_OK);
    ASSERT_TRUE(test::record_events(session, record));
    sim::peer &peer = pool.latest();
    ASSERT_TRUE(peer.wait_pending_reads(1));

    const std::size_t before = peer.received_count();
    ASSERT_TRUE(peer.send_session_query());
    ASSERT_TRUE(peer.wait_received(before + 1));
    const sim::received_message reply = peer.received()[before];
    EXPECT_EQ(reply.type, remote_type::session_reply);
    EXPECT_EQ(reply.sequence, 300U) << "the module's tag";

    ASSERT_TRUE(clock.step());  // a look of the monitor after the query
    remote_pad->send_button_tap(4);
    EXPECT_TRUE(record.button_seen.wait_for(1));
    EXPECT_TRUE(device_open(session));
    EXPECT_TRUE(rdp_enabled());
    EXPECT_EQ(channel.handshakes().size(), 1U) << "no new connection";
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

TEST(RdpTransportWithoutDispatcher, OperationsFailAtOnceAndCloseTheirDevice) {
    const char *const text = "The MSRDP transport is not connected.\n";
    device_chain chain;
    EXPECT_EQ(rdp_transport().enumerate(chain), 0);
    EXPECT_STREQ(last_error_text(), text);

    kelvane_device device;
    device.path = "pad-1";
    device.transport = &rdp_transport();
    std::uint8_t report[10] = {100};
    EXPECT_EQ(rdp_transport().open_device(&device), 0);
    EXPECT_STREQ(last_error_text(), text);
    EXPECT_EQ(rdp_transport().get_feature(&device, report, sizeof report), 0);
    EXPECT_EQ(rdp_transport().set_feature(&device, report, sizeof report), 0);
    EXPECT_STREQ(last_error_text(), text);
    EXPECT_EQ(rdp_transport().write_output(&device, report, sizeof report), 1);

    // A session record kept from before the client left: its read ends and releases the device.
    device.is_open = 1;
    device.close_event = platform::event_create(false);
    open_device_list_add(&device);
    EXPECT_EQ(rdp_transport().read_input(&device), 0);
    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.close_event, nullptr);
    EXPECT_TRUE(test::listed_open_devices().empty());
}

TEST(RdpTransportOnSimulatedChannel, ChannelFileMustHaveThePointerSizeOfTheBuild) {
    static test::sim_rdp_backend backend;
    platform::install_backends({.rdp_channel = &backend});
    for (const std::size_t size :
         {std::size_t{4}, std::size_t{8}, std::size_t{0}, std::size_t{16}}) {
        backend.file_size = size;
        const int closed_before = backend.closed;
        const std::int32_t result = rdp_connect();
        if (size == sizeof(void *)) {
            EXPECT_EQ(result, 1) << size;
            rdp_disconnect();
        } else {
            EXPECT_EQ(result, 0) << size;
            EXPECT_STREQ(last_error_text(),
                         "Invalid pointer size in virtual channel initialization.");
        }
        EXPECT_EQ(backend.closed, closed_before + 1) << size;
    }
    EXPECT_EQ(backend.opened, backend.closed);
}

// Where no remote session can ever appear for the process, the connect at the start fails and
// no monitor is left to wake for nothing; where one can, the monitor looks at the session as ever.
// Either way the local pads are served.
struct outside_session_case {
    const char *name;
    bool session_can_appear;
};

class RdpOutsideASession : public testing::TestWithParam<outside_session_case> {};

TEST_P(RdpOutsideASession, MonitorStartsOnlyWhereASessionCanAppear) {
    const bool can_appear = GetParam().session_can_appear;
    // Installed backends stay in use by the module's threads until the process ends.
    static sim::hid_backend hid;
    static sim::notices_backend notices;
    static test::sim_rdp_backend &channel = *new test::sim_rdp_backend;
    static test::stepping_clock &clock = *new test::stepping_clock;
    channel.refuses_open = true;
    channel.can_appear = can_appear;
    platform::install_backends(
        {.hid = &hid, .device_notices = &notices, .rdp_channel = &channel, .clock = &clock});
    auto pad = std::make_shared<sim::pad>();
    hid.add(sim::pad_interface("/dev/hidraw0", pad));

    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    EXPECT_FALSE(rdp_enabled());
    EXPECT_EQ(channel.open_attempts, 1);
    EXPECT_EQ(rdp_transport().monitor_started(), can_appear);
    const auto list = test::device_list();
    ASSERT_EQ(list.size(), 1U);
    const test::session_outcome local = test::run_session("/dev/hidraw0", *pad);
    EXPECT_EQ(local.create, ZEVA_OK);
    EXPECT_EQ(local.buttons, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(local.free, ZEVA_OK);

    if (can_appear) {
        ASSERT_TRUE(clock.step());  // the first look tries the connect again
        EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{5000, 2000}));
        EXPECT_EQ(channel.open_attempts, 2);
    } else {
        EXPECT_TRUE(clock.sleeps().empty());
        EXPECT_EQ(channel.open_attempts, 1);
    }
    EXPECT_FALSE(rdp_enabled());
}

INSTANTIATE_TEST_SUITE_P(Backend, RdpOutsideASession,
                         testing::Values(outside_session_case{"NoSessionCanAppear", false},
                                         outside_session_case{"SessionCanAppear", true}),
                         [](const testing::TestParamInfo<outside_session_case> &case_info) {
                             return case_info.param.name;
                         });

// The module draws its session tag from a generator of its own: a host that seeds the C
// library's generator for its own use gets the same sequence with or without the module.
TEST(RdpSessionTag, HostsOwnRandomSequenceStaysTheSame) {
    static test::peer_pool &pool = *new test::peer_pool;
    static test::peer_rdp_backend &channel = *new test::peer_rdp_backend(pool);
    platform::install_backends({.rdp_channel = &channel});
    std::srand(7);
    std::vector<int> alone;
    for (int i = 0; i < 6; ++i) {
        alone.push_back(std::rand());
    }

    std::srand(7);
    std::vector<int> beside_module = {std::rand(), std::rand()};
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(rdp_transport().enabled()) << last_error_text();  // connected: the tag is drawn
    ASSERT_EQ(channel.handshakes().size(), 1U);
    rdp_disconnect();
    ASSERT_TRUE(rdp_connect());
    for (int i = 0; i < 4; ++i) {
        beside_module.push_back(std::rand());
    }
    EXPECT_EQ(beside_module, alone);
    EXPECT_LE(rdp_session_tag(), 32767U);
}

}  // namespace
