// Threads that nobody joins, and the clock's sleep that an event cuts short, on Windows.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"
#include "platform/win32/native.h"
#include "win32_test.h"

namespace {

// The thread owns the body: what the body holds is released on that thread once it has run.
TEST(DetachedThread, RunsItsBodyOnAThreadOfItsOwnAndThenDestroysIt) {
    struct on_destruction {
        explicit on_destruction(platform::event *e) : e_(e) {}
        ~on_destruction() { platform::event_set(e_); }
        on_destruction(const on_destruction &) = delete;
        on_destruction &operator=(const on_destruction &) = delete;
        platform::event *e_;
    };
    const platform::event_ptr destroyed = platform::event_create(true);
    auto guard = std::make_shared<on_destruction>(destroyed.get());
    const std::weak_ptr<on_destruction> watch = guard;
    std::atomic<DWORD> body_thread{0};
    ASSERT_TRUE(platform::start_detached_thread(
        [guard = std::move(guard), &body_thread] { body_thread = GetCurrentThreadId(); }));
    ASSERT_EQ(platform::wait_any({destroyed.get()}, win32_test::limit_ms), 0);
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(body_thread.load(), 0U);
    EXPECT_NE(body_thread.load(), GetCurrentThreadId());
}

TEST(Clock, ASleepLastsItsTimeUnlessItsWakeEventIsSet) {
    platform::clock_source &clock = platform::win32_backend::system_clock();
    const auto lasts = [&](const platform::event *wake) {
        const auto start = std::chrono::steady_clock::now();
        const bool woken = clock.sleep_ms(50, wake);
        // The system's timer may round the time to its tick (about 15 ms) either way.
        return !woken && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(35);
    };
    EXPECT_TRUE(lasts(nullptr));
    const platform::event_ptr wake = platform::event_create(false);
    EXPECT_TRUE(lasts(wake.get()));
    platform::event_set(wake.get());
    EXPECT_TRUE(clock.sleep_ms(static_cast<unsigned>(win32_test::limit_ms), wake.get()));
    // The sleep took the wake: the next one lasts its time.
    EXPECT_TRUE(lasts(wake.get()));

    std::thread waker([&] { platform::event_set(wake.get()); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(clock.sleep_ms(static_cast<unsigned>(win32_test::limit_ms), wake.get()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::default_limit);
    waker.join();
}

}  // namespace
