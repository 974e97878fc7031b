// A session monitor whose thread the system refuses at the module's start: the next device
// listing starts it, and the host's error callback hears why while it cannot. A program of its
// own, since its pthread_create can refuse every new thread.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "doubles/host_driver.h"
#include "doubles/remote_doubles.h"
#include "doubles/sim_rdp_backend.h"
#include "platform/backends.h"
#include "platform/device_notices.h"
#include "remote/rdp_transport.h"
#include "sim/hid_backend.h"
#include "zeva.h"

namespace {

std::atomic<bool> refusing{false};

using start_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

}  // namespace

// A sanitizer's own wrapper of pthread_create, where one is linked in: threads must still be
// started through it.
extern "C" int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                            void *) __attribute__((weak));

// Every thread of the process is started here: as the system does when it has no room for
// another thread, the start fails with EAGAIN while refusing is set.
extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t *thread,
                                                             const pthread_attr_t *attributes,
                                                             void *(*start)(void *),
                                                             void *argument) {
    if (refusing) {
        return EAGAIN;
    }
    static const start_fn next =
        __interceptor_pthread_create != nullptr
            ? &__interceptor_pthread_create
            : reinterpret_cast<start_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attributes, start, argument);
}

namespace {

// Notices that need no thread of their own, so that the module's start makes only the monitor's.
class quiet_notices final : public platform::device_notices::backend {
  public:
    void start(platform::device_notices::handler) override {}
    void stop() override {}
};

TEST(SessionMonitorStart, AMonitorThatCouldNotStartIsStartedAtTheNextListingAndTheHostHearsWhy) {
    // Installed backends stay in use by the module's threads until the process ends.
    static sim::hid_backend hid;
    static quiet_notices notices;
    static test::sim_rdp_backend &channel = *new test::sim_rdp_backend;
    static test::stepping_clock &clock = *new test::stepping_clock;
    channel.refuses_open = true;  // no client yet: only the monitor could ever bring one
    platform::install_backends(
        {.hid = &hid, .device_notices = &notices, .rdp_channel = &channel, .clock = &clock});
    hid.add(sim::pad_interface("/dev/hidraw0", std::make_shared<sim::pad>()));
    test::host_record record;
    int any = 0;
    auto errors_told = [&] {
        const std::lock_guard guard(record.lock);
        return record.errors;
    };

    refusing = true;
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
    ASSERT_FALSE(rdp_transport().monitor_started());
    ASSERT_EQ(ZEVA_SetCallback(reinterpret_cast<zeva_session *>(&any), test::record_pen,
                               test::record_button, test::record_error,
                               reinterpret_cast<std::uintptr_t>(&record)),
              ZEVA_OK);
    EXPECT_EQ(test::device_list().size(), 1U) << "the local pads are listed all the same";
    EXPECT_EQ(errors_told(), std::vector<std::string>{
                                 "The MSRDP transport's session monitor could not be started.\n"});
    EXPECT_FALSE(rdp_transport().monitor_started());

    refusing = false;
    EXPECT_EQ(test::device_list().size(), 1U);
    EXPECT_TRUE(rdp_transport().monitor_started());
    EXPECT_EQ(errors_told().size(), 1U) << "nothing more to tell once it runs";
    ASSERT_TRUE(clock.step());  // its first look tries the connect again
    EXPECT_EQ(channel.open_attempts, 2);
    test::device_list();
    EXPECT_EQ(errors_told().size(), 1U);
}

}  // namespace
