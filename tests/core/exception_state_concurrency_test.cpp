// The C++ run-time's per-thread exception state, which the Windows build keeps in the module's
// own block of thread-local storage beside the thread's record: exceptions caught, rethrown and in
// flight on several threads at once stay each with its thread, and leave each record alone.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_record.h"
#include "support/wait.h"

namespace {

// While it is destroyed by an unwinding, how many exceptions its thread has in flight.
struct uncaught_count {
    int &seen;
    ~uncaught_count() { seen = std::uncaught_exceptions(); }
};

std::string caught_text() {
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception &e) {
        return e.what();
    }
}

TEST(ExceptionState, EachThreadKeepsItsOwnCaughtAndInFlightExceptions) {
    constexpr std::size_t threads = 4;
    test::barrier all_inside(static_cast<int>(threads));
    std::vector<std::string> texts(threads);
    std::vector<int> in_flight(threads, -1);
    std::vector<platform::thread_record> records(threads);
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            ASSERT_TRUE(platform::set_current_thread_record(&records[i]));
            try {
                uncaught_count count{in_flight[i]};
                throw std::runtime_error("thread " + std::to_string(i));
            } catch (const std::exception &) {
                // Every thread inside its handler at once, each with its exception the current.
                EXPECT_TRUE(all_inside.arrive_and_wait());
                texts[i] = caught_text();
                EXPECT_EQ(platform::current_thread_record(), &records[i]);
                EXPECT_TRUE(all_inside.arrive_and_wait());
                try {
                    throw;
                } catch (const std::runtime_error &again) {
                    EXPECT_EQ(std::string(again.what()), texts[i]);
                }
            }
            EXPECT_EQ(std::current_exception(), nullptr);
            EXPECT_EQ(platform::current_thread_record(), &records[i]);
            platform::set_current_thread_record(nullptr);
        });
    }
    for (std::thread &thread : running) {
        thread.join();
    }
    for (std::size_t i = 0; i < threads; ++i) {
        EXPECT_EQ(texts[i], "thread " + std::to_string(i));
        EXPECT_EQ(in_flight[i], 1);
    }
}

}  // namespace
