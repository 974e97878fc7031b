// The remote feature round trip next to a bare socketpair ping-pong of the same byte counts, in
// blocks that take turns so that a change in the machine's load falls on all of them alike:
//
// bare    this process writes the request's bytes and reads the answer's bytes; a child reads
//         exactly the request's count and writes the answer
// module  get_feature through a running dispatcher, answered by the same child code: the child
//         first relays the open (and one get_feature) to a simulated peer of its own, learns
//         the request's length and the answer's bytes from them, then answers every request
//         with those bytes, its sequence number copied, as the bare child does
// peer    get_feature through a second dispatcher to the simulated peer in a child, for scale:
//         the peer's own decoding and lookups are in it
//
// By default (cpus=shared) every side runs on the first allowed CPU, so that a round trip costs
// what the two sides do and the switches between them. With cpus=split (two CPUs or more
// allowed) the answering children run on one CPU and this process on another, as a client and
// its server on two machines do; on a virtual machine each wake-up across CPUs then adds tens of
// microseconds, which hides what the sides do. Left to the scheduler (cpus=any) the sides share
// a CPU in some runs and not in others, and the medians flip between two values from run to run.

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/last_error.h"
#include "load/proc_stats.h"
#include "load/wire.h"
#include "load/workers.h"
#include "platform/linux/fd_io.h"
#include "remote/dispatcher.h"
#include "remote/remote_device.h"
#include "sim/dispatcher_transport.h"
#include "sim/linux/fd_stream.h"
#include "sim/pad.h"
#include "sim/peer.h"
#include "sim/socket_channel.h"

namespace load {
namespace {

constexpr std::uint8_t feature_report_id = 100;
constexpr std::uint32_t feature_report_length = 10;
const char *const pad_path = "client-pad-0";

using platform::linux_backend::write_all;

// The CPU this process asks on and the one its children answer on.
class cpu_placement {
  public:
    explicit cpu_placement(const std::string &mode) {
        if (mode == "any") {
            return;
        }
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            return;
        }
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE && answering_ == none; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                (asking_ == none ? asking_ : answering_) = cpu;
            }
        }
        if (mode == "shared" && asking_ != none) {
            answering_ = asking_;
        }
        ask();
    }

    // Starts a child on the answering CPU; the threads this process starts later keep asking's.
    template <class Start>
    bool start_answering(Start start) {
        pin(answering_);
        const bool started = start();
        ask();
        return started;
    }

  private:
    void ask() const { pin(asking_); }
    void pin(std::size_t cpu) const {
        if (answering_ == none) {
            return;  // one CPU: nothing to keep apart
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)::sched_setaffinity(0, sizeof one, &one);
    }

    static constexpr std::size_t none = CPU_SETSIZE;
    std::size_t asking_ = none;
    std::size_t answering_ = none;
};

// One remote pad behind a running dispatcher over the socket. Leaked on purpose: the
// dispatcher's threads use it until the process ends.
struct remote_session {
    kelvane_device *device = nullptr;
    sim::socket_channel *channel = nullptr;
};

bool open_remote(int fd, remote_session &session, std::string &why) {
    auto *channel = new sim::socket_channel(sim::adopt_fd(fd));
    session.channel = channel;
    auto *dispatcher = new std::shared_ptr<remote_dispatcher>(dispatcher_create());
    if (*dispatcher == nullptr) {
        why = "no dispatcher: " + std::string(last_error_text());
        return false;
    }
    dispatcher_hooks hooks;
    channel->attach(hooks);
    hooks.unsolicited = [](remote_message *) {};
    hooks.dead = [](const char *) {};
    if (!dispatcher_start(**dispatcher, std::move(hooks))) {
        why = "the dispatcher did not start: " + std::string(last_error_text());
        return false;
    }
    auto *transport = new sim::dispatcher_transport;
    transport->bind(dispatcher->get());
    session.device = new kelvane_device;
    session.device->path = pad_path;
    session.device->transport = transport;
    if (remote_open_device(**dispatcher, session.device) != 1) {
        why = "the remote pad did not open: " + std::string(last_error_text());
        return false;
    }
    return true;
}

bool get_feature(const remote_session &session) {
    std::uint8_t buffer[feature_report_length] = {feature_report_id};
    return session.device->transport->get_feature(session.device, buffer, sizeof buffer);
}

bool start_child(cpu_placement &cpus, child_process &child, std::vector<std::string> args,
                 int socket_end, std::string &why) {
    spawn_request request;
    request.args = {child_command};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.args.push_back("parent=" + std::to_string(::getpid()));
    request.fds.emplace_back(socket_end, 4);
    const bool started = cpus.start_answering([&] { return child.start(request, why); });
    ::close(socket_end);
    return started;
}

struct kind_samples {
    std::string name;
    std::function<bool()> once;
    std::vector<std::uint64_t> ns;
    counters used;
};

record summary(kind_samples &k) {
    record r;
    std::sort(k.ns.begin(), k.ns.end());
    auto at = [&](double fraction) {
        return k.ns.empty()
                   ? 0
                   : k.ns[std::min(
                         k.ns.size() - 1,
                         static_cast<std::size_t>(fraction * static_cast<double>(k.ns.size())))];
    };
    std::uint64_t total = 0;
    for (const std::uint64_t v : k.ns) {
        total += v;
    }
    const double n = static_cast<double>(std::max<std::size_t>(k.ns.size(), 1));
    r[k.name + ".rounds"] = std::to_string(k.ns.size());
    r[k.name + ".median_ns"] = std::to_string(at(0.5));
    r[k.name + ".p90_ns"] = std::to_string(at(0.9));
    r[k.name + ".p99_ns"] = std::to_string(at(0.99));
    r[k.name + ".mean_ns"] = std::to_string(static_cast<double>(total) / n);
    r[k.name + ".cpu_ns"] = std::to_string(static_cast<double>(k.used.cpu_ns) / n);
    r[k.name + ".switches"] = std::to_string(static_cast<double>(k.used.switches) / n);
    return r;
}

}  // namespace

outcome round_trip_worker(const record &args) {
    const auto rounds = static_cast<std::size_t>(number(args, "rounds", 20000));
    const auto block =
        std::max<std::size_t>(1, static_cast<std::size_t>(number(args, "block", 500)));
    std::string why;
    cpu_placement cpus(args.count("cpus") != 0 ? args.at("cpus") : "shared");

    // The module against the fixed answerer.
    int module_end = -1;
    int responder_end = -1;
    if (!socket_pair(module_end, responder_end)) {
        return failure("no socketpair");
    }
    child_process responder;
    if (!start_child(cpus, responder, {"responder", "mode=relay"}, responder_end, why)) {
        return failure(why);
    }
    remote_session module;
    if (!open_remote(module_end, module, why)) {
        return failure(why);
    }
    if (!get_feature(module)) {
        return failure("get_feature failed: " + std::string(last_error_text()));
    }
    responder.write_line("fixed");
    const auto fixed = responder.read_line(10000);
    const auto sizes = fixed ? decode_record(*fixed) : std::nullopt;
    if (!sizes || sizes->first != "fixed") {
        return failure("the answerer did not switch to fixed answers");
    }
    const auto request_length = static_cast<std::size_t>(number(sizes->second, "request"));
    const auto answer_length = static_cast<std::size_t>(number(sizes->second, "answer"));
    if (request_length == 0 || answer_length == 0) {
        return failure("the answerer saw no get_feature exchange");
    }

    // The bare ping-pong of the same byte counts.
    int bare_end = -1;
    int bare_child_end = -1;
    if (!socket_pair(bare_end, bare_child_end)) {
        return failure("no socketpair");
    }
    child_process bare_child;
    if (!start_child(cpus, bare_child,
                     {"responder", "mode=fixed", "request=" + std::to_string(request_length),
                      "answer=" + std::to_string(answer_length)},
                     bare_child_end, why)) {
        return failure(why);
    }
    remote_message request_message;
    request_message.type = remote_type::get_feature_request;
    request_message.sequence = dispatcher_first_sequence;
    request_message.path = remote_block::copy_of(pad_path);
    request_message.report_id = feature_report_id;
    request_message.report_length = feature_report_length;
    std::vector<std::uint8_t> bare_request = encoded(request_message);
    const bool same_request = bare_request.size() == request_length;
    bare_request.resize(request_length);
    std::vector<std::uint8_t> bare_answer(answer_length);
    std::uint32_t bare_sequence = dispatcher_first_sequence;

    // The module against the simulated peer.
    int peer_end = -1;
    int peer_child_end = -1;
    if (!socket_pair(peer_end, peer_child_end)) {
        return failure("no socketpair");
    }
    child_process peer;
    spawn_request peer_request;
    peer_request.args = {child_command, "peer", "sessions=1", "rate=0",
                         "parent=" + std::to_string(::getpid())};
    auto [peer_counters, counters_fd] = make_shared_counters();
    if (peer_counters == nullptr) {
        return failure("no shared memory");
    }
    peer_request.fds = {{counters_fd, 3}, {peer_child_end, 4}};
    const bool peer_started = cpus.start_answering([&] { return peer.start(peer_request, why); });
    ::close(counters_fd);
    ::close(peer_child_end);
    if (!peer_started) {
        return failure(why);
    }
    const auto ready = peer.read_line(10000);
    if (!ready || *ready != "ready" || !peer.write_line("go start=0")) {
        return failure("the simulated peer did not come up");
    }
    remote_session through_peer;
    if (!open_remote(peer_end, through_peer, why)) {
        return failure(why);
    }

    std::vector<kind_samples> kinds;
    kinds.push_back(
        kind_samples{"bare",
                     [&] {
                         put_sequence(bare_request.data(), bare_sequence++);
                         return write_all(bare_end, bare_request.data(), bare_request.size()) &&
                                receive_exactly(bare_end, bare_answer.data(), bare_answer.size());
                     },
                     {},
                     {}});
    kinds.push_back(kind_samples{"module", [&] { return get_feature(module); }, {}, {}});
    kinds.push_back(kind_samples{"peer", [&] { return get_feature(through_peer); }, {}, {}});

    // Warm up every path, then take turns block by block.
    for (kind_samples &k : kinds) {
        for (int i = 0; i < 200; ++i) {
            if (!k.once()) {
                return failure(k.name + " round trip failed: " + std::string(last_error_text()));
            }
        }
    }
    for (std::size_t done = 0; done < rounds; done += block) {
        const std::size_t n = std::min(block, rounds - done);
        for (kind_samples &k : kinds) {
            const counters before = process_counters();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t start = monotonic_ns();
                if (!k.once()) {
                    return failure(k.name +
                                   " round trip failed: " + std::string(last_error_text()));
                }
                k.ns.push_back(monotonic_ns() - start);
            }
            k.used += process_counters() - before;
        }
    }

    outcome o;
    o.ok = true;
    for (kind_samples &k : kinds) {
        const record r = summary(k);
        o.fields.insert(r.begin(), r.end());
    }
    o.fields["request_bytes"] = std::to_string(request_length);
    o.fields["answer_bytes"] = std::to_string(answer_length);
    o.fields["bare_request_is_the_modules"] = std::to_string(same_request ? 1 : 0);
    o.fields["block"] = std::to_string(block);
    // The answerers end when their sockets do.
    module.channel->shut_down();
    ::shutdown(bare_end, SHUT_RDWR);
    responder.finish(2000);
    bare_child.finish(2000);
    peer.finish(2000);
    return o;
}

namespace {

// Reads one whole message from fd, exactly its bytes, keeping them; none when the stream ends.
std::optional<std::vector<std::uint8_t>> read_message(int fd, std::uint32_t &type) {
    std::vector<std::uint8_t> raw;
    bool ended = false;
    const remote_message_ptr message =
        remote_message_decode([&](std::uint8_t *destination, std::uint32_t count) {
            if (!receive_exactly(fd, destination, count)) {
                ended = true;
                return 0;
            }
            raw.insert(raw.end(), destination, destination + count);
            return 1;
        });
    if (message == nullptr || ended) {
        return std::nullopt;
    }
    type = message->type;
    return raw;
}

// The requests the simulated peer answers at once (a read waits for input; none comes here).
bool answered_at_once(std::uint32_t type) {
    switch (type) {
        case remote_type::enumerate_request:
        case remote_type::open_request:
        case remote_type::close_request:
        case remote_type::write_output_request:
        case remote_type::set_feature_request:
        case remote_type::get_feature_request:
        case remote_type::session_query:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void answer_fixed(int fd, std::size_t request_length,
                               std::vector<std::uint8_t> answer) {
    std::vector<std::uint8_t> request(request_length);
    while (receive_exactly(fd, request.data(), request.size())) {
        copy_sequence(answer.data(), request.data());
        if (!write_all(fd, answer.data(), answer.size())) {
            break;
        }
    }
    std::_Exit(0);
}

}  // namespace

int responder_child(const record &args) {
    const int fd = 4;
    const std::string mode = args.count("mode") != 0 ? args.at("mode") : "";
    if (mode == "fixed") {
        std::vector<std::uint8_t> answer(static_cast<std::size_t>(number(args, "answer")));
        if (answer.empty()) {
            return 2;
        }
        answer[0] = static_cast<std::uint8_t>(remote_type::get_feature_response);
        answer_fixed(fd, static_cast<std::size_t>(number(args, "request")), std::move(answer));
    }

    // Relay: every message to a simulated peer of this process and its answer back, until told
    // to answer on its own.
    int relay_fd = -1;
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return 2;
        }
        relay_fd = ends[0];
        // Leaked: its threads serve until the process ends.
        auto *peer = new sim::peer(sim::adopt_fd(ends[1]));
        peer->add_pad(pad_path, std::make_shared<sim::pad>());
        // The session query the peer sends as it starts goes to the module, as a channel
        // carries it.
        std::uint32_t type = 0;
        const auto query = read_message(relay_fd, type);
        if (!query || !write_all(fd, query->data(), query->size())) {
            return 2;
        }
    }
    std::size_t request_length = 0;
    std::vector<std::uint8_t> last_answer;
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            continue;
        }
        if ((entries[1].revents & (POLLIN | POLLHUP)) != 0) {
            const auto line = read_input_line(1000);
            if (!line) {
                std::_Exit(0);
            }
            if (*line == "fixed") {
                write_output_line(
                    encode_record("fixed", {{"request", std::to_string(request_length)},
                                            {"answer", std::to_string(last_answer.size())}}));
                answer_fixed(fd, request_length, last_answer);
            }
            continue;
        }
        std::uint32_t type = 0;
        const auto request = read_message(fd, type);
        if (!request || !write_all(relay_fd, request->data(), request->size())) {
            std::_Exit(0);
        }
        if (!answered_at_once(type)) {
            continue;
        }
        std::uint32_t answer_type = 0;
        const auto answer = read_message(relay_fd, answer_type);
        if (!answer || !write_all(fd, answer->data(), answer->size())) {
            std::_Exit(0);
        }
        if (type == remote_type::get_feature_request) {
            request_length = request->size();
            last_answer = *answer;
        }
    }
}

}  // namespace load
