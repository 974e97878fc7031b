#pragma once

// What the tests of the Windows backends share: time limits for calls that could hang, and the
// counts of the process's open handles and threads, to see that nothing is left behind.

#include "platform/win32/win32.h"

#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hid.h"
#include "platform/win32/native.h"
#include "support/wait.h"

namespace win32_test {

// test::default_limit for the calls that take milliseconds.
inline constexpr int limit_ms = static_cast<int>(test::default_limit.count());

// The result of what runs on another thread, which must come within the limit. A call that has
// not ended may still use what the test holds, so the test program cannot go on: it ends there.
template <typename T>
T within_limit(std::future<T> &pending, const char *what) {
    if (pending.wait_for(test::default_limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << test::default_limit.count() << " ms";
        std::abort();
    }
    return pending.get();
}

// Runs f on a thread of its own and answers its result, within the limit.
template <typename F>
auto run_within_limit(const char *what, F &&f) {
    auto pending = std::async(std::launch::async, std::forward<F>(f));
    return within_limit(pending, what);
}

// GetProcessHandleCount answers 0 under Wine, and the system's handle table must not be asked
// there: Wine 8's server reads the table of a process that is ending from freed memory and
// crashes, taking every program of the prefix with it. So the process's own handle values are
// tried one by one; they stay small, as the system hands out the lowest free one.
inline int open_handle_count() {
    DWORD counted = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &counted) != FALSE && counted > 0) {
        return static_cast<int>(counted);
    }
    int open = 0;
    for (std::uintptr_t value = 4; value < 4 * 4096; value += 4) {
        DWORD flags = 0;
        open += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE ? 1 : 0;
    }
    return open;
}

// Whether the process is back to at most the handles it held (give or take slack), within the
// limit. A thread that has just been joined holds its handle for a moment, and Wine's own threads
// open one of their own now and then (a pool's further worker, say), so the count is waited for,
// and a loop of many calls may be allowed a handle or two: a leak would show once per call.
inline bool handles_back_to(int before, int slack = 0) {
    return test::eventually([=] { return open_handle_count() <= before + slack; });
}

// What one read of the HID backend came to, with the last error code after it.
struct read_outcome {
    platform::hid::read_result result;
    std::size_t count;
    DWORD error;
};

// One read of the HID backend on a thread of its own, into the buffer.
inline std::future<read_outcome> read_on_thread(platform::hid::device_handle &handle,
                                                std::vector<std::uint8_t> &buffer,
                                                platform::event *close_event) {
    return std::async(std::launch::async, [&handle, &buffer, close_event] {
        std::size_t count = 99;
        const platform::hid::read_result result = platform::win32_backend::hid_library().read(
            handle, buffer.data(), buffer.size(), count, close_event);
        return read_outcome{result, count, GetLastError()};
    });
}

// Whether the read still waits after a while. Nothing tells when it has begun to wait; the while
// makes it likely that what the test does next finds it waiting.
inline bool still_waiting(const std::future<read_outcome> &read,
                          std::chrono::milliseconds a_while = std::chrono::milliseconds(50)) {
    return read.wait_for(a_while) == std::future_status::timeout;
}

inline int thread_count() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int threads = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
         more = Thread32Next(snapshot, &entry)) {
        threads += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return threads;
}

}  // namespace win32_test
