// A host that stays up across a remote client's leaving and return, for tools/xrdp-scenario.sh:
// it loads the module once and runs the commands it reads, a line each, answering each with one
// line that starts with "ok" or "failed".
//
//   scenario_host MODULE_FILE
//
//   open PATH             a session on the pad, opened, pen events counted
//   ended PATH LIMIT_MS   waits until the pad is no longer listed and a call on the open session
//                         answers at once (the module has ended it), at most LIMIT_MS
//   listed PATH LIMIT_MS  waits until the pad is listed
//   pens PATH N LIMIT_MS  a new session on the pad, opened, until N pen events came
//   signing - LIMIT_MS    waits until the session of the last open has delivered a pen event
//   stale PATH LIMIT_MS   waits until the thread that delivered that session's pen events has
//                         ended (the module has ended the session) and a call on it answers at
//                         once; says whether the pad was seen missing from the list meanwhile
//   wakeups - SECONDS     the context switches of this process's threads over that long
//   quit

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "zeva.h"

namespace {

using clock_type = std::chrono::steady_clock;

zeva::module_api api{};

// Pen events of every session, counted for `pens`, and the thread that delivered the latest
// pen event of each session (by the user value it was given: its number).
std::mutex lock;
std::condition_variable pen_came;
long pens = 0;
std::vector<pid_t> pen_threads;  // guarded by lock

void ZEVA_CALL count_pen(std::uintptr_t user, std::uint32_t, std::int32_t, std::int32_t,
                         std::int32_t, std::int32_t) {
    {
        const std::lock_guard guard(lock);
        ++pens;
        if (user < pen_threads.size()) {
            pen_threads[user] = static_cast<pid_t>(syscall(SYS_gettid));
        }
    }
    pen_came.notify_all();
}

bool thread_alive(pid_t thread) {
    return access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0;
}

bool listed(const std::string &path) {
    char **block = nullptr;
    std::int32_t count = 0;
    if (api.get_device_list(&block, &count) != ZEVA_OK) {
        return false;
    }
    bool found = false;
    for (std::int32_t i = 0; i < count; ++i) {
        found = found || path == block[2 * i + 1];
    }
    api.free_device_list(block);
    return found;
}

zeva_session *open_session(const std::string &path) {
    zeva_session *session = nullptr;
    if (api.create_session(path.c_str(), &session) != ZEVA_OK) {
        return nullptr;
    }
    std::uintptr_t number = 0;
    {
        const std::lock_guard guard(lock);
        number = pen_threads.size();
        pen_threads.push_back(0);
    }
    api.set_callback(session, count_pen, nullptr, nullptr, number);
    api.open(session);
    return session;
}

// Polls condition every 50 ms until it holds or the limit passes.
template <typename F>
bool within(long limit_ms, F condition) {
    const auto end = clock_type::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (clock_type::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

long ms_since(clock_type::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// The voluntary and involuntary context switches of every thread of this process so far.
long context_switches() {
    long total = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                status >> value;
                total += value;
            }
        }
    }
    closedir(tasks);
    return total;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: scenario_host MODULE_FILE\n");
        return 2;
    }
    if (std::string error; !zeva::load_module_api(argv[1], api, error)) {
        std::fprintf(stderr, "scenario_host: cannot use %s\n", argv[1]);
        return 1;
    }
    api.initialize();
    std::vector<zeva_session *> sessions;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string path;
        long limit_ms = 0;
        words >> command >> path;
        const auto start = clock_type::now();
        if (command == "quit") {
            break;
        }
        if (command == "open") {
            zeva_session *session = open_session(path);
            if (session != nullptr) {
                sessions.push_back(session);
            }
            std::printf(session != nullptr ? "ok opened\n" : "failed: no session\n");
        } else if (command == "ended" && words >> limit_ms && !sessions.empty()) {
            // A call that must ask the pad: at once once the module has closed it, up to the
            // request limit while it still goes to a client that is not there.
            long call_ms = 0;
            const bool ended = within(limit_ms, [&] {
                if (listed(path)) {
                    return false;
                }
                const auto call = clock_type::now();
                std::int32_t value = 0;
                api.get_info_int(sessions.back(), ZEVA_INFO_HAS_DISPLAY, &value);
                call_ms = ms_since(call);
                return call_ms < 500;
            });
            if (ended) {
                std::printf("ok ended after %ld ms, a call answered in %ld ms\n", ms_since(start),
                            call_ms);
            } else {
                std::printf("failed: not ended within %ld ms\n", limit_ms);
            }
        } else if (command == "listed" && words >> limit_ms) {
            std::printf(within(limit_ms, [&] { return listed(path); })
                            ? "ok listed after %ld ms\n"
                            : "failed: not listed within %ld ms\n",
                        ms_since(start));
        } else if (long wanted = 0; command == "pens" && words >> wanted >> limit_ms) {
            long before = 0;
            {
                const std::lock_guard guard(lock);
                before = pens;
            }
            zeva_session *session = open_session(path);
            bool came = false;
            if (session != nullptr) {
                std::unique_lock guard(lock);
                came = pen_came.wait_for(guard, std::chrono::milliseconds(limit_ms),
                                         [&] { return pens - before >= wanted; });
                guard.unlock();
                api.close(session);
                api.free_session(session);
            }
            std::printf(came ? "ok %ld pen events after %ld ms\n"
                             : "failed: fewer than %ld pen events in %ld ms\n",
                        wanted, ms_since(start));
        } else if (command == "signing" && words >> limit_ms && !sessions.empty()) {
            bool came = false;
            {
                std::unique_lock guard(lock);
                came = pen_came.wait_for(guard, std::chrono::milliseconds(limit_ms),
                                         [] { return pen_threads.back() != 0; });
            }
            std::printf(came ? "ok signing after %ld ms\n" : "failed: no pen event in %ld ms\n",
                        ms_since(start));
        } else if (command == "stale" && words >> limit_ms && !sessions.empty()) {
            pid_t reader = 0;
            {
                const std::lock_guard guard(lock);
                reader = pen_threads.back();
            }
            bool unlisted = false;
            const bool ended = reader != 0 && within(limit_ms, [&] {
                                   unlisted = unlisted || !listed(path);
                                   return !thread_alive(reader);
                               });
            const auto call = clock_type::now();
            std::int32_t value = 0;
            api.get_info_int(sessions.back(), ZEVA_INFO_HAS_DISPLAY, &value);
            const long call_ms = ms_since(call);
            if (!ended) {
                std::printf("failed: the session's reader still runs after %ld ms\n", limit_ms);
            } else if (call_ms >= 500) {
                std::printf("failed: a call on the ended session took %ld ms\n", call_ms);
            } else {
                std::printf("ok stale session ended after %ld ms, a call answered in %ld ms, %s\n",
                            ms_since(start), call_ms,
                            unlisted ? "the pad left the list meanwhile"
                                     : "the pad was listed at every look");
            }
        } else if (long seconds = 0; command == "wakeups" && words >> seconds && seconds > 0) {
            const long before = context_switches();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const long woke = context_switches() - before;
            std::printf("ok %ld wake-ups in %ld s, %.1f a second\n", woke, seconds,
                        static_cast<double>(woke) / static_cast<double>(seconds));
        } else {
            std::printf("failed: cannot do \"%s\"\n", line.c_str());
        }
        std::fflush(stdout);
    }
    for (zeva_session *session : sessions) {
        api.close(session);
        api.free_session(session);
    }
    return 0;
}
