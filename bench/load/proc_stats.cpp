/*
 * Reads CPU time and context switches of the process and its threads, and puts into words what a
 * thread is blocked in, using Linux's clocks, getrusage and /proc. Listing the threads and reading
 * each one are separate steps, and a thread can end in between, so a failed read comes back as an
 * empty value or a plainer description. To describe a blocked call, its raw arguments are decoded
 * and the descriptor tables and time limits they point to are copied from this process's memory.
 */
#include "load/proc_stats.h"

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace load {
namespace {

// Gives an empty string when the file can't be opened, which callers take to mean that the thread
// or process is gone. It reads to the end of the stream because files in /proc report a size of
// zero.
std::string read_small_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string task_file(pid_t tid, const char *name) {
    return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

// The number after the first match of label, or 0 when the label is absent; strtoull skips the
// blanks between them.
std::uint64_t field_after(const std::string &text, const char *label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtoull(text.c_str() + at + std::strlen(label), nullptr, 10);
}

// Socket inodes of one table under /proc/self/net; column is the inode's, counted from 0, or -1
// for the last.
std::set<std::string> socket_inodes(const char *table, int column) {
    std::set<std::string> inodes;
    std::istringstream lines(read_small_file(std::string("/proc/self/net/") + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        if (fields.empty()) {
            continue;
        }
        const std::size_t index = column < 0 ? fields.size() - 1 : static_cast<std::size_t>(column);
        if (index < fields.size()) {
            inodes.insert(fields[index]);
        }
    }
    return inodes;
}

// What a descriptor of this process is: "unix socket", "netlink socket", "eventfd", "pipe", a
// file's path.
std::string descriptor_kind(long long fd) {
    // readlink adds no terminator, so the length it returns bounds the string; a longer target is
    // cut at 255 bytes.
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return "fd " + std::to_string(fd);
    }
    const std::string what(target, static_cast<std::size_t>(n));
    if (what.rfind("socket:[", 0) == 0) {
        // For "socket:[4711]", 13 characters long, this takes 4 characters from position 8:
        // "4711".
        const std::string inode = what.substr(8, what.size() - 9);
        // A unix socket's line may end in a path, so its inode is counted from the front, while a
        // netlink line ends with the inode.
        if (socket_inodes("unix", 6).count(inode) != 0) {
            return "unix socket";
        }
        if (socket_inodes("netlink", -1).count(inode) != 0) {
            return "netlink socket";
        }
        return "socket";
    }
    if (what.rfind("anon_inode:[", 0) == 0) {
        return what.substr(12, what.size() - 13);
    }
    if (what.rfind("pipe:", 0) == 0) {
        return "pipe";
    }
    return what;
}

// Copies bytes of this process's memory at an address that another thread's blocked system
// call passed; false when it is not readable (the call returned and its frame went away).
bool read_own_memory(std::uint64_t address, void *into, std::size_t size) {
    iovec local{into, size};
    // An address the kernel reported for another thread's call.
    iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), size};
    // The kernel does the copy and reports a bad address as an error or a short count, where
    // following the pointer directly could crash the process.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::string time_limit_ms(long long ms) {
    // A negative limit means the call waits without end, so nothing is added to the description.
    return ms < 0 ? std::string() : "; " + std::to_string(ms) + " ms";
}

// Builds text such as "poll(eventfd, unix socket; 100 ms)". At most the first 8 entries are named;
// when there are none, or they can't be read, the count stands in for them, as in "poll(0 fds; 100
// ms)".
std::string poll_description(const char *call, std::uint64_t fds_address, std::uint64_t count,
                             const std::string &limit) {
    std::string text = std::string(call) + "(";
    pollfd entries[8];
    const std::size_t n = std::min<std::uint64_t>(count, 8);
    if (n > 0 && read_own_memory(fds_address, entries, n * sizeof(pollfd))) {
        bool first = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (entries[i].fd < 0) {
                continue;  // an entry poll ignores
            }
            text += first ? "" : ", ";
            text += descriptor_kind(entries[i].fd);
            first = false;
        }
    } else {
        text += std::to_string(count) + " fds";
    }
    return text + limit + ")";
}

}  // namespace

// Each field stops at zero instead of wrapping, because the two sides may come from clocks read at
// slightly different moments: 5 less 7 gives 0.
counters operator-(const counters &later, const counters &earlier) {
    counters d;
    d.cpu_ns = later.cpu_ns > earlier.cpu_ns ? later.cpu_ns - earlier.cpu_ns : 0;
    d.switches = later.switches > earlier.switches ? later.switches - earlier.switches : 0;
    d.involuntary =
        later.involuntary > earlier.involuntary ? later.involuntary - earlier.involuntary : 0;
    return d;
}

counters own_thread_counters() {
    counters c;
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    c.cpu_ns = static_cast<std::uint64_t>(cpu.tv_sec) * std::uint64_t{1000000000} +
               static_cast<std::uint64_t>(cpu.tv_nsec);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    // Switches of both kinds are added, so involuntary is a part of this total and not a separate
    // amount. The other readers count the same way, which lets their results be subtracted from
    // each other.
    c.switches =
        static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
    c.involuntary = static_cast<std::uint64_t>(usage.ru_nivcsw);
    return c;
}

// Both sources also cover threads that have already ended, so the process can show more than the
// sum of its live threads.
counters process_counters() {
    counters c;
    timespec cpu{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    c.cpu_ns = static_cast<std::uint64_t>(cpu.tv_sec) * std::uint64_t{1000000000} +
               static_cast<std::uint64_t>(cpu.tv_nsec);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    c.switches =
        static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
    c.involuntary = static_cast<std::uint64_t>(usage.ru_nivcsw);
    return c;
}

std::optional<counters> thread_counters(pid_t tid) {
    // schedstat's first field is the thread's CPU time in nanoseconds, exact where stat's ticks
    // are 10 ms coarse.
    const std::string schedstat = read_small_file(task_file(tid, "schedstat"));
    const std::string status = read_small_file(task_file(tid, "status"));
    // The thread may end between the two reads, so one missing file is enough to give no result.
    if (schedstat.empty() || status.empty()) {
        return std::nullopt;
    }
    counters c;
    c.cpu_ns = std::strtoull(schedstat.c_str(), nullptr, 10);
    c.involuntary = field_after(status, "\nnonvoluntary_ctxt_switches:");
    // The leading newline ties the match to the start of a line; without it the label would also
    // fit the tail of the nonvoluntary one. With 40 voluntary and 2 involuntary, switches is 42.
    c.switches = field_after(status, "\nvoluntary_ctxt_switches:") + c.involuntary;
    return c;
}

std::optional<std::uint64_t> other_process_cpu_ns(pid_t pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or a ")", so fields are counted from the last
    // one.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return std::nullopt;
    }
    // After the name: state, then 10 fields before utime and stime.
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    std::uint64_t ticks = 0;
    // The state is index 0 and the 10 fields after it are 1 to 10, which puts utime at 11 and
    // stime at 12.
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11 || i == 12) {
            ticks += std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0) {
        return std::nullopt;
    }
    // Dividing first keeps the product small: at 100 ticks a second a tick is 10000000 ns, so 250
    // ticks give 2.5 s.
    return ticks * (std::uint64_t{1000000000} / static_cast<std::uint64_t>(per_second));
}

std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids;
    DIR *tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return ids;
    }
    while (const dirent *entry = ::readdir(tasks)) {
        // Skips "." and "..", which are listed along with the thread ids.
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            ids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        }
    }
    ::closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::map<pid_t, counters> all_thread_counters() {
    std::map<pid_t, counters> all;
    for (const pid_t tid : thread_ids()) {
        // A thread that ended since the listing is left out, not entered with zeros, so a lookup
        // can tell that it is gone.
        if (const auto c = thread_counters(tid)) {
            all.emplace(tid, *c);
        }
    }
    return all;
}

pid_t current_thread_id() {
    // This is the kernel's id, the one /proc/self/task uses, unlike the handle from pthread_self.
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::string thread_name(pid_t tid) {
    std::string name = read_small_file(task_file(tid, "comm"));
    // The kernel ends the name with a newline.
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
        name.pop_back();
    }
    return name;
}

std::string blocked_in(pid_t tid) {
    const std::string text = read_small_file(task_file(tid, "syscall"));
    if (text.empty()) {
        return {};
    }
    if (text.rfind("running", 0) == 0) {
        return "running";
    }
    std::istringstream words(text);
    long long number = 0;
    words >> number;
    // The kernel writes -1 for a thread that is blocked outside a system call.
    if (number < 0) {
        return "not in a system call";
    }
    std::uint64_t args[6] = {};
    for (std::uint64_t &arg : args) {
        std::string word;
        words >> word;
        // The arguments are hexadecimal with a 0x prefix, which base 16 accepts; a missing word
        // becomes 0.
        arg = std::strtoull(word.c_str(), nullptr, 16);
    }
#if defined(__x86_64__)
    // An int argument fills only the low half of its register. A limit of -1 may show as
    // 0xffffffff, which must become -1 again to be taken as no limit.
    const auto as_int = [](std::uint64_t value) {
        return static_cast<long long>(static_cast<std::int32_t>(value & 0xFFFFFFFFU));
    };
    // Call numbers differ between architectures, so this decoding is kept to x86-64; elsewhere the
    // bare number is reported.
    switch (number) {
        case SYS_poll:
            return poll_description("poll", args[0], args[1], time_limit_ms(as_int(args[2])));
        case SYS_ppoll: {
            std::string limit;
            timespec wait{};
            // ppoll passes a pointer to its limit, null for none. 1 s and 500000000 ns become 1500
            // ms; an unreadable limit is left out of the text.
            if (args[2] != 0 && read_own_memory(args[2], &wait, sizeof wait)) {
                limit = time_limit_ms(static_cast<long long>(wait.tv_sec) * 1000 +
                                      wait.tv_nsec / 1000000);
            }
            return poll_description("ppoll", args[0], args[1], limit);
        }
        case SYS_futex:
            // For a futex wait the fourth argument points to the time limit, and null means none.
            return args[3] != 0 ? "futex wait (with a time limit)" : "futex wait";
        case SYS_nanosleep:
        case SYS_clock_nanosleep:
            return "sleep";
        case SYS_read:
            return "read(" + descriptor_kind(static_cast<long long>(args[0])) + ")";
        case SYS_recvfrom:
        case SYS_recvmsg:
            return "recv(" + descriptor_kind(static_cast<long long>(args[0])) + ")";
        case SYS_epoll_wait:
        case SYS_epoll_pwait:
            return "epoll_wait" + time_limit_ms(as_int(args[3]));
        case SYS_select:
        case SYS_pselect6:
            return "select";
        case SYS_wait4:
            return "wait4";
        default:
            break;
    }
#endif
    return "system call " + std::to_string(number);
}

std::string allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks about the calling thread, whose mask may differ from that of other threads.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return "?";
    }
    std::ostringstream text;
    bool first = true;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) {
            continue;
        }
        std::size_t last = cpu;
        // Extends the run while the next CPU is allowed, so 0, 1, 2, 3 and 6 come out as "0-3,6".
        // The bound is tested first to stay inside the set.
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) {
            ++last;
        }
        text << (first ? "" : ",") << cpu;
        if (last > cpu) {
            text << "-" << last;
        }
        first = false;
        // Continues from the end of the run, or its CPUs would be printed again.
        cpu = last;
    }
    return text.str();
}

}  // namespace load
