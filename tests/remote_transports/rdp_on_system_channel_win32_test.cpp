// The RDP transport on the system's own Terminal Services calls. Outside a remote session (and
// under Wine, whose channel calls are stubs) the connect fails with the system's text, the local
// pads are served as ever, and the monitor keeps looking at the session, which a remote client
// may yet take over.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/last_error.h"
#include "device/transports.h"
#include "doubles/host_driver.h"
#include "doubles/remote_doubles.h"
#include "platform/backends.h"
#include "platform/system_error.h"
#include "remote/rdp_transport.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "zeva.h"

namespace {

// The system's channel calls, counted.
class counted_system_channel final : public platform::channel::rdp_backend {
  public:
    std::atomic<int> opens{0};
    std::atomic<int> state_queries{0};

    std::unique_ptr<platform::channel::rdp_channel> open(const char *name) override {
        ++opens;
        return system().open(name);
    }
    std::optional<std::uint32_t> connection_state() override {
        ++state_queries;
        return system().connection_state();
    }
    bool has_state_query() const override { return system().has_state_query(); }
    bool session_can_appear() const override { return system().session_can_appear(); }

  private:
    static platform::channel::rdp_backend &system() {
        return *platform::native_backends().rdp_channel;
    }
};

TEST(RdpOnTheSystemsChannel, OutsideARemoteSessionTheConnectFailsAndLocalPadsAreServed) {
    // Installed backends stay in use by the module's threads until the process ends.
    static sim::hid_backend hid;
    static sim::notices_backend notices;
    static counted_system_channel &channel = *new counted_system_channel;
    static test::stepping_clock &clock = *new test::stepping_clock;
    platform::install_backends(
        {.hid = &hid, .device_notices = &notices, .rdp_channel = &channel, .clock = &clock});
    auto pad = std::make_shared<sim::pad>();
    const std::string local_path = "\\\\?\\hid#vid_7a3e&pid_0200#7&1a2b3c4d&0&0000";
    hid.add(sim::pad_interface(local_path, pad));

    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    EXPECT_EQ(kelvane_transport_enabled(&rdp_transport()), 0);
    EXPECT_EQ(channel.opens, 1);
    EXPECT_TRUE(channel.session_can_appear());
    EXPECT_TRUE(rdp_transport().monitor_started());

    // The open's failure carries a code of the system's and its text: neither "success" nor a
    // code left over from an earlier call.
    platform::set_last_error(platform::failure::timed_out);
    EXPECT_FALSE(rdp_connect());
    const std::string text = last_error_text();
    const std::string head = "Windows reported an error (";
    ASSERT_EQ(text.rfind(head, 0), 0U) << text;
    const int code = std::stoi(text.substr(head.size()));
    EXPECT_NE(code, 0) << text;
    EXPECT_NE(code, platform::error_code(platform::failure::timed_out)) << text;
    EXPECT_EQ(text, head + std::to_string(code) + "): " + platform::error_text(code));

    const auto list = test::device_list();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].second, local_path);
    const test::session_outcome local = test::run_session(local_path, *pad);
    EXPECT_EQ(local.create, ZEVA_OK);
    EXPECT_EQ(local.buttons, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(local.free, ZEVA_OK);

    // The monitor looks at the session every round; while it cannot be told, nothing changes.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(clock.step()) << round;
    }
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{5000, 2000, 2000, 2000}));
    EXPECT_EQ(channel.state_queries, 3);
    EXPECT_EQ(kelvane_transport_enabled(&rdp_transport()), 0);
}

}  // namespace
