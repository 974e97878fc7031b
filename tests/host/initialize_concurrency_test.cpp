// Two first calls of ZEVA_Initialize at once start the transports once, and neither returns
// before they are started.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/backends.h"
#include "platform/system_error.h"
#include "sim/hid_backend.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

// Each transport's start, counted by what it first asks of its backend: the local transport starts
// its device notices, the RDP transport opens its channel, the Citrix transport loads its library.
// The remote ones find nothing, so that no monitor or dispatcher starts.
class counting_notices final : public platform::device_notices::backend {
  public:
    void start(platform::device_notices::handler) override { ++starts; }
    void stop() override {}
    std::atomic<int> starts{0};
};

class counting_rdp final : public platform::channel::rdp_backend {
  public:
    std::unique_ptr<platform::channel::rdp_channel> open(const char *) override {
        ++starts;
        platform::set_last_error(platform::failure::not_connected);
        return nullptr;
    }
    std::optional<std::uint32_t> connection_state() override { return std::nullopt; }
    bool has_state_query() const override { return true; }
    bool session_can_appear() const override { return false; }
    std::atomic<int> starts{0};
};

class counting_citrix final : public platform::channel::citrix_backend {
  public:
    const char *library_file() const override { return "wfapi.dll"; }
    load_result load() override {
        ++starts;
        return load_result::no_library;
    }
    std::unique_ptr<platform::channel::library_memory> query_session_info() override {
        return nullptr;
    }
    std::unique_ptr<platform::channel::stream> open(const char *) override { return nullptr; }
    std::optional<std::uint32_t> wait_session_event() override { return std::nullopt; }
    bool own_session_active() override { return false; }
    std::atomic<int> starts{0};
};

counting_notices notices;
counting_rdp rdp;
counting_citrix citrix;
sim::hid_backend hid;

// The starts of the local, the RDP and the Citrix transport so far.
std::vector<int> starts() {
    return {notices.starts.load(), rdp.starts.load(), citrix.starts.load()};
}

TEST(Initialize, ConcurrentFirstCallsStartEachTransportOnceBeforeAnyReturns) {
    platform::install_backends(
        {.hid = &hid, .device_notices = &notices, .rdp_channel = &rdp, .citrix_channel = &citrix});
    hid.add(sim::pad_interface("/dev/hidraw0", std::make_shared<sim::pad>()));
    constexpr int callers = 8;
    test::barrier ready(callers);
    std::vector<std::vector<int>> seen(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_TRUE(ready.arrive_and_wait());
            ZEVA_Initialize();
            seen[static_cast<std::size_t>(i)] = starts();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const std::vector<int> once = {1, 1, 1};
    for (int i = 0; i < callers; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], once) << "caller " << i;
    }
    ZEVA_Initialize();
    EXPECT_EQ(starts(), once);

    // Every caller saw the transports started: the pad is listed.
    char **block = nullptr;
    std::int32_t count = 0;
    ASSERT_EQ(ZEVA_GetDeviceList(&block, &count), ZEVA_OK);
    EXPECT_EQ(count, 1);
    ZEVA_FreeDeviceList(block);
}

}  // namespace
