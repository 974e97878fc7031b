// The RDP channel transport over the stand-in for xrdp's channel server.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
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
#include "support/pad_transport.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

using bytes = std::vector<std::uint8_t>;

std::string system_text(int code) {
    return "Windows reported an error (" + std::to_string(code) + "): " + std::strerror(code) +
           "\n";
}

class RdpTransport : public testing::Test {
  protected:
    void SetUp() override { platform::install_backends({.random = &random}); }
    void TearDown() override { rdp_disconnect(); }

    static inline test::fixed_random random{{300}};
    test::peer_pool pool;
    test::fake_chansrv chansrv{[this](int fd) { pool.serve(sim::adopt_fd(fd)); }};
};

TEST_F(RdpTransport, OpensTheChannelByNameAndSendsTheTagMostSignificantByteFirst) {
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(rdp_connect(), 1) << last_error_text();
    EXPECT_EQ(rdp_session_tag(), 300U);
    const auto seeds = random.seeds();
    ASSERT_EQ(seeds.size(), 1U);
    EXPECT_GE(seeds[0], before);
    EXPECT_LE(seeds[0], before + 2);

    const bytes open_request = {23,  0,   0,   0,   0,   0,   0,   0, 7, 0, 0, 0,
                                'K', 'L', 'V', 'A', 'N', 'V', 'C', 0, 0, 0, 0};
    ASSERT_EQ(chansrv.open_requests().size(), 1U);
    EXPECT_EQ(chansrv.open_requests()[0], open_request);
    EXPECT_EQ(chansrv.handshakes()[0], (bytes{17, 0, 0, 1, 44}));

    // The tag is drawn once: a later connect keeps it.
    rdp_disconnect();
    ASSERT_EQ(rdp_connect(), 1);
    EXPECT_EQ(random.seeds().size(), 1U);
    EXPECT_EQ(chansrv.handshakes()[1], (bytes{17, 0, 0, 1, 44}));
}

TEST_F(RdpTransport, DrawnZeroTagIsDrawnAgainAtTheNextConnect) {
    static test::fixed_random zero_first{{0, 300}};
    platform::install_backends({.random = &zero_first});
    ASSERT_EQ(rdp_connect(), 1);
    EXPECT_EQ(chansrv.handshakes()[0], (bytes{17, 0, 0, 0, 0}));
    rdp_disconnect();
    ASSERT_EQ(rdp_connect(), 1);
    EXPECT_EQ(chansrv.handshakes()[1], (bytes{17, 0, 0, 1, 44}));
    EXPECT_EQ(zero_first.seeds().size(), 2U);
}

// The reply must start with 18. A whole query of the peer's own may come before it (the peer
// asks when its channel opens) and is answered once the connection runs; a query alone fails at
// the reply's limit, like silence, and a message of any other type at once.
TEST_F(RdpTransport, HandshakeNeedsAReplyStartingWith18) {
    using mode = test::fake_chansrv::handshake;
    using std::chrono::milliseconds;
    struct reply_case {
        const char *name;
        mode handshake;
        std::int32_t result;
        bool waits_the_limit;
    };
    const char *const in_use =
        "Unable to communicate over RDP virtual channel. It might already be in use.";
    for (const reply_case c : {reply_case{"type byte alone", mode::reply_type_only, 1, false},
                               reply_case{"the peer's query first", mode::query_first, 1, false},
                               reply_case{"another type", mode::wrong_type, 0, false},
                               reply_case{"the peer's query alone", mode::query_only, 0, true},
                               reply_case{"silence", mode::silent, 0, true},
                               reply_case{"whole reply", mode::reply, 1, false}}) {
        SCOPED_TRACE(c.name);
        chansrv.set_handshake(c.handshake);
        const int before = chansrv.connections();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rdp_connect(), c.result);
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        if (c.result == 0) {
            EXPECT_STREQ(last_error_text(), in_use);
            // The channel opened for the attempt is closed again.
            EXPECT_TRUE(test::eventually([&] { return chansrv.ended() == before + 1; }));
            if (c.waits_the_limit) {
                EXPECT_GE(took, milliseconds(990));
            } else {
                EXPECT_LT(took, milliseconds(900)) << "fails at once";
            }
        }
        rdp_disconnect();
    }
}

TEST_F(RdpTransport, PeersOwnQueryBeforeTheReplyIsAnsweredOnceTheConnectionRunsAndItStaysUp) {
    chansrv.set_handshake(test::fake_chansrv::handshake::query_first);
    ASSERT_EQ(rdp_connect(), 1) << last_error_text();
    ASSERT_TRUE(chansrv.wait_relayed(1));
    sim::peer &peer = pool.latest();
    ASSERT_TRUE(peer.wait_received(2));
    EXPECT_EQ(peer.received()[0].type, remote_type::session_query) << "the module's handshake";
    const sim::received_message reply = peer.received()[1];
    EXPECT_EQ(reply.type, remote_type::session_reply);
    EXPECT_EQ(reply.sequence, 300U) << "the module's tag, least significant byte first";
    device_chain chain;
    EXPECT_EQ(rdp_transport().enumerate(chain), 1) << last_error_text();
    EXPECT_EQ(chansrv.connections(), 1);
    EXPECT_EQ(chansrv.ended(), 0);
    rdp_disconnect();
}

TEST_F(RdpTransport, ReplyInPiecesIsTakenWholeBeforeTheDispatcherStarts) {
    chansrv.set_handshake(test::fake_chansrv::handshake::reply_in_pieces);
    ASSERT_EQ(rdp_connect(), 1) << last_error_text();
    // Had the reply's tail stayed in the stream, it would be read as a header and the first
    // request would get no answer.
    device_chain chain;
    EXPECT_EQ(rdp_transport().enumerate(chain), 1) << last_error_text();
    rdp_disconnect();
}

TEST_F(RdpTransport, ChannelServerRefusalsCarryTheSystemText) {
    chansrv.set_status(1);
    EXPECT_EQ(rdp_connect(), 0);
    EXPECT_EQ(last_error_text(), system_text(ECONNREFUSED));

    chansrv.set_status(0);
    chansrv.set_status_silent(true);
    EXPECT_EQ(rdp_connect(), 0);
    EXPECT_EQ(last_error_text(), system_text(ETIMEDOUT));
}

TEST_F(RdpTransport, OutsideAnXrdpSessionNothingIsOpenedOrAsked) {
    ::unsetenv("XRDP_SESSION");
    EXPECT_EQ(rdp_connect(), 0);
    EXPECT_EQ(last_error_text(), system_text(ENOTCONN));
    EXPECT_EQ(chansrv.connections(), 0);
    EXPECT_FALSE(platform::rdp_channel_backend().connection_state());
}

TEST_F(RdpTransport, SocketFolderFollowsTheDisplayNumber) {
    struct display_case {
        const char *display;
        std::int32_t result;
    };
    for (const display_case c : {display_case{":10.0", 1}, display_case{"host:10", 1},
                                 display_case{":11", 0}, display_case{"", 0}}) {
        ::setenv("DISPLAY", c.display, 1);
        EXPECT_EQ(rdp_connect(), c.result) << c.display;
        rdp_disconnect();
    }
}

TEST_F(RdpTransport, WithoutSocketFolderNoFallbackFolderHoldingTheSocketFailsTheOpen) {
    ::unsetenv("XRDP_SOCKET_PATH");
    ::setenv("DISPLAY", ":4711", 1);  // a display no channel server serves
    EXPECT_EQ(rdp_connect(), 0);
    EXPECT_EQ(last_error_text(), system_text(ENOENT));
    EXPECT_EQ(chansrv.connections(), 0);
}

// Whether an xrdp session can appear is read from the environment once, when the module starts:
// a process started outside one gets no monitor (a later XRDP_SESSION changes nothing), one
// started inside keeps its monitor through a failed connect. Local pads are served either way.
class RdpStartedInOrOutsideASession : public testing::TestWithParam<bool> {};

TEST_P(RdpStartedInOrOutsideASession, MonitorRunsOnlyWhenStartedInsideASession) {
    const bool in_session = GetParam();
    if (in_session) {
        ::setenv("XRDP_SESSION", "1", 1);
    } else {
        ::unsetenv("XRDP_SESSION");
    }
    // No channel server to be found: the connect fails inside a session as well.
    ::unsetenv("XRDP_SOCKET_PATH");
    ::setenv("DISPLAY", ":4711", 1);
    // Installed backends stay in use by the module's threads until the process ends.
    static sim::hid_backend hid;
    static sim::notices_backend notices;
    static test::stepping_clock &clock = *new test::stepping_clock;
    platform::install_backends({.hid = &hid, .device_notices = &notices, .clock = &clock});
    ASSERT_FALSE(platform::rdp_channel_backend().has_state_query());  // xrdp's, the native one
    if (in_session) {
        ::unsetenv("XRDP_SESSION");
    } else {
        ::setenv("XRDP_SESSION", "1", 1);
    }
    EXPECT_EQ(platform::rdp_channel_backend().session_can_appear(), in_session);
    auto pad = std::make_shared<sim::pad>();
    hid.add(sim::pad_interface("/dev/hidraw0", pad));

    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    EXPECT_EQ(kelvane_transport_enabled(&rdp_transport()), 0);
    EXPECT_EQ(rdp_transport().monitor_started(), in_session);
    const test::session_outcome local = test::run_session("/dev/hidraw0", *pad);
    EXPECT_EQ(local.create, ZEVA_OK);
    EXPECT_EQ(local.buttons, (std::vector<std::int32_t>{4}));
    if (in_session) {
        EXPECT_TRUE(clock.wait_sleeping());
    } else {
        EXPECT_TRUE(clock.sleeps().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Environment, RdpStartedInOrOutsideASession, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &case_info) {
                             return case_info.param ? "Inside" : "Outside";
                         });

// chansrv tells a program nothing when the client leaves, and the backend says that it cannot
// see it; a hang-up ends the stream, which takes the transport down by itself.
TEST_F(RdpTransport, ClientLeavingShowsNowhereButAHangUpTakesTheTransportDown) {
    EXPECT_FALSE(platform::rdp_channel_backend().has_state_query());
    ASSERT_EQ(rdp_connect(), 1);
    EXPECT_EQ(platform::rdp_channel_backend().connection_state(), 0U);
    chansrv.client_leaves();
    EXPECT_EQ(platform::rdp_channel_backend().connection_state(), 0U);
    device_chain chain;
    EXPECT_EQ(chansrv.ended(), 0);
    chansrv.hang_up();
    // Down: no dispatcher any more, rather than a dead one.
    EXPECT_TRUE(test::eventually(
        [&] { return rdp_transport().enumerate(chain) == 0 && !rdp_transport().stream_dead(); }));
    // The channel is closed last.
    EXPECT_TRUE(
        test::eventually([] { return platform::rdp_channel_backend().connection_state() == 0U; }));
}

}  // namespace
