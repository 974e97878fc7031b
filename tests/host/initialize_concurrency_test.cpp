// Two first calls of ZEVA_Initialize at once start the transports once.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "platform/backends.h"
#include "sim/hid_backend.h"
#include "zeva.h"

namespace {

// Counts how often the local transport starts its notices.
class counting_notices final : public platform::device_notices::backend {
  public:
    void start(platform::device_notices::handler) override { ++starts; }
    void stop() override {}
    std::atomic<int> starts{0};
};

counting_notices notices;
sim::hid_backend hid;

TEST(Initialize, ConcurrentFirstCallsStartEachTransportOnce) {
    platform::install_backends({.hid = &hid, .device_notices = &notices});
    hid.add(sim::pad_interface("/dev/hidraw0", std::make_shared<sim::pad>()));
    constexpr int callers = 8;
    std::barrier ready(callers);
    std::vector<std::thread> threads;
    std::atomic<int> successes{0};
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            ready.arrive_and_wait();
            if (ZEVA_Initialize() == ZEVA_OK) {
                ++successes;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(successes, callers);
    EXPECT_EQ(notices.starts, 1);
    EXPECT_EQ(ZEVA_Initialize(), ZEVA_OK);
    EXPECT_EQ(notices.starts, 1);

    // Every caller saw the transports started: the pad is listed.
    char **block = nullptr;
    std::int32_t count = 0;
    ASSERT_EQ(ZEVA_GetDeviceList(&block, &count), ZEVA_OK);
    EXPECT_EQ(count, 1);
    ZEVA_FreeDeviceList(block);
}

}  // namespace
