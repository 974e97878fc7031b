#pragma once

// What the kernel counts for this process and each of its threads: CPU time and context switches
// (voluntary and involuntary; their sum is what the load benchmark calls wake-ups), and what a
// thread is blocked in right now. Linux only: read from getrusage, the CPU-time clocks and
// /proc/self/task.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace load {

struct counters {
    std::uint64_t cpu_ns = 0;
    std::uint64_t switches = 0;     // voluntary + involuntary
    std::uint64_t involuntary = 0;  // of which the thread was preempted

    counters &operator+=(const counters &other) {
        cpu_ns += other.cpu_ns;
        switches += other.switches;
        involuntary += other.involuntary;
        return *this;
    }
};

// Counters that only grow; a difference below zero (a reused thread id) counts as zero.
counters operator-(const counters &later, const counters &earlier);

// The whole process, threads that have ended included.
counters process_counters();

// The calling thread, from the same clocks as process_counters.
counters own_thread_counters();

// One thread of this process; none once it has gone.
std::optional<counters> thread_counters(pid_t tid);

// Every thread of this process now, with its counters.
std::map<pid_t, counters> all_thread_counters();

// CPU time of another process of this user, all its threads (in clock ticks, so 10 ms coarse);
// none when it has gone.
std::optional<std::uint64_t> other_process_cpu_ns(pid_t pid);

std::vector<pid_t> thread_ids();
pid_t current_thread_id();

// The thread's name (comm), empty when it has gone.
std::string thread_name(pid_t tid);

// What the thread waits in, in words: "poll(unix socket, eventfd; 250 ms)", "futex wait",
// "running"; empty when it cannot be told.
std::string blocked_in(pid_t tid);

// The CPUs this process may run on, as a list ("2-3" or "0,2,5").
std::string allowed_cpus();

}  // namespace load
