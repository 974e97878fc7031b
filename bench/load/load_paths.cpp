// Sessions reading pen reports at a fixed rate, through the module and through bare baselines:
//
// local-module     the local transport's read loops over the simulated HID stack, one per pad,
//                  the pads' reports made by a pacing thread of this process
// local-baseline   a thread per pad doing poll + read on a pipe that the same pacing feeds
// remote-module    a running dispatcher over a socket, one read loop per pad, each report one
//                  read_request answered by one read_response from the simulated peer in a child
//                  process whose pads report at the rate
// remote-baseline  a thread per pad doing send + blocking receive of the same request and
//                  response bytes on a socket of its own, answered by a child at the same rate
//
// The worker is the module's side (the client's process); only its figures count, less its own
// main and pacing threads.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/last_error.h"
#include "device/read_loop.h"
#include "load/measure.h"
#include "load/pacer.h"
#include "load/wire.h"
#include "load/workers.h"
#include "local/local_transport.h"
#include "platform/backends.h"
#include "platform/linux/fd_io.h"
#include "remote/dispatcher.h"
#include "remote/protocol.h"
#include "remote/remote_device.h"
#include "sim/dispatcher_transport.h"
#include "sim/hid_backend.h"
#include "sim/linux/fd_stream.h"
#include "sim/pad.h"
#include "sim/peer.h"
#include "sim/socket_channel.h"

namespace load {
namespace {

// A pen report with extended coordinates, pen down: what a pad sends while the pen moves.
const std::vector<std::uint8_t> pen_report = {2, 1, 0x10, 0x02, 0x20, 0x01, 0};

std::atomic<std::uint64_t> delivered{0};

void count_report(kelvane_device *, const kelvane_input_report *, std::uint8_t,
                  const std::uint8_t *, std::uint32_t) {
    delivered.fetch_add(1, std::memory_order_relaxed);
}

// Opens a record per session on the transport (open answers 1 for an open pad), each with the
// counting listener, then starts their read loops; the text of what failed, or none.
std::optional<std::string> open_and_read(unsigned sessions, kelvane_transport *transport,
                                         const std::function<std::string(unsigned)> &path_of,
                                         const std::function<std::int32_t(kelvane_device *)> &open,
                                         thread_census &census) {
    std::vector<kelvane_device *> devices;
    for (unsigned i = 0; i < sessions; ++i) {
        auto *device = new kelvane_device;
        device->path = path_of(i);
        device->transport = transport;
        if (open(device) != 1) {
            return "the pad did not open: " + std::string(last_error_text());
        }
        const std::lock_guard lock(device->listeners_lock);
        device->listeners->add(count_report);
        devices.push_back(device);
    }
    census.name_new("opening");
    for (kelvane_device *device : devices) {
        if (kelvane_start_read_loop(device) != 1) {
            return "no read loop: " + std::string(last_error_text());
        }
    }
    census.name_new("read-loops");
    return std::nullopt;
}

std::string remote_path(unsigned pad) {
    return "client-pad-" + std::to_string(pad);
}

struct load_settings {
    unsigned sessions = 1;
    unsigned rate = 1000;
    unsigned warmup_ms = 500;
    unsigned window_ms = 5000;
};

load_settings settings_of(const record &args) {
    load_settings s;
    s.sessions = static_cast<unsigned>(number(args, "sessions", 1));
    s.rate = static_cast<unsigned>(number(args, "rate", 1000));
    s.warmup_ms = static_cast<unsigned>(number(args, "warmup_ms", 500));
    s.window_ms = static_cast<unsigned>(number(args, "window_ms", 5000));
    return s;
}

// Reports start a little after the call, so that every reader is waiting when they do.
std::uint64_t start_soon() {
    return monotonic_ns() + std::uint64_t{20000000};
}

// child: the client-side process, whose CPU is told too (it may be what limits the rate).
outcome measure(const load_settings &s, std::uint64_t start_ns,
                const std::function<std::uint64_t()> &offered, const thread_census &census,
                const std::set<pid_t> &excluded, pid_t child = 0) {
    sleep_until_ns(start_ns + s.warmup_ms * std::uint64_t{1000000});
    const auto child_start = child > 0 ? other_process_cpu_ns(child) : std::nullopt;
    const window_point a = take_point(delivered.load(), offered());
    sleep_until_ns(a.at_ns + s.window_ms * std::uint64_t{1000000});
    const window_point b = take_point(delivered.load(), offered());
    const auto child_end = child > 0 ? other_process_cpu_ns(child) : std::nullopt;
    outcome o;
    o.ok = true;
    o.fields = window_figures(a, b, census, excluded);
    if (child_start && child_end) {
        o.fields["child_cpu_ns"] = std::to_string(*child_end - *child_start);
    }
    o.fields["sessions"] = std::to_string(s.sessions);
    o.fields["rate"] = std::to_string(s.rate);
    return o;
}

// The bytes of the module's read_request for the pad and of the peer's read_response with a
// pen report, as the protocol encodes them.
std::vector<std::uint8_t> read_request_bytes(unsigned pad) {
    remote_message m;
    m.type = remote_type::read_request;
    m.sequence = dispatcher_first_sequence;
    m.path = remote_block::copy_of(remote_path(pad));
    return encoded(m);
}

std::vector<std::uint8_t> read_response_bytes(unsigned pad) {
    remote_message m;
    m.type = remote_type::read_response;
    m.sequence = dispatcher_first_sequence;
    m.path = remote_block::copy_of(remote_path(pad));
    m.status = 1;
    m.data =
        remote_block::copy_of(pen_report.data(), static_cast<std::uint32_t>(pen_report.size()));
    return encoded(m);
}

// --- local ---

outcome local_module(const load_settings &s) {
    thread_census census;
    // Leaked on purpose, as the module's threads use them until the process ends.
    auto *hid = new sim::hid_backend;
    hid->record_calls(false);
    auto *pads = new std::vector<std::shared_ptr<sim::pad>>;
    for (unsigned i = 0; i < s.sessions; ++i) {
        pads->push_back(std::make_shared<sim::pad>());
        hid->add(sim::pad_interface("/dev/hidraw-load" + std::to_string(i), pads->back()));
    }
    platform::install_backends({.hid = hid});
    local_start();
    census.name_new("local-transport");
    if (const auto failed = open_and_read(
            s.sessions, &local_transport(),
            [](unsigned i) { return "/dev/hidraw-load" + std::to_string(i); },
            [](kelvane_device *device) { return kelvane_open_device(device); }, census)) {
        return failure("local: " + *failed);
    }

    auto *offered = new std::atomic<std::uint64_t>{0};
    auto *feed = new pacer(
        s.sessions, s.rate, [pads](unsigned pad) { (*pads)[pad]->send_input(pen_report); },
        *offered);
    const std::uint64_t start = start_soon();
    feed->start(start);
    return measure(s, start, [offered] { return offered->load(); }, census,
                   {current_thread_id(), feed->thread_id()});
}

outcome local_baseline(const load_settings &s) {
    thread_census census;
    std::vector<int> write_ends;
    std::vector<int> read_ends;
    for (unsigned i = 0; i < s.sessions; ++i) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return failure("no pipe");
        }
        read_ends.push_back(ends[0]);
        write_ends.push_back(ends[1]);
    }
    // A thread per pad: wait for the descriptor, read one report, as a read loop over hidraw
    // does.
    for (const int fd : read_ends) {
        std::thread([fd] {
            std::uint8_t report[64];
            for (;;) {
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, -1) < 0) {
                    continue;
                }
                if (::read(fd, report, pen_report.size()) <= 0) {
                    return;
                }
                delivered.fetch_add(1, std::memory_order_relaxed);
            }
        }).detach();
    }
    census.name_new("readers");
    auto *offered = new std::atomic<std::uint64_t>{0};
    auto *feed = new pacer(
        s.sessions, s.rate,
        [write_ends](unsigned pad) {
            (void)!::write(write_ends[pad], pen_report.data(), pen_report.size());
        },
        *offered);
    const std::uint64_t start = start_soon();
    feed->start(start);
    return measure(s, start, [offered] { return offered->load(); }, census,
                   {current_thread_id(), feed->thread_id()});
}

// --- remote ---

// A child of this program on the other end of a socket (and of more sockets for the baseline),
// sharing the counter of reports its pads made.
struct remote_child {
    child_process process;
    shared_counters *counters = nullptr;
};

bool start_remote_child(remote_child &child, const char *kind, const load_settings &s,
                        const std::vector<int> &child_ends, std::string &why) {
    auto [counters, counters_fd] = make_shared_counters();
    if (counters == nullptr) {
        why = "no shared memory";
        return false;
    }
    child.counters = counters;
    spawn_request request;
    request.args = {child_command, kind, "sessions=" + std::to_string(s.sessions),
                    "rate=" + std::to_string(s.rate), "parent=" + std::to_string(::getpid())};
    request.fds.emplace_back(counters_fd, 3);
    for (std::size_t i = 0; i < child_ends.size(); ++i) {
        request.fds.emplace_back(child_ends[i], static_cast<int>(4 + i));
    }
    const bool started = child.process.start(request, why);
    ::close(counters_fd);
    for (const int fd : child_ends) {
        ::close(fd);
    }
    if (!started) {
        return false;
    }
    const auto ready = child.process.read_line(10000);
    if (!ready || *ready != "ready") {
        why = "the client-side child did not come up";
        return false;
    }
    return true;
}

std::atomic<bool> stream_died{false};

outcome remote_module(const load_settings &s) {
    int module_end = -1;
    int peer_end = -1;
    if (!socket_pair(module_end, peer_end)) {
        return failure("no socketpair");
    }
    remote_child child;
    std::string why;
    if (!start_remote_child(child, "peer", s, {peer_end}, why)) {
        return failure(why);
    }
    thread_census census;
    // Leaked on purpose, as the dispatcher's and the read loops' threads use them until the
    // process ends.
    auto *channel = new sim::socket_channel(sim::adopt_fd(module_end));
    auto *dispatcher = new std::shared_ptr<remote_dispatcher>(dispatcher_create());
    if (*dispatcher == nullptr) {
        return failure("no dispatcher: " + std::string(last_error_text()));
    }
    dispatcher_hooks hooks;
    channel->attach(hooks);
    hooks.unsolicited = [](remote_message *) {};
    hooks.dead = [](const char *) { stream_died = true; };
    if (!dispatcher_start(**dispatcher, std::move(hooks))) {
        return failure("the dispatcher did not start: " + std::string(last_error_text()));
    }
    census.name_new("dispatcher");
    auto *transport = new sim::dispatcher_transport;
    transport->bind(dispatcher->get());
    if (const auto failed = open_and_read(
            s.sessions, transport, remote_path,
            [dispatcher](kelvane_device *device) {
                return remote_open_device(**dispatcher, device);
            },
            census)) {
        return failure("remote: " + *failed);
    }
    const std::uint64_t start = start_soon();
    if (!child.process.write_line("go start=" + std::to_string(start))) {
        return failure("the client-side child went away");
    }
    shared_counters *counters = child.counters;
    outcome o = measure(
        s, start, [counters] { return counters->offered.load(); }, census, {current_thread_id()},
        child.process.pid());
    if (stream_died) {
        return failure("the channel to the peer died during the run");
    }
    child.process.finish(2000);
    return o;
}

outcome remote_baseline(const load_settings &s) {
    std::vector<int> here;
    std::vector<int> there;
    for (unsigned i = 0; i < s.sessions; ++i) {
        int a = -1;
        int b = -1;
        if (!socket_pair(a, b)) {
            return failure("no socketpair");
        }
        here.push_back(a);
        there.push_back(b);
    }
    remote_child child;
    std::string why;
    if (!start_remote_child(child, "baseline-peer", s, there, why)) {
        return failure(why);
    }
    thread_census census;
    // A thread per pad: send the request, wait for the answer, as a read loop does, without the
    // module.
    for (unsigned i = 0; i < s.sessions; ++i) {
        std::thread([fd = here[i], request = read_request_bytes(i),
                     answer_length = read_response_bytes(i).size()]() mutable {
            std::vector<std::uint8_t> answer(answer_length);
            for (std::uint32_t sequence = dispatcher_first_sequence;; ++sequence) {
                put_sequence(request.data(), sequence);
                if (!platform::linux_backend::write_all(fd, request.data(), request.size()) ||
                    !receive_exactly(fd, answer.data(), answer.size())) {
                    return;
                }
                delivered.fetch_add(1, std::memory_order_relaxed);
            }
        }).detach();
    }
    census.name_new("readers");
    const std::uint64_t start = start_soon();
    if (!child.process.write_line("go start=" + std::to_string(start))) {
        return failure("the client-side child went away");
    }
    shared_counters *counters = child.counters;
    outcome o = measure(
        s, start, [counters] { return counters->offered.load(); }, census, {current_thread_id()},
        child.process.pid());
    child.process.finish(2000);
    return o;
}

// The start time a worker sends its child.
std::uint64_t wait_for_go() {
    const auto line = read_input_line(60000);
    if (!line) {
        std::_Exit(0);
    }
    const auto words = decode_record(*line);
    if (!words || words->first != "go") {
        std::_Exit(2);
    }
    return static_cast<std::uint64_t>(
        std::strtoull(words->second.at("start").c_str(), nullptr, 10));
}

// Waits for the worker to close this child's input, then ends at once (the pads' threads and
// the peer's never stop on their own).
[[noreturn]] void serve_until_told() {
    while (read_input_line(static_cast<int>(child_limit_seconds) * 1000)) {
    }
    std::_Exit(0);
}

}  // namespace

outcome load_worker(const std::string &kind, const record &args) {
    const load_settings s = settings_of(args);
    if (s.sessions == 0 || s.sessions > 256 || s.rate == 0) {
        return failure("sessions must be 1 to 256 and the rate above 0");
    }
    if (kind == "local-module") {
        return local_module(s);
    }
    if (kind == "local-baseline") {
        return local_baseline(s);
    }
    if (kind == "remote-module") {
        return remote_module(s);
    }
    if (kind == "remote-baseline") {
        return remote_baseline(s);
    }
    return failure("unknown load configuration " + kind);
}

int peer_child(const record &args) {
    const load_settings s = settings_of(args);
    shared_counters *counters = map_shared_counters(3);
    if (counters == nullptr) {
        return 2;
    }
    // Leaked: the peer's threads serve until the process ends.
    auto *pads = new std::vector<std::shared_ptr<sim::pad>>;
    auto *peer = new sim::peer(sim::adopt_fd(4));
    for (unsigned i = 0; i < s.sessions; ++i) {
        pads->push_back(std::make_shared<sim::pad>());
        peer->add_pad(remote_path(i), pads->back());
    }
    write_output_line("ready");
    const std::uint64_t start = wait_for_go();
    auto *feed = new pacer(
        s.sessions, s.rate, [pads](unsigned pad) { (*pads)[pad]->send_input(pen_report); },
        counters->offered);
    feed->start(start);
    serve_until_told();
}

namespace {

// One pad of the baseline's answerer: reports made and not yet sent, and a request waiting.
struct baseline_pad {
    int fd = -1;
    std::mutex lock;
    std::uint64_t queued = 0;  // guarded by lock
    bool waiting = false;      // guarded by lock
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> answer;  // sent under lock, its sequence the request's

    void send_answer() {
        copy_sequence(answer.data(), request.data());
        (void)platform::linux_backend::write_all(fd, answer.data(), answer.size());
    }
};

}  // namespace

int baseline_peer_child(const record &args) {
    const load_settings s = settings_of(args);
    shared_counters *counters = map_shared_counters(3);
    if (counters == nullptr) {
        return 2;
    }
    auto *pads = new std::vector<std::unique_ptr<baseline_pad>>;
    for (unsigned i = 0; i < s.sessions; ++i) {
        auto pad = std::make_unique<baseline_pad>();
        pad->fd = static_cast<int>(4 + i);
        pad->request.resize(read_request_bytes(i).size());
        pad->answer = read_response_bytes(i);
        pads->push_back(std::move(pad));
    }
    for (auto &pad : *pads) {
        std::thread([p = pad.get()] {
            std::vector<std::uint8_t> request(p->request.size());
            while (receive_exactly(p->fd, request.data(), request.size())) {
                const std::lock_guard guard(p->lock);
                p->request = request;
                if (p->queued > 0) {
                    --p->queued;
                    p->send_answer();
                } else {
                    p->waiting = true;
                }
            }
        }).detach();
    }
    write_output_line("ready");
    const std::uint64_t start = wait_for_go();
    auto *feed = new pacer(
        s.sessions, s.rate,
        [pads](unsigned index) {
            baseline_pad &p = *(*pads)[index];
            const std::lock_guard guard(p.lock);
            if (p.waiting) {
                p.waiting = false;
                p.send_answer();
            } else {
                ++p.queued;
            }
        },
        counters->offered);
    feed->start(start);
    serve_until_told();
}

}  // namespace load
