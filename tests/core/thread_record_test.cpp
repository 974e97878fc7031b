// The per-thread record of the platform (platform/thread_record.h): each thread sees only its own,
// and a record with a release function is given back on its thread as that thread ends.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"
#include "platform/thread_record.h"

namespace {

struct counted_record : platform::thread_record {
    std::atomic<int> releases{0};
    std::atomic<platform::thread_id> released_on{0};
    std::atomic<bool> current_at_release{true};
};

void count_release(platform::thread_record *record) noexcept {
    auto *counted = static_cast<counted_record *>(record);
    counted->current_at_release = platform::current_thread_record() != nullptr;
    counted->released_on = platform::current_thread_id();
    ++counted->releases;
}

TEST(ThreadRecord, IsTheSettingThreadsAloneAndReleasedOnItAsItEnds) {
    counted_record record;
    record.release = count_release;
    platform::thread_id setter = 0;
    std::thread other([&] {
        setter = platform::current_thread_id();
        EXPECT_EQ(platform::current_thread_record(), nullptr);
        ASSERT_TRUE(platform::set_current_thread_record(&record));
        EXPECT_EQ(platform::current_thread_record(), &record);
    });
    other.join();
    EXPECT_EQ(platform::current_thread_record(), nullptr);  // this thread's is its own
    EXPECT_EQ(record.releases, 1);
    EXPECT_EQ(record.released_on, setter);
    EXPECT_FALSE(record.current_at_release);  // a release that fails again finds no stale record
}

TEST(ThreadRecord, ReplacedOrClearedRecordIsNotReleased) {
    counted_record first;
    first.release = count_release;
    counted_record second;
    second.release = count_release;
    std::thread other([&] {
        ASSERT_TRUE(platform::set_current_thread_record(&first));
        ASSERT_TRUE(platform::set_current_thread_record(&second));
        EXPECT_EQ(platform::current_thread_record(), &second);
    });
    other.join();
    EXPECT_EQ(first.releases, 0);
    EXPECT_EQ(second.releases, 1);

    counted_record cleared;
    cleared.release = count_release;
    std::thread clearing([&] {
        ASSERT_TRUE(platform::set_current_thread_record(&cleared));
        ASSERT_TRUE(platform::set_current_thread_record(nullptr));
        EXPECT_EQ(platform::current_thread_record(), nullptr);
    });
    clearing.join();
    EXPECT_EQ(cleared.releases, 0);
}

// A record without a release function is taken and never given back.
TEST(ThreadRecord, RecordWithoutReleaseIsKeptUntilTheThreadEnds) {
    platform::thread_record shared;
    std::thread one([&] {
        ASSERT_TRUE(platform::set_current_thread_record(&shared));
        EXPECT_EQ(platform::current_thread_record(), &shared);
    });
    one.join();
    std::thread two([&] { EXPECT_EQ(platform::current_thread_record(), nullptr); });
    two.join();
}

}  // namespace
