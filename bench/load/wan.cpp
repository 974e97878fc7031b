// The host's round of calls on a pad of a remote-desktop client across a wide-area link, through
// the module's exports as a host calls them: the device list, a session's creation, a picture,
// a clear and the session's end. The pad is served by the simulated peer behind the test suite's
// stand-in chansrv in a child process; every message the peer writes reaches the module a set
// time after it was written (the module's own bytes arrive at once), so that each answer the
// module waits for costs one round trip of the link. The local path (a pad of the simulated HID
// stack, no link) is measured beside it.
//
// Round trips are counted on the client side, from when each request arrived and each answer
// left: a request has depth 1 plus the greatest depth among the requests of the same call whose
// answers had left before it arrived; a call's round trips are the greatest depth among its
// requests. Reads waiting for pen input are left out (no call waits for them), and so are
// enumerate requests after a call's first request (the RDP monitor's probes).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/host_driver.h"
#include "doubles/linux/fake_chansrv.h"
#include "doubles/remote_doubles.h"
#include "load/processes.h"
#include "load/workers.h"
#include "platform/backends.h"
#include "sim/bmp_file.h"
#include "sim/hid_backend.h"
#include "sim/linux/fd_stream.h"
#include "sim/pad.h"
#include "zeva.h"

namespace load {
namespace {

const char *const local_path = "/dev/hidraw-wan0";
const char *const client_path = "client-pad";

// The calls of one round, in order.
const char *const round_calls[] = {"ZEVA_GetDeviceList", "ZEVA_CreateSession", "ZEVA_SetImage",
                                   "ZEVA_ClearImage", "ZEVA_FreeSession"};

std::uint64_t steady_ns(std::chrono::steady_clock::time_point at) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

// A message that left the client: when, and its header.
struct sent_message {
    std::uint64_t at_ns = 0;
    std::uint32_t type = 0;
    std::uint32_t sequence = 0;
};

// The client's end of the link: each whole message the peer writes goes on to the module
// delay_ms after it was written, in order, from a thread of its own; what arrives from the
// module is passed on at once. Records when each message left.
class delayed_link final : public sim::byte_stream {
  public:
    delayed_link(sim::stream_ptr inner, unsigned delay_ms)
        : inner_(std::move(inner)), delay_ns_(std::uint64_t{delay_ms} * 1000000) {
        sender_ = std::thread([this] { send_loop(); });
    }
    ~delayed_link() override {
        {
            const std::lock_guard guard(lock_);
            stopping_ = true;
        }
        queued_.notify_all();
        sender_.join();
    }
    delayed_link(const delayed_link &) = delete;
    delayed_link &operator=(const delayed_link &) = delete;

    bool write_all(const std::uint8_t *bytes, std::size_t length) override {
        {
            const std::lock_guard guard(lock_);
            if (broken_) {
                return false;
            }
            queue_.push_back({monotonic_ns() + delay_ns_, std::vector(bytes, bytes + length)});
        }
        queued_.notify_all();
        return true;
    }
    read_result read_beside(std::uint8_t *buffer, std::size_t capacity, std::size_t &count,
                            bool wait, const platform::event *const *events,
                            std::size_t event_count, int timeout_ms, std::size_t &which) override {
        return inner_->read_beside(buffer, capacity, count, wait, events, event_count, timeout_ms,
                                   which);
    }
    void shut_down_reading() override { inner_->shut_down_reading(); }
    void shut_down() override { inner_->shut_down(); }

    std::vector<sent_message> sent() const {
        const std::lock_guard guard(lock_);
        return sent_;
    }

  private:
    struct queued_message {
        std::uint64_t due_ns;
        std::vector<std::uint8_t> bytes;
    };

    void send_loop() {
        std::unique_lock guard(lock_);
        for (;;) {
            queued_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            const std::uint64_t due = queue_.front().due_ns;
            guard.unlock();
            sleep_until_ns(due);
            guard.lock();
            queued_message next = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            // Taken before the write: a request that the answer let the module send arrives
            // after it, however this thread is scheduled once the bytes are out.
            const std::uint64_t left = monotonic_ns();
            const bool written = inner_->write_all(next.bytes.data(), next.bytes.size());
            guard.lock();
            broken_ = broken_ || !written;
            if (next.bytes.size() >= 5) {
                std::uint32_t sequence = 0;
                for (int i = 4; i >= 1; --i) {
                    sequence = (sequence << 8) | next.bytes[static_cast<std::size_t>(i)];
                }
                sent_.push_back({left, next.bytes[0], sequence});
            }
        }
    }

    const sim::stream_ptr inner_;
    const std::uint64_t delay_ns_;
    mutable std::mutex lock_;  // everything below
    std::condition_variable queued_;
    std::deque<queued_message> queue_;
    std::vector<sent_message> sent_;
    bool stopping_ = false;
    bool broken_ = false;
    std::thread sender_;
};

// A call's window on the monotonic clock.
struct window {
    std::uint64_t begin_ns = 0;
    std::uint64_t end_ns = 0;
};

struct window_count {
    unsigned round_trips = 0;
    unsigned requests = 0;
};

// The round trips of a call made within the window (see the top of the file).
window_count count_round_trips(const window &w, const std::vector<sim::received_message> &received,
                               const std::vector<sent_message> &sent) {
    struct event {
        std::uint64_t at_ns;
        bool answer;
        std::uint32_t sequence;
    };
    std::vector<event> events;
    bool first = true;
    for (const sim::received_message &m : received) {
        const std::uint64_t at = steady_ns(m.at);
        if (at < w.begin_ns || at > w.end_ns || m.type == remote_type::read_request ||
            m.type == remote_type::session_reply) {
            continue;
        }
        if (m.type == remote_type::enumerate_request && !first) {
            continue;  // a probe of the RDP monitor
        }
        first = false;
        events.push_back({at, false, m.sequence});
    }
    for (const sent_message &m : sent) {
        if (m.at_ns >= w.begin_ns && m.at_ns <= w.end_ns) {
            events.push_back({m.at_ns, true, m.sequence});
        }
    }
    // An answer that left at the same moment a request arrived counts as before it.
    std::stable_sort(events.begin(), events.end(), [](const event &a, const event &b) {
        return a.at_ns != b.at_ns ? a.at_ns < b.at_ns : a.answer && !b.answer;
    });
    std::map<std::uint32_t, unsigned> depth;
    unsigned answered = 0;  // the greatest depth among the call's answers that have left
    window_count count;
    for (const event &e : events) {
        if (e.answer) {
            const auto found = depth.find(e.sequence);
            if (found != depth.end()) {
                answered = std::max(answered, found->second);
            }
            continue;
        }
        depth[e.sequence] = answered + 1;
        count.round_trips = std::max(count.round_trips, answered + 1);
        ++count.requests;
    }
    return count;
}

// The client's pad as the module lists it, or nothing.
std::string listed_remote_path() {
    for (const auto &[description, path] : test::device_list()) {
        if (path == client_path) {
            return path;
        }
    }
    return "";
}

std::string join(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

std::string field(const record &r, const std::string &key) {
    const auto found = r.find(key);
    return found != r.end() ? found->second : std::string();
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, separator);) {
        items.push_back(item);
    }
    return items;
}

}  // namespace

outcome wan_worker(const std::string &kind, const record &args) {
    const bool remote = kind == "wan-remote";
    if (!remote && kind != "wan-local") {
        return failure("unknown wide-area scenario " + kind);
    }
    const auto rounds = static_cast<unsigned>(number(args, "rounds", 3));
    child_process client;
    if (remote) {
        std::string why;
        const std::optional<record> ready = start_client_side(
            client, "wan-client",
            {"delay_ms=" + std::to_string(static_cast<unsigned>(number(args, "delay_ms", 0)))},
            why);
        if (!ready) {
            return failure(why);
        }
        // Where the module finds chansrv; this process started as a program of an xrdp session.
        ::setenv("XRDP_SOCKET_PATH", ready->at("folder").c_str(), 1);
    }

    // Leaked on purpose: installed backends live until the process ends.
    auto *hid = new sim::hid_backend;
    hid->record_calls(false);
    if (!remote) {
        hid->add(sim::pad_interface(local_path, std::make_shared<sim::pad>()));
    }
    platform::install_backends({.hid = hid});
    if (ZEVA_Initialize() != ZEVA_OK) {
        return failure("ZEVA_Initialize failed");
    }
    const std::string path = remote ? listed_remote_path() : local_path;
    if (path.empty()) {
        return failure("the module does not list the client's pad");
    }
    const std::vector<std::uint8_t> picture = sim::make_bmp(240, 64, [](unsigned x, unsigned y) {
        return (x + y) % 7 == 0 ? sim::opaque_black : sim::opaque_white;
    });

    std::map<std::string, std::vector<std::string>> times;  // per call, ms per round
    std::vector<window> windows;
    std::string failed;
    auto timed = [&](const char *call, const std::function<std::int32_t()> &body) {
        const std::uint64_t begin = monotonic_ns();
        const std::int32_t status = body();
        const std::uint64_t end = monotonic_ns();
        if (status != ZEVA_OK && failed.empty()) {
            failed = std::string(call) + " answered " + std::to_string(status);
        }
        windows.push_back({begin, end});
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(end - begin) / 1e6);
        times[call].emplace_back(text);
    };
    for (unsigned round = 0; round < rounds && failed.empty(); ++round) {
        zeva_session *session = nullptr;
        timed(round_calls[0], [] {
            char **list = nullptr;
            std::int32_t count = 0;
            const std::int32_t status = ZEVA_GetDeviceList(&list, &count);
            if (status == ZEVA_OK) {
                ZEVA_FreeDeviceList(list);
            }
            return status;
        });
        timed(round_calls[1], [&] { return ZEVA_CreateSession(path.c_str(), &session); });
        if (session == nullptr) {
            break;
        }
        timed(round_calls[2], [&] {
            return ZEVA_SetImage(session, picture.data(),
                                 static_cast<std::int32_t>(picture.size()));
        });
        timed(round_calls[3], [&] { return ZEVA_ClearImage(session); });
        timed(round_calls[4], [&] { return ZEVA_FreeSession(session); });
    }
    if (!failed.empty()) {
        return failure(failed);
    }

    outcome o;
    o.ok = true;
    o.fields["rounds"] = std::to_string(rounds);
    for (const char *call : round_calls) {
        o.fields[std::string(call) + ".ms"] = join(times[call]);
    }
    if (remote) {
        std::vector<std::string> spans;
        for (const window &w : windows) {
            spans.push_back(std::to_string(w.begin_ns) + ":" + std::to_string(w.end_ns));
        }
        if (!client.write_line(encode_record("count", {{"windows", join(spans)}}))) {
            return failure("the client side did not take the question");
        }
        const auto line = client.read_line(10000);
        const auto words = line ? decode_record(*line) : std::nullopt;
        if (!words || words->first != "counted") {
            return failure("the client side did not answer");
        }
        const std::vector<std::string> trips = split(field(words->second, "round_trips"), ',');
        const std::vector<std::string> requests = split(field(words->second, "requests"), ',');
        if (trips.size() != windows.size() || requests.size() != windows.size()) {
            return failure("the client side counted other windows");
        }
        const std::size_t per_round = std::size(round_calls);
        for (std::size_t c = 0; c < per_round; ++c) {
            std::vector<std::string> t;
            std::vector<std::string> r;
            for (std::size_t i = c; i < windows.size(); i += per_round) {
                t.push_back(trips[i]);
                r.push_back(requests[i]);
            }
            o.fields[std::string(round_calls[c]) + ".round_trips"] = join(t);
            o.fields[std::string(round_calls[c]) + ".requests"] = join(r);
        }
        client.finish(3000);
    }
    return o;
}

int wan_client_child(const record &args) {
    const auto delay_ms = static_cast<unsigned>(number(args, "delay_ms", 0));
    auto *pool = new test::peer_pool;
    pool->add_pad(client_path, std::make_shared<sim::pad>());
    std::mutex links_lock;
    std::vector<delayed_link *> links;  // owned by the pool's peers
    auto *chansrv = new test::fake_chansrv([&, pool](int fd) {
        auto link = std::make_unique<delayed_link>(sim::adopt_fd(fd), delay_ms);
        {
            const std::lock_guard guard(links_lock);
            links.push_back(link.get());
        }
        pool->serve(std::move(link));
    });
    write_output_line(encode_record("ready", {{"folder", chansrv->folder()}}));
    for (;;) {
        const auto line = read_input_line(static_cast<int>(child_limit_seconds) * 1000);
        if (!line) {
            break;
        }
        const auto words = decode_record(*line);
        if (!words || words->first != "count") {
            continue;
        }
        std::vector<sent_message> sent;
        {
            const std::lock_guard guard(links_lock);
            for (const delayed_link *link : links) {
                const std::vector<sent_message> more = link->sent();
                sent.insert(sent.end(), more.begin(), more.end());
            }
        }
        const std::vector<sim::received_message> received = pool->received();
        std::vector<std::string> trips;
        std::vector<std::string> requests;
        for (const std::string &span : split(field(words->second, "windows"), ',')) {
            const std::size_t colon = span.find(':');
            const window w{std::strtoull(span.substr(0, colon).c_str(), nullptr, 10),
                           std::strtoull(span.substr(colon + 1).c_str(), nullptr, 10)};
            const window_count count = count_round_trips(w, received, sent);
            trips.push_back(std::to_string(count.round_trips));
            requests.push_back(std::to_string(count.requests));
        }
        write_output_line(
            encode_record("counted", {{"round_trips", join(trips)}, {"requests", join(requests)}}));
    }
    delete chansrv;  // takes its socket and folder away
    std::_Exit(0);
}

}  // namespace load
