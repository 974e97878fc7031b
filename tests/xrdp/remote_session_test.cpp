// A host drives pads of the client of a remote-desktop session through the exports exactly as
// it drives a local pad, with the transports' real monitors running.

#include <gtest/gtest.h>

#include "device/transports.h"
#include "doubles/host_driver.h"
#include "doubles/linux/fake_chansrv.h"
#include "doubles/remote_doubles.h"
#include "local/local_transport.h"
#include "platform/backends.h"
#include "remote/rdp_transport.h"
#include "sim/hid_backend.h"
#include "sim/linux/fd_stream.h"
#include "sim/notices_backend.h"
#include "support/pad_transport.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

using on_leave = test::fake_chansrv::on_leave;

class remote_session_fixture : public testing::Test {
  protected:
    explicit remote_session_fixture(on_leave mode) : leaving(mode) {}
    void SetUp() override {
        platform::install_backends({.hid = &hid, .device_notices = &notices, .random = &random});
        hid.add(sim::pad_interface("/dev/hidraw0", local_pad));
        pool.add_pad("\\\\?\\hid#vid_7a3e&pid_0200#1", remote_pad);
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    }

    static bool listed_open(const kelvane_transport *transport) {
        for (const kelvane_device *device : test::listed_open_devices()) {
            if (device->transport == transport) {
                return true;
            }
        }
        return false;
    }

    // Installed backends stay in use by the module's threads until the process ends.
    static inline sim::hid_backend hid;
    static inline sim::notices_backend notices;
    static inline test::fixed_random random{{300}};
    const on_leave leaving;
    std::shared_ptr<sim::pad> local_pad = std::make_shared<sim::pad>();
    std::shared_ptr<sim::pad> remote_pad = std::make_shared<sim::pad>();
    test::peer_pool pool;
    test::fake_chansrv chansrv{[this](int fd) { pool.serve(sim::adopt_fd(fd)); }, leaving};
};

class RemoteSession : public remote_session_fixture {
  protected:
    RemoteSession() : remote_session_fixture(on_leave::keeps_socket) {}
};

class RemoteSessionLeaving : public remote_session_fixture,
                             public testing::WithParamInterface<on_leave> {
  protected:
    RemoteSessionLeaving() : remote_session_fixture(GetParam()) {}
};

TEST_F(RemoteSession, RemotePadIsDrivenWithTheSameBytesAsALocalOne) {
    const auto list = test::device_list();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].second, "/dev/hidraw0");  // local pads first
    EXPECT_EQ(list[1].second, "\\\\?\\hid#vid_7a3e&pid_0200#1");
    EXPECT_EQ(list[1].first,
              "Manufacturer = Vantoro\nName = Kelvane Tavelio 240\nModel = Kelvane Tavelio "
              "240\nIndex = 2\n");

    const test::session_outcome local = test::run_session("/dev/hidraw0", *local_pad);
    const test::session_outcome remote = test::run_session(list[1].second, *remote_pad);

    ASSERT_EQ(remote.create, ZEVA_OK);
    EXPECT_EQ(remote.free, ZEVA_OK);
    EXPECT_FALSE(remote.pens.empty());
    EXPECT_EQ(remote.pens, local.pens);
    EXPECT_EQ(remote.buttons, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(remote.has_display, 1);
    EXPECT_EQ(remote.has_display, local.has_display);
    EXPECT_TRUE(std::equal(remote.signing_area, remote.signing_area + 4, local.signing_area));
    EXPECT_TRUE(std::equal(remote.display_area, remote.display_area + 4, local.display_area));
    EXPECT_EQ(remote.product, "Kelvane Tavelio 240");
    EXPECT_EQ(remote.manufacturer, "Vantoro");
    EXPECT_EQ(remote.image, ZEVA_OK);
    EXPECT_EQ(remote.clear, ZEVA_OK);

    const auto local_sent = local_pad->sent();
    const auto remote_sent = remote_pad->sent();
    ASSERT_EQ(remote_sent.size(), local_sent.size());
    for (std::size_t i = 0; i < local_sent.size(); ++i) {
        EXPECT_EQ(remote_sent[i].how, local_sent[i].how) << i;
        EXPECT_EQ(remote_sent[i].bytes, local_sent[i].bytes) << i;
    }
    EXPECT_EQ(remote_pad->current_regions().size(), remote_pad->default_regions().size());
    EXPECT_EQ(pool.count_received(remote_type::close_request), 1U);
    EXPECT_FALSE(listed_open(&rdp_transport()));
}

TEST_F(RemoteSession, WithoutAPathTheFirstLocalPadIsOpenedAndTheRemoteOneIsLeftAlone) {
    ASSERT_EQ(test::device_list().size(), 2U);
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    EXPECT_TRUE(local_pad->in_session());
    EXPECT_EQ(pool.count_received(remote_type::open_request), 0U);
    EXPECT_FALSE(listed_open(&rdp_transport()));
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

// Waits for the monitor's real intervals: 5 s before its first poll, then one poll every 2 s.
TEST_P(RemoteSessionLeaving, ClientLeavingClosesRemotePadsAndItsReturnBringsThemBack) {
    const std::string remote_path = "\\\\?\\hid#vid_7a3e&pid_0200#1";
    zeva_session *local = nullptr;
    zeva_session *remote = nullptr;
    ASSERT_EQ(ZEVA_CreateSession("/dev/hidraw0", &local), ZEVA_OK);
    ASSERT_EQ(ZEVA_CreateSession(remote_path.c_str(), &remote), ZEVA_OK);
    ASSERT_TRUE(pool.latest().wait_pending_reads(1));

    chansrv.client_leaves();
    ASSERT_TRUE(test::eventually([] { return kelvane_transport_enabled(&rdp_transport()) == 0; },
                                 std::chrono::seconds(12)));
    // No close reaches a client that left where the server keeps the socket (it drops it at the
    // module's first write without a client); where it hangs up, the one close may or may not be
    // sent before the channel is closed.
    EXPECT_LE(pool.count_received(remote_type::close_request),
              GetParam() == on_leave::hangs_up ? 1U : 0U);
    EXPECT_FALSE(listed_open(&rdp_transport()));
    EXPECT_TRUE(listed_open(&local_transport()));
    EXPECT_EQ(reinterpret_cast<kelvane_device *>(local)->is_open, 1);
    EXPECT_EQ(test::device_list().size(), 1U);

    chansrv.client_returns();
    ASSERT_TRUE(test::eventually([] { return kelvane_transport_enabled(&rdp_transport()) == 1; },
                                 std::chrono::seconds(6)));
    const auto list = test::device_list();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[1].second, remote_path);

    EXPECT_EQ(ZEVA_FreeSession(remote), ZEVA_OK);
    EXPECT_EQ(ZEVA_FreeSession(local), ZEVA_OK);
    // The new connection serves a new session on the same pad.
    EXPECT_EQ(test::run_session(remote_path, *remote_pad).create, ZEVA_OK);
}

INSTANTIATE_TEST_SUITE_P(LeavingClient, RemoteSessionLeaving,
                         testing::Values(on_leave::keeps_socket, on_leave::hangs_up),
                         [](const testing::TestParamInfo<on_leave> &case_info) {
                             return case_info.param == on_leave::keeps_socket ? "SocketKept"
                                                                              : "SocketHungUp";
                         });

}  // namespace
