#pragma once

// A measurement window: the counters of the process and of each thread at its two ends, and
// what they come to for the module's threads alone (the process less the benchmark's own
// threads), in total and per group of threads (told apart by when they appeared).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "load/proc_stats.h"
#include "load/processes.h"

namespace load {

struct window_point {
    std::uint64_t at_ns = 0;
    counters process;
    pid_t taker = 0;  // the thread that took the point, and its counters read beside the process's
    counters taker_counters;
    std::map<pid_t, counters> threads;
    std::uint64_t delivered = 0;
    std::uint64_t offered = 0;
};

window_point take_point(std::uint64_t delivered, std::uint64_t offered);

// Names the threads that appeared since the last call (or since the start) as a group.
class thread_census {
  public:
    thread_census();
    void name_new(const std::string &group);
    const std::map<pid_t, std::string> &groups() const { return groups_; }
    std::string group_of(pid_t tid) const;

  private:
    std::set<pid_t> seen_;
    std::map<pid_t, std::string> groups_;
};

// Figures of the window between a and b: module CPU and switches (the process's less the
// excluded threads'), reports delivered and offered, backlog at both ends, per-group figures as
// "group.NAME.cpu_ns", "group.NAME.switches", "group.NAME.threads" ("ended" holds threads that
// were gone by b).
record window_figures(const window_point &a, const window_point &b, const thread_census &census,
                      const std::set<pid_t> &excluded);

}  // namespace load
