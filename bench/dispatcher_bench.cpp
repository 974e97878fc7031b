// The remote dispatcher over a socketpair: the round trip of one request through the running
// dispatcher and the simulated peer, beside a bare ping-pong of the same sizes between two
// threads over a socketpair (compare dispatcher_request_round_trip with
// bare_socketpair_round_trip of the same run), and one-way throughput of messages from the peer.
// Each round trip of the dispatcher wakes three threads in turn (peer, reader, requester), the
// bare one two.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/dispatcher.h"
#include "sim/peer.h"
#include "sim/socket_channel.h"

namespace {

constexpr std::size_t request_size = 17;   // get_feature_request for a 3-byte path
constexpr std::size_t response_size = 27;  // its answer with 10 report bytes

bool read_exactly(int fd, std::uint8_t *buffer, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd, buffer + done, n - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A thread that answers every request_size bytes with response_size bytes.
struct bare_echo {
    int here = -1;
    int there = -1;
    std::thread thread;
    bare_echo() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            here = fds[0];
            there = fds[1];
        }
        thread = std::thread([fd = there] {
            std::uint8_t in[request_size];
            std::uint8_t out[response_size] = {};
            while (read_exactly(fd, in, sizeof in)) {
                if (::send(fd, out, sizeof out, MSG_NOSIGNAL) < 0) {
                    return;
                }
            }
        });
    }
    ~bare_echo() {
        ::shutdown(here, SHUT_RDWR);
        thread.join();
        ::close(here);
        ::close(there);
    }
    bool round_trip() {
        std::uint8_t out[request_size] = {};
        std::uint8_t in[response_size];
        return ::send(here, out, sizeof out, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof out) &&
               read_exactly(here, in, sizeof in);
    }
};

struct link {
    std::unique_ptr<sim::socket_channel> channel;
    std::unique_ptr<sim::peer> peer;
    std::shared_ptr<remote_dispatcher> dispatcher;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t unsolicited = 0;
    bool opened = false;

    link() {
        auto [module_end, peer_end] = sim::make_stream_pair();
        channel = std::make_unique<sim::socket_channel>(std::move(module_end));
        peer = std::make_unique<sim::peer>(std::move(peer_end));
        auto device = std::make_shared<sim::memory_device>();
        device->put_report({100, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        peer->add_pad({.path = "pad", .device = device});
        dispatcher = dispatcher_create();
        dispatcher_hooks hooks;
        channel->attach(hooks);
        hooks.unsolicited = [this](remote_message *) {
            const std::lock_guard guard(lock);
            ++unsolicited;
            changed.notify_all();
        };
        dispatcher_start(*dispatcher, std::move(hooks));
        // The peer asks who we are as it starts; then the pad is opened, as the module does.
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return unsolicited == 1; });
        unsolicited = 0;
        guard.unlock();
        auto open = remote_message_new(remote_type::open_request);
        open->path = remote_block::copy_of("pad");
        dispatcher_answer response;
        opened = dispatcher_request(*dispatcher, *open, response) && response->status == 1;
    }
    ~link() {
        dispatcher_stop(*dispatcher);
        peer.reset();
    }
    bool round_trip() {
        auto m = remote_message_new(remote_type::get_feature_request);
        m->path = remote_block::copy_of("pad");
        m->report_id = 100;
        m->report_length = 10;
        dispatcher_answer response;
        return dispatcher_request(*dispatcher, *m, response) && response->status == 1;
    }
};

void bare_socketpair_round_trip(benchmark::State &state) {
    bare_echo echo;
    for (auto _ : state) {
        if (!echo.round_trip()) {
            state.SkipWithError("echo failed");
            break;
        }
    }
}
BENCHMARK(bare_socketpair_round_trip)->UseRealTime();

void dispatcher_request_round_trip(benchmark::State &state) {
    link l;
    if (!l.opened) {
        state.SkipWithError("the pad did not open");
        return;
    }
    for (auto _ : state) {
        if (!l.round_trip()) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(dispatcher_request_round_trip)->UseRealTime();

// Messages per second from the peer to the unsolicited hook: notices sent in one stream.
void dispatcher_messages_one_way(benchmark::State &state) {
    link l;
    constexpr std::size_t batch = 1000;
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < batch; ++i) {
        auto m = remote_message_new(remote_type::device_arrived);
        m->sequence = 1;
        m->path = remote_block::copy_of("pad");
        remote_encoding e;
        remote_message_encode(*m, e);
        stream.insert(stream.end(), e.bytes.begin(), e.bytes.begin() + e.length);
    }
    std::size_t target = 0;
    for (auto _ : state) {
        target += batch;
        l.peer->send_raw(stream);
        std::unique_lock guard(l.lock);
        l.changed.wait(guard, [&] { return l.unsolicited >= target; });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(target));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(dispatcher_messages_one_way)->UseRealTime();

}  // namespace
