/*
 * Turns two readings of this process's counters into one flat record of text figures. One function
 * captures an end of the window, a census labels threads by when they were first seen, and
 * window_figures subtracts the ends, takes out the excluded threads and splits the rest by label.
 * Name a group after its threads start and before the next group's do, since all threads new since
 * the previous call share one label.
 */
#include "load/measure.h"

namespace load {

window_point take_point(std::uint64_t delivered, std::uint64_t offered) {
    window_point p;
    p.at_ns = monotonic_ns();
    p.process = process_counters();
    // Read next to the process's counters and before the walk over all threads, so that the walk's
    // own cost falls after both.
    p.taker_counters = own_thread_counters();
    p.taker = current_thread_id();
    p.threads = all_thread_counters();
    p.delivered = delivered;
    p.offered = offered;
    return p;
}

thread_census::thread_census() {
    for (const pid_t tid : thread_ids()) {
        seen_.insert(tid);
        groups_[tid] = "bench";
    }
}

void thread_census::name_new(const std::string &group) {
    for (const pid_t tid : thread_ids()) {
        if (seen_.insert(tid).second) {
            groups_[tid] = group;
        }
    }
}

std::string thread_census::group_of(pid_t tid) const {
    const auto found = groups_.find(tid);
    return found != groups_.end() ? found->second : "later";
}

record window_figures(const window_point &a, const window_point &b, const thread_census &census,
                      const std::set<pid_t> &excluded) {
    auto delta_of = [&](pid_t tid) {
        if (tid == a.taker && tid == b.taker) {
            // Read in the same instant as the process's counters: nothing of the taker's own
            // reading of /proc falls on the module's side.
            return b.taker_counters - a.taker_counters;
        }
        const auto end = b.threads.find(tid);
        // A thread gone by b gives zero here, so its time stays in the remainder computed below.
        if (end == b.threads.end()) {
            return counters{};
        }
        const auto start = a.threads.find(tid);
        return start != a.threads.end() ? end->second - start->second : end->second;
    };
    counters module = b.process - a.process;
    for (const pid_t tid : excluded) {
        module = module - delta_of(tid);
    }
    std::map<std::string, counters> groups;
    std::map<std::string, int> members;
    counters grouped;
    for (const auto &[tid, unused] : b.threads) {
        if (excluded.count(tid) != 0) {
            continue;
        }
        const counters d = delta_of(tid);
        const std::string group = census.group_of(tid);
        groups[group] += d;
        ++members[group];
        grouped += d;
    }
    const counters ended = module - grouped;
    // What the live threads do not account for: threads that ended in the window, and the
    // small difference between reading the process's clock and each thread's.
    if (ended.switches > 0 || ended.cpu_ns * 100 > module.cpu_ns) {
        // With no switches left over, it takes more than 1% of the module's CPU to get here: of
        // 500 ms, 6 ms makes the group and 5 ms does not.
        groups["ended"] += ended;
    }

    record r;
    r["window_ns"] = std::to_string(b.at_ns - a.at_ns);
    r["cpu_ns"] = std::to_string(module.cpu_ns);
    r["switches"] = std::to_string(module.switches);
    r["involuntary"] = std::to_string(module.involuntary);
    r["delivered"] = std::to_string(b.delivered - a.delivered);
    r["offered"] = std::to_string(b.offered - a.offered);
    // Signed, so 10 offered and 12 delivered gives -2 rather than a huge unsigned number.
    r["backlog_start"] =
        std::to_string(static_cast<long long>(a.offered) - static_cast<long long>(a.delivered));
    r["backlog_end"] =
        std::to_string(static_cast<long long>(b.offered) - static_cast<long long>(b.delivered));
    for (const auto &[group, c] : groups) {
        r["group." + group + ".cpu_ns"] = std::to_string(c.cpu_ns);
        r["group." + group + ".switches"] = std::to_string(c.switches);
        // The leftover group was never counted in members, so indexing gives it 0 threads.
        r["group." + group + ".threads"] = std::to_string(members[group]);
    }
    return r;
}

}  // namespace load
