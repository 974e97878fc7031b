#include "load/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>

#include "load/workers.h"

extern char **environ;

namespace load {
namespace {

std::string program_path;

std::string escape(const std::string &value) {
    std::string out;
    for (const char c : value) {
        if (c == ' ' || c == '%' || c == '\n' || c == '\t') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out.empty() ? "%00" : out;
}

std::string unescape(const std::string &value) {
    if (value == "%00") {
        return {};
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(std::strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// Takes a line out of the buffer when one is complete.
std::optional<std::string> take_line(std::string &buffer) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

// Reads from fd into buffer until a line is there, the limit passes or the stream ends.
std::optional<std::string> read_line_from(int fd, std::string &buffer, int limit_ms) {
    const std::uint64_t end =
        monotonic_ns() + static_cast<std::uint64_t>(limit_ms) * std::uint64_t{1000000};
    for (;;) {
        if (auto line = take_line(buffer)) {
            return line;
        }
        const std::uint64_t now = monotonic_ns();
        if (now >= end) {
            return std::nullopt;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>((end - now) / std::uint64_t{1000000}) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char bytes[4096];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        buffer.append(bytes, static_cast<std::size_t>(n));
    }
}

bool write_whole(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string input_buffer;

}  // namespace

std::string encode_record(const std::string &kind, const record &fields) {
    std::string line = kind;
    for (const auto &[key, value] : fields) {
        line += ' ';
        line += escape(key);
        line += '=';
        line += escape(value);
    }
    return line;
}

std::optional<std::pair<std::string, record>> decode_record(const std::string &line) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) {
        return std::nullopt;
    }
    record fields;
    for (std::string word; words >> word;) {
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        fields[unescape(word.substr(0, equals))] = unescape(word.substr(equals + 1));
    }
    return std::make_pair(kind, fields);
}

double number(const record &r, const std::string &key, double fallback) {
    const auto found = r.find(key);
    if (found == r.end() || found->second.empty()) {
        return fallback;
    }
    char *end = nullptr;
    const double value = std::strtod(found->second.c_str(), &end);
    return end != nullptr && *end == '\0' ? value : fallback;
}

void remember_program(const char *argv0) {
    char path[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    program_path = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(argv0);
}

child_process::child_process(child_process &&other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), pending_(std::move(other.pending_)) {
    other.pid_ = -1;
    other.in_ = -1;
    other.out_ = -1;
}

child_process &child_process::operator=(child_process &&other) noexcept {
    if (this != &other) {
        finish(1000);
        pid_ = other.pid_;
        in_ = other.in_;
        out_ = other.out_;
        pending_ = std::move(other.pending_);
        other.pid_ = -1;
        other.in_ = -1;
        other.out_ = -1;
    }
    return *this;
}

child_process::~child_process() {
    finish(1000);
}

bool child_process::start(const spawn_request &request, std::string &why) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        ::close(to_child[0]);
        ::close(to_child[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    for (const auto &[here, there] : request.fds) {
        posix_spawn_file_actions_adddup2(&actions, here, there);
    }

    // The environment: this process's, with the request's changes.
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        for (const auto &[name, value] : request.env) {
            if (text.rfind(name + "=", 0) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(text);
        }
    }
    for (const auto &[name, value] : request.env) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    std::vector<char *> envp;
    for (std::string &text : env) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = {program_path};
    args.insert(args.end(), request.args.begin(), request.args.end());
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, program_path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (failed != 0) {
        why = std::string("cannot start the program again: ") + std::strerror(failed);
        ::close(to_child[1]);
        ::close(from_child[0]);
        return false;
    }
    pid_ = pid;
    in_ = to_child[1];
    out_ = from_child[0];
    return true;
}

std::optional<std::string> child_process::read_line(int limit_ms) {
    if (out_ < 0) {
        return std::nullopt;
    }
    return read_line_from(out_, pending_, limit_ms);
}

bool child_process::write_line(const std::string &line) {
    return in_ >= 0 && write_whole(in_, line + "\n");
}

int child_process::finish(int limit_ms) {
    if (pid_ <= 0) {
        return -1;
    }
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    int status = 0;
    // The child's end is awaited on a process descriptor, which becomes readable when it ends.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (ended >= 0) {
        pollfd entry{ended, POLLIN, 0};
        while (::poll(&entry, 1, limit_ms) < 0 && errno == EINTR) {
        }
        ::close(ended);
    } else if (out_ >= 0) {
        // Without process descriptors: the end of its output, which closes as it ends.
        std::string rest;
        while (read_line_from(out_, rest, limit_ms)) {
        }
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void become_child(pid_t parent, unsigned limit_seconds) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        std::_Exit(3);  // the parent ended before the request took hold
    }
    ::alarm(limit_seconds);
}

std::optional<std::string> read_input_line(int limit_ms) {
    return read_line_from(0, input_buffer, limit_ms);
}

void write_output_line(const std::string &line) {
    (void)write_whole(1, line + "\n");
}

std::pair<shared_counters *, int> make_shared_counters() {
    const int fd = ::memfd_create("kelvane-load-counters", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, sizeof(shared_counters)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return {nullptr, -1};
    }
    void *memory =
        ::mmap(nullptr, sizeof(shared_counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        ::close(fd);
        return {nullptr, -1};
    }
    return {new (memory) shared_counters, move_high(fd)};
}

shared_counters *map_shared_counters(int fd) {
    void *memory =
        ::mmap(nullptr, sizeof(shared_counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    // The worker constructed the block; its counters are lock-free atomics, the same object
    // in both processes.
    return std::launder(static_cast<shared_counters *>(memory));
}

int move_high(int fd) {
    if (fd < 0 || fd >= 10) {
        return fd;
    }
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return high;
}

std::uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * std::uint64_t{1000000000} +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void sleep_until_ns(std::uint64_t at_ns) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(at_ns / std::uint64_t{1000000000});
    at.tv_nsec = static_cast<long>(at_ns % std::uint64_t{1000000000});
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

std::optional<record> start_client_side(child_process &client, const std::string &kind,
                                        std::vector<std::string> args, std::string &why) {
    spawn_request request;
    request.args = {child_command, kind, "parent=" + std::to_string(::getpid())};
    request.args.insert(request.args.end(), args.begin(), args.end());
    if (!client.start(request, why)) {
        return std::nullopt;
    }
    const auto line = client.read_line(10000);
    const auto ready = line ? decode_record(*line) : std::nullopt;
    if (!ready || ready->first != "ready") {
        why = "the client side did not come up";
        return std::nullopt;
    }
    return ready->second;
}

}  // namespace load
