// The RDP channel transport over the stand-in for xrdp's channel server.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "device/last_error.h"
#include "doubles/linux/fake_chansrv.h"
#include "doubles/remote_doubles.h"
#include "platform/backends.h"
#include "remote/rdp_transport.h"
#include "sim/linux/fd_stream.h"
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

TEST_F(RdpTransport, HandshakeNeedsAReplyStartingWith18) {
    struct reply_case {
        test::fake_chansrv::handshake mode;
        std::int32_t result;
    };
    const char *const in_use =
        "Unable to communicate over RDP virtual channel. It might already be in use.";
    for (const reply_case c : {reply_case{test::fake_chansrv::handshake::reply_type_only, 1},
                               reply_case{test::fake_chansrv::handshake::wrong_type, 0},
                               reply_case{test::fake_chansrv::handshake::silent, 0},
                               reply_case{test::fake_chansrv::handshake::reply, 1}}) {
        chansrv.set_handshake(c.mode);
        const int before = chansrv.connections();
        EXPECT_EQ(rdp_connect(), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(last_error_text(), in_use);
            // The channel opened for the attempt is closed again.
            EXPECT_TRUE(test::eventually([&] { return chansrv.ended() == before + 1; }));
        }
        rdp_disconnect();
    }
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
