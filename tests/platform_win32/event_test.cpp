// Events and waits on Windows: event handles under WaitForMultipleObjectsEx, and looks at an
// event that never take it.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "win32_test.h"

namespace {

using platform::event_ptr;
using platform::wait_timed_out;

event_ptr make(bool manual_reset) {
    event_ptr e = platform::event_create(manual_reset);
    EXPECT_NE(e, nullptr) << GetLastError();
    return e;
}

// Whether a wait of no time finds the event set; it takes an auto-reset one.
bool taken(const event_ptr &e) {
    return platform::wait_any({e.get()}, 0) == 0;
}

TEST(Event, AnAutoResetEventLetsOneWaitThroughAndAManualResetOneStaysSetUntilReset) {
    for (const bool manual_reset : {false, true}) {
        SCOPED_TRACE(manual_reset ? "manual reset" : "auto reset");
        const event_ptr e = make(manual_reset);
        EXPECT_FALSE(taken(e));
        platform::event_set(e.get());
        EXPECT_TRUE(taken(e));
        EXPECT_EQ(taken(e), manual_reset);
        platform::event_set(e.get());
        platform::event_reset(e.get());
        EXPECT_FALSE(taken(e));
        EXPECT_FALSE(platform::event_is_set(e.get()));
    }
}

TEST(Event, TheLowestIndexWinsWhenSeveralAreSet) {
    const event_ptr a = make(false);
    const event_ptr b = make(false);
    const event_ptr c = make(true);
    platform::event_set(b.get());
    platform::event_set(c.get());
    EXPECT_EQ(platform::wait_any({a.get(), b.get(), c.get()}, 0), 1);
    // b was taken; c stays set and wins next.
    EXPECT_EQ(platform::wait_any({a.get(), b.get(), c.get()}, 0), 2);
    platform::event_set(a.get());
    EXPECT_EQ(platform::wait_any({a.get(), b.get(), c.get()}, 0), 0);
    EXPECT_TRUE(platform::event_is_set(c.get()));
}

// The system refuses a null handle in a wait; the module passes missing events as null.
TEST(Event, MissingEventsAreSkippedAndIndicesAreTheCallers) {
    const event_ptr a = make(false);
    const event_ptr b = make(false);
    platform::event_set(b.get());
    EXPECT_EQ(platform::wait_any({nullptr, a.get(), nullptr, b.get()}, 0), 3);
    platform::event_set(a.get());
    EXPECT_EQ(platform::wait_any({nullptr, a.get(), nullptr, b.get()}, 0), 1);
    // Setting, resetting and looking at a missing event do nothing.
    platform::event_set(nullptr);
    platform::event_reset(nullptr);
    EXPECT_FALSE(platform::event_is_set(nullptr));
    EXPECT_EQ(platform::wait_any({nullptr}, 0), wait_timed_out);
}

// The system refuses the same handle twice in one wait.
TEST(Event, TheSameEventTwiceAnswersItsFirstIndex) {
    const event_ptr a = make(false);
    const event_ptr b = make(false);
    platform::event_set(a.get());
    EXPECT_EQ(platform::wait_any({b.get(), a.get(), a.get()}, 0), 1);
    EXPECT_EQ(platform::wait_any({b.get(), a.get(), a.get()}, 0), wait_timed_out);
}

TEST(Event, AWaitEndsAfterItsLimitWhenNothingIsSet) {
    const event_ptr e = make(false);
    for (const std::vector<const platform::event *> &events :
         {std::vector<const platform::event *>{e.get()},
          std::vector<const platform::event *>{nullptr, nullptr}}) {
        SCOPED_TRACE(events.size());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::wait_any(events.data(), events.size(), 60), wait_timed_out);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The system's timer may round the limit to its tick (about 15 ms) either way.
        EXPECT_GE(waited, std::chrono::milliseconds(40));
        EXPECT_LT(waited, test::default_limit);
    }
}

TEST(Event, AWaitWakesWhenAnotherThreadSetsTheEvent) {
    const event_ptr idle = make(false);
    const event_ptr e = make(false);
    std::thread setter([&] { platform::event_set(e.get()); });
    EXPECT_EQ(platform::wait_any({idle.get(), e.get()}, win32_test::limit_ms), 1);
    setter.join();
}

TEST(Event, AtMost64EventsAreWaitedOn) {
    std::vector<event_ptr> owned;
    std::vector<const platform::event *> events;
    for (int i = 0; i < 65; ++i) {
        owned.push_back(make(false));
        events.push_back(owned.back().get());
    }
    platform::event_set(owned[63].get());
    EXPECT_EQ(platform::wait_any(events.data(), 64, 0), 63);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(platform::wait_any(events.data(), 65, 0), platform::wait_failed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Event, ALookDoesNotTakeAnAutoResetEvent) {
    const event_ptr e = make(false);
    EXPECT_FALSE(platform::event_is_set(e.get()));
    platform::event_set(e.get());
    EXPECT_TRUE(platform::event_is_set(e.get()));
    EXPECT_TRUE(platform::event_is_set(e.get()));
    EXPECT_TRUE(taken(e));
    EXPECT_FALSE(platform::event_is_set(e.get()));
}

// A look that took the event and set it again would let the other threads find it clear
// meanwhile.
TEST(Event, LooksFromSeveralThreadsAtOnceAllFindASetAutoResetEventSet) {
    const event_ptr e = make(false);
    platform::event_set(e.get());
    std::atomic<int> found_clear{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 4; ++t) {
        lookers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!platform::event_is_set(e.get())) {
                    ++found_clear;
                }
            }
        });
    }
    for (std::thread &looker : lookers) {
        looker.join();
    }
    EXPECT_EQ(found_clear.load(), 0);
    EXPECT_TRUE(taken(e));
}

TEST(Event, DestroyingAnEventClosesItsHandle) {
    const event_ptr warm = make(false);  // the first event may set up more of the system
    const int before = win32_test::open_handle_count();
    ASSERT_GT(before, 0);
    {
        std::vector<event_ptr> events;
        for (int i = 0; i < 20; ++i) {
            events.push_back(make(i % 2 == 0));
        }
        EXPECT_EQ(win32_test::open_handle_count(), before + 20);
    }
    EXPECT_TRUE(win32_test::handles_back_to(before));
}

}  // namespace
