// The calling thread's error text when the allocation of its record fails: a spare record takes
// the text, and with every spare taken the thread reads "Out of memory.\n"; spares come back as
// their threads end, and a thread that had none gets a record of its own at a later failure.

#include <gtest/gtest.h>

#include <barrier>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "allocation_hook.h"
#include "device/last_error.h"

namespace {

// Sets the thread's first error with the allocation of its record failing.
void fail_without_memory(const std::string &text) {
    test::allocation::fail_nth(1);
    kelvane_set_last_error("%s", text.c_str());
    test::allocation::disarm();
    ASSERT_TRUE(test::allocation::failed()) << "the record was not allocated";
}

TEST(LastErrorWithoutMemory, SparesKeepTextsUntilTakenThenTheThreadReadsOutOfMemory) {
    // More threads at once than there are spares.
    constexpr std::size_t threads = 32;
    std::barrier all_set(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::string> read(threads);
    std::vector<std::string> read_later(threads);
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            fail_without_memory("failure " + std::to_string(i) + "\n");
            all_set.arrive_and_wait();  // every spare taken that will be
            read[i] = last_error_text();
            // Memory is back: a later failure gets the thread a record of its own.
            kelvane_set_last_error("later failure %zu\n", i);
            read_later[i] = last_error_text();
        });
    }
    for (std::thread &thread : running) {
        thread.join();
    }
    std::size_t own = 0;
    for (std::size_t i = 0; i < threads; ++i) {
        const std::string mine = "failure " + std::to_string(i) + "\n";
        EXPECT_TRUE(read[i] == mine || read[i] == "Out of memory.\n") << read[i];
        if (read[i] == mine) {
            ++own;
        }
        EXPECT_EQ(read_later[i], "later failure " + std::to_string(i) + "\n");
    }
    EXPECT_GT(own, 0U);       // there are spares
    EXPECT_LT(own, threads);  // and they run out

    // Each spare came back as its thread ended.
    std::vector<std::string> after(own);
    std::barrier all_set_again(static_cast<std::ptrdiff_t>(own));
    running.clear();
    for (std::size_t i = 0; i < own; ++i) {
        running.emplace_back([&, i] {
            fail_without_memory("again " + std::to_string(i) + "\n");
            all_set_again.arrive_and_wait();
            after[i] = last_error_text();
        });
    }
    for (std::thread &thread : running) {
        thread.join();
    }
    for (std::size_t i = 0; i < own; ++i) {
        EXPECT_EQ(after[i], "again " + std::to_string(i) + "\n");
    }
}

}  // namespace
