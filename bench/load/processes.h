#pragma once

// The benchmark's processes: the program starts copies of itself (workers, each measuring one
// configuration in a process of its own, since the module's state lasts for the process; and
// the client-side children a worker talks to), talks to them in lines over their standard input
// and output, and never waits on one without a limit. Records travel as "key=value" words.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace load {

// One measurement or one thread's figures: words "key=value", values escaped.
using record = std::map<std::string, std::string>;

std::string encode_record(const std::string &kind, const record &fields);
// The kind (first word) and the fields of a line; none when it is not one.
std::optional<std::pair<std::string, record>> decode_record(const std::string &line);

double number(const record &r, const std::string &key, double fallback = 0);

// The program's own file, found once at the start (before any working directory change).
void remember_program(const char *argv0);

struct spawn_request {
    std::vector<std::string> args;         // after the program's name
    std::vector<std::pair<int, int>> fds;  // descriptor here, number in the child (3 and up)
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set, or unset
};

class child_process {
  public:
    child_process() = default;
    child_process(child_process &&other) noexcept;
    child_process &operator=(child_process &&other) noexcept;
    ~child_process();

    // Starts the program again with the request; false with a text in why.
    bool start(const spawn_request &request, std::string &why);

    // The next line the child writes, waiting at most limit_ms; none at the limit or its end.
    std::optional<std::string> read_line(int limit_ms);
    bool write_line(const std::string &line);
    // Closes its input (the child's sign to end), waits at most limit_ms for it to end, then
    // kills it. Answers its exit status (128 + signal when killed by one), -1 if never started.
    int finish(int limit_ms);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;   // the child's standard input
    int out_ = -1;  // the child's standard output
    std::string pending_;
};

// For a child at its start: it dies with its parent (whose id it was given) and at the limit.
void become_child(pid_t parent, unsigned limit_seconds);

// Reads one line of standard input, waiting at most limit_ms; none at its end or the limit.
std::optional<std::string> read_input_line(int limit_ms);
void write_output_line(const std::string &line);

// Counters shared between a worker and its child, in memory both map.
struct shared_counters {
    std::atomic<std::uint64_t> offered{0};  // reports the child's pads produced
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// A new shared block and its descriptor (for the child), or none.
std::pair<shared_counters *, int> make_shared_counters();
// The child's view of the block behind the descriptor.
shared_counters *map_shared_counters(int fd);

// A descriptor moved to 10 and up, close-on-exec, so that handing it to a child as 3, 4, ...
// never collides.
int move_high(int fd);

std::uint64_t monotonic_ns();
// Sleeps until the monotonic clock reads at_ns.
void sleep_until_ns(std::uint64_t at_ns);

}  // namespace load
