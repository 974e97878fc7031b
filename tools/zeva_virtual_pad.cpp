// zeva-virtual-pad: a pad for hosts to test against without hardware. It makes a pad on
// /dev/uhid, served by the simulated firmware, so that the kernel gives it a hidraw node and
// uevents like a pad on USB and any host (through the module) finds it as a real pad.

#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/linux/hidraw_node.h"
#include "sim/pad.h"
#include "sim/signature_script.h"
#include "sim/uhid_pad.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr std::uint8_t session_start_report = 10;
constexpr auto node_limit = std::chrono::seconds(10);
// Pen reports before the host has registered its callbacks are lost to it, and a host on a slow
// machine (an emulated one, say) takes a while between the session start and that.
constexpr auto signing_lead = std::chrono::milliseconds(1500);

const char usage_text[] =
    "Usage: zeva-virtual-pad [OPTION]... [-- COMMAND [ARGUMENT]...]\n"
    "Makes a signature pad on /dev/uhid, served by simulated firmware, that hosts reach through\n"
    "its hidraw node like a pad on USB. Prints the node's path once the kernel has made it. With\n"
    "COMMAND, runs it (with KELVANE_VIRTUAL_PAD set to the node's path) and unplugs the pad when "
    "it\n"
    "ends; without, keeps the pad until interrupted.\n"
    "\n"
    "  -s, --sign             at each session start, write a short signature and tap OK\n"
    "                         after a lead of 1.5 s (SIGUSR1 makes the pad do so at once)\n"
    "  -u, --unplug-after=S   unplug the pad S seconds after it was made\n"
    "  -r, --record=FILE      append each report the pad is sent to FILE, one per line:\n"
    "                         'feature' or 'output', then the bytes in hex (the report id first)\n"
    "  -n, --name=NAME        the pad's HID name, which hosts see as its product string\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "Needs read and write access to /dev/uhid (root, usually) and a kernel with uhid and hidraw.\n"
    "Exit status: COMMAND's, when given; otherwise 0; 1 when the pad could not be made or the\n"
    "command not run; 2 for a bad command line.\n";

struct options {
    bool sign = false;
    std::optional<unsigned> unplug_after;
    std::string record;
    std::string name = "Kelvane virtual pad";
    std::vector<char *> command;
};

int usage_error(const char *what) {
    std::fprintf(stderr,
                 "zeva-virtual-pad: %s\nTry 'zeva-virtual-pad --help' for more information.\n",
                 what);
    return exit_usage;
}

// Parses the command line; a status to exit with, or none to go on.
std::optional<int> parse(int argc, char **argv, options &opts) {
    static const option long_options[] = {{"sign", no_argument, nullptr, 's'},
                                          {"unplug-after", required_argument, nullptr, 'u'},
                                          {"record", required_argument, nullptr, 'r'},
                                          {"name", required_argument, nullptr, 'n'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    // '+': options end at the first operand, so COMMAND's own options stay its own.
    for (int choice;
         (choice = getopt_long(argc, argv, "+:su:r:n:h", long_options, nullptr)) != -1;) {
        switch (choice) {
            case 's':
                opts.sign = true;
                break;
            case 'u': {
                char *end = nullptr;
                errno = 0;
                const unsigned long seconds = std::strtoul(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || seconds > 86400) {
                    return usage_error("--unplug-after takes a number of seconds");
                }
                opts.unplug_after = static_cast<unsigned>(seconds);
                break;
            }
            case 'r':
                opts.record = optarg;
                break;
            case 'n':
                opts.name = optarg;
                break;
            case 'h':
                std::fputs(usage_text, stdout);
                return 0;
            case ':':
                return usage_error("an option lacks its argument");
            default:
                return usage_error("unknown option");
        }
    }
    for (int i = optind; i < argc; ++i) {
        opts.command.push_back(argv[i]);
    }
    if (!opts.command.empty()) {
        opts.command.push_back(nullptr);
    }
    return std::nullopt;
}

// Each report the pad is sent, as a line of the record file.
class recorder {
  public:
    bool open(const std::string &path) {
        file_ = std::fopen(path.c_str(), "a");
        return file_ != nullptr;
    }
    ~recorder() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    void write(const sim::sent_report &report) {
        if (file_ == nullptr) {
            return;
        }
        const std::lock_guard guard(lock_);
        std::fputs(report.how == sim::sent_report::kind::feature ? "feature " : "output ", file_);
        for (const std::uint8_t byte : report.bytes) {
            std::fprintf(file_, "%02x", byte);
        }
        std::fputc('\n', file_);
        std::fflush(file_);  // read by others while the pad is still up
    }

  private:
    std::mutex lock_;
    std::FILE *file_ = nullptr;
};

// The signer: signs once for each session start it is told of, after a lead, and at once when
// asked (SIGUSR1), which a host that says when it waits for the pen needs no lead for.
class signer {
  public:
    explicit signer(std::shared_ptr<sim::pad> pad) : pad_(std::move(pad)) {
        thread_ = std::thread([this] { run(); });
    }
    ~signer() {
        {
            const std::lock_guard guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void session_started() {
        {
            const std::lock_guard guard(lock_);
            ++starts_;
        }
        changed_.notify_all();
    }
    void asked() {
        {
            const std::lock_guard guard(lock_);
            ++asks_;
        }
        changed_.notify_all();
    }

  private:
    void run() {
        for (;;) {
            std::chrono::milliseconds lead;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return ending_ || starts_ > 0 || asks_ > 0; });
                if (ending_) {
                    return;
                }
                lead = asks_ > 0 ? std::chrono::milliseconds(0) : signing_lead;
                starts_ = 0;
                asks_ = 0;
            }
            sim::sign_and_tap_ok(*pad_, lead);
        }
    }

    std::shared_ptr<sim::pad> pad_;
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned starts_ = 0;  // guarded by lock_
    unsigned asks_ = 0;    // guarded by lock_
    bool ending_ = false;  // guarded by lock_
    std::thread thread_;
};

// The kernel makes the node a moment after the device; sysfs tells when.
std::optional<std::string> wait_for_node(const sim::uhid_pad &device) {
    const auto until = std::chrono::steady_clock::now() + node_limit;
    for (;;) {
        if (std::optional<std::string> node = sim::hidraw_node(device)) {
            return node;
        }
        if (std::chrono::steady_clock::now() > until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int run_command(const options &opts, const std::string &node) {
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "zeva-virtual-pad: cannot start a process: %s\n",
                     std::strerror(errno));
        return exit_failure;
    }
    if (child == 0) {
        ::setenv("KELVANE_VIRTUAL_PAD", node.c_str(), 1);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::execvp(opts.command[0], opts.command.data());
        std::fprintf(stderr, "zeva-virtual-pad: cannot run %s: %s\n", opts.command[0],
                     std::strerror(errno));
        std::_Exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return exit_failure;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv) {
    options opts;
    if (const std::optional<int> status = parse(argc, argv, opts)) {
        return *status;
    }
    // Ctrl-C and requests to end are taken by sigwait below (or left to the command): blocked
    // before any thread starts, so that every thread inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    sigset_t asking;
    sigemptyset(&asking);
    sigaddset(&asking, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &asking, nullptr);

    recorder record;
    if (!opts.record.empty() && !record.open(opts.record)) {
        std::fprintf(stderr, "zeva-virtual-pad: cannot write %s: %s\n", opts.record.c_str(),
                     std::strerror(errno));
        return exit_failure;
    }
    auto pad = std::make_shared<sim::pad>();
    signer signs(pad);
    sim::uhid_pad_options device_options;
    device_options.name = opts.name;
    device_options.on_received = [&record, &signs, &opts](const sim::sent_report &report) {
        record.write(report);
        if (opts.sign && report.accepted && report.how == sim::sent_report::kind::feature &&
            report.bytes[0] == session_start_report) {
            signs.session_started();
        }
    };
    errno = 0;
    sim::uhid_pad device(pad, device_options);
    if (!device.created()) {
        std::fprintf(stderr, "zeva-virtual-pad: cannot make a pad on /dev/uhid: %s\n",
                     std::strerror(errno));
        return exit_failure;
    }
    const std::optional<std::string> node = wait_for_node(device);
    if (!node) {
        std::fprintf(stderr, "zeva-virtual-pad: the kernel made no hidraw node for the pad\n");
        return exit_failure;
    }
    // Each SIGUSR1 asks for a signature; the end of the program wakes the listener with one more.
    std::atomic<bool> ending_now{false};
    std::thread asks([&] {
        for (int signal = 0; sigwait(&asking, &signal) == 0 && !ending_now;) {
            signs.asked();
        }
    });
    std::printf("%s\n", node->c_str());
    std::fflush(stdout);

    // The unplug timer: a wait that the end of the program cuts short.
    std::mutex timer_lock;
    std::condition_variable timer_changed;
    bool done = false;
    std::thread unplugger;
    if (opts.unplug_after) {
        unplugger = std::thread([&] {
            std::unique_lock guard(timer_lock);
            if (!timer_changed.wait_for(guard, std::chrono::seconds(*opts.unplug_after),
                                        [&] { return done; })) {
                pad->unplug();  // the serving thread then takes the pad off the bus
            }
        });
    }

    int status = 0;
    if (!opts.command.empty()) {
        status = run_command(opts, *node);
    } else {
        int signal = 0;
        sigwait(&ending, &signal);
    }
    {
        const std::lock_guard guard(timer_lock);
        done = true;
    }
    timer_changed.notify_all();
    if (unplugger.joinable()) {
        unplugger.join();
    }
    ending_now = true;
    ::pthread_kill(asks.native_handle(), SIGUSR1);
    asks.join();
    device.destroy();
    return status;
}
