// Host threads use a Citrix pad on Linux while the client's session ends: the monitor's stop
// closes the channel under the waiting reader and beside the host threads' writes, promptly, and
// neither a write nor a second close reaches the closed channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using namespace citrix_test;

using CitrixStopUnderLoad = citrix_fixture;

TEST_F(CitrixStopUnderLoad, SessionEndingDuringHostCallsClosesTheChannelOnceAndPromptly) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_TRUE(enabled()) << last_error_text();
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(citrix_path, &session), ZEVA_OK);

    std::atomic<bool> stop{false};
    std::atomic<long> slowest_ms{0};
    std::atomic<int> calls{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 4; ++i) {
        hosts.emplace_back([&, i] {
            while (!stop) {
                const steady::time_point start = steady::now();
                if (i % 2 == 0) {
                    std::int32_t value = 0;
                    ZEVA_GetInfoInt(session, ZEVA_INFO_HAS_DISPLAY, &value);  // asks the pad
                } else {
                    (void)test::device_list();
                }
                const auto took = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start)
                        .count());
                long seen = slowest_ms;
                while (took > seen && !slowest_ms.compare_exchange_weak(seen, took)) {
                }
                ++calls;
            }
        });
    }
    EXPECT_TRUE(test::eventually([&] { return calls > 20; }));

    // Well within the reader's own 10 s limit: the close ended its read.
    client.set_connect_state(4);
    client.raise_event(disconnected);
    EXPECT_TRUE(test::eventually([&] { return client.open_channels() == 0; }, 3000ms));
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(test::eventually([&] { return !device_open(session); }));

    client.set_connect_state(0);
    client.raise_event(connected);
    EXPECT_TRUE(test::eventually([] { return enabled(); }));
    const int before = calls;
    EXPECT_TRUE(test::eventually([&] { return calls > before + 8; }));
    stop = true;
    for (std::thread &host : hosts) {
        host.join();
    }
    EXPECT_LE(slowest_ms.load(), 5500);
    EXPECT_EQ(client.calls_after_close(), 0U);
    // The reader made at most one read after the close began: the one it waited in, or the one it
    // was entering as the close was made.
    EXPECT_LE(client.reads_ended_by_close() + client.reads_after_close(), 1U);
    EXPECT_EQ(client.open_channels(), 1U);
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
}

}  // namespace
