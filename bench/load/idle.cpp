// Wake-ups of an idle open session, per thread, through the module's exports as a host calls
// them, each scenario in a process of its own (the module's state lasts for the process):
//
// idle-local   a local pad of the simulated HID stack, outside any remote-desktop session (no
//              XRDP_SESSION, no WFAPI library on the loader's path)
// idle-xrdp    a pad of the client through xrdp's stand-in channel server (the test suite's
//              fake chansrv, in a child process) with a simulated peer connected behind it
// idle-citrix  a pad of the client through the stand-in WFAPI library (the test suite's, found
//              on the loader's search path) whose channel reaches a simulated peer in a child
//
// The HID stack is the simulated one; every other backend (device notices, clock, channels) is
// the module's native one. Threads are told apart by the call after which they appeared and by
// what they wait in.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "doubles/linux/fake_chansrv.h"
#include "doubles/remote_doubles.h"
#include "fake_wfapi/fake_wfapi.h"
#include "load/measure.h"
#include "load/proc_stats.h"
#include "load/workers.h"
#include "platform/backends.h"
#include "sim/hid_backend.h"
#include "sim/linux/fd_stream.h"
#include "sim/pad.h"
#include "zeva.h"

namespace load {
namespace {

const char *const local_path = "/dev/hidraw-idle0";
const char *const client_path = "client-pad";

void ZEVA_CALL ignore_pen(std::uintptr_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t,
                          std::int32_t) {}
void ZEVA_CALL ignore_button(std::uintptr_t, std::int32_t, std::int32_t, std::int32_t) {}
void ZEVA_CALL ignore_error(std::uintptr_t, std::int32_t, const char *) {}

std::string listed_paths() {
    char **list = nullptr;
    std::int32_t count = 0;
    if (ZEVA_GetDeviceList(&list, &count) != ZEVA_OK) {
        return "(listing failed)";
    }
    std::string paths;
    for (std::int32_t i = 0; i < count; ++i) {
        if (i > 0) {
            paths += ',';
        }
        paths += list[2 * i + 1];
    }
    ZEVA_FreeDeviceList(list);
    return paths.empty() ? "(none)" : paths;
}

// The client side's count of messages the module sent: all, and enumerate requests (the RDP
// monitor's probes).
bool client_counts(child_process &client, double &all, double &probes) {
    if (!client.write_line("count")) {
        return false;
    }
    const auto line = client.read_line(5000);
    const auto words = line ? decode_record(*line) : std::nullopt;
    if (!words || words->first != "count") {
        return false;
    }
    all = number(words->second, "all");
    probes = number(words->second, "enumerate");
    return true;
}

}  // namespace

outcome idle_worker(const std::string &kind, const record &args) {
    const auto window_ms = static_cast<unsigned>(number(args, "window_ms", 10000));
    const auto settle_ms = static_cast<unsigned>(number(args, "settle_ms", 500));
    const bool wait_for_probe =
        kind == "idle-xrdp" && args.count("settle") != 0 && args.at("settle") == "probe";
    const bool remote = kind != "idle-local";
    if (kind != "idle-local" && kind != "idle-xrdp" && kind != "idle-citrix") {
        return failure("unknown idle scenario " + kind);
    }

    child_process client;
    // The stand-in library's count of reads begun, where it has one.
    fake_wfapi_counter_fn library_reads = nullptr;
    if (remote) {
        std::string why;
        const std::optional<record> ready = start_client_side(
            client, kind == "idle-xrdp" ? "xrdp-client" : "citrix-client", {}, why);
        if (!ready) {
            return failure(why);
        }
        if (kind == "idle-xrdp") {
            // Where the module finds chansrv (this process started with XRDP_SESSION and
            // DISPLAY, as a program of an xrdp session does); it has no other thread yet.
            ::setenv("XRDP_SOCKET_PATH", ready->at("folder").c_str(), 1);
        } else {
            void *library = test::load_library_as_the_module_does();
            void *set_socket = library != nullptr
                                   ? test::library_symbol(library, "fake_wfapi_set_socket")
                                   : nullptr;
            if (set_socket == nullptr) {
                const char *path = std::getenv("LD_LIBRARY_PATH");
                return failure(std::string("the stand-in WFAPI library is not on the loader's "
                                           "search path (LD_LIBRARY_PATH=") +
                               (path != nullptr ? path : "") + ")");
            }
            reinterpret_cast<fake_wfapi_set_socket_fn>(set_socket)(ready->at("address").c_str());
            library_reads = reinterpret_cast<fake_wfapi_counter_fn>(
                test::library_symbol(library, "fake_wfapi_reads"));
        }
    }

    thread_census census;  // the host's own thread: "bench"
    // Leaked on purpose: installed backends live until the process ends.
    auto *hid = new sim::hid_backend;
    hid->record_calls(false);
    if (!remote) {
        hid->add(sim::pad_interface(local_path, std::make_shared<sim::pad>()));
    }
    platform::install_backends({.hid = hid});

    ZEVA_Initialize();
    census.name_new("ZEVA_Initialize");
    const std::string path = remote ? client_path : local_path;
    const std::string listed = listed_paths();
    census.name_new("ZEVA_GetDeviceList");
    zeva_session *session = nullptr;
    if (ZEVA_CreateSession(path.c_str(), &session) != ZEVA_OK) {
        return failure("no session on " + path + "; the module lists " + listed);
    }
    census.name_new("ZEVA_CreateSession");
    ZEVA_SetCallback(session, ignore_pen, ignore_button, ignore_error, 0);
    ZEVA_Open(session);
    census.name_new("ZEVA_Open");

    if (wait_for_probe) {
        // Start the window half an interval after a probe of the RDP monitor, so that it holds
        // whole probes only.
        client.write_line("wait-probe limit_ms=10000");
        const auto line = client.read_line(12000);
        if (!line || line->rfind("probe seen=1", 0) != 0) {
            return failure("no probe of the RDP monitor came within 10 s");
        }
        sleep_until_ns(monotonic_ns() + std::uint64_t{1000000000});
    } else {
        sleep_until_ns(monotonic_ns() + settle_ms * std::uint64_t{1000000});
    }

    double all_before = 0;
    double probes_before = 0;
    if (remote && !client_counts(client, all_before, probes_before)) {
        return failure("the client side did not answer");
    }
    const std::uint32_t reads_before = library_reads != nullptr ? library_reads() : 0;
    const window_point a = take_point(0, 0);
    std::map<pid_t, std::string> blocked;
    sleep_until_ns(a.at_ns + window_ms * std::uint64_t{1000000});
    const window_point b = take_point(0, 0);
    const std::uint32_t reads_after = library_reads != nullptr ? library_reads() : 0;
    for (const auto &[tid, unused] : b.threads) {
        if (tid != current_thread_id()) {
            blocked[tid] = blocked_in(tid);  // the host's own is its reading of /proc
        }
    }
    double all_after = 0;
    double probes_after = 0;
    if (remote && !client_counts(client, all_after, probes_after)) {
        return failure("the client side did not answer");
    }

    const pid_t host = current_thread_id();
    std::set<pid_t> tids;
    for (const auto &[tid, unused] : a.threads) {
        tids.insert(tid);
    }
    for (const auto &[tid, unused] : b.threads) {
        tids.insert(tid);
    }
    for (const pid_t tid : tids) {
        const auto start = a.threads.find(tid);
        const auto end = b.threads.find(tid);
        counters d;
        std::string presence = "whole window";
        if (tid == host) {
            d = b.taker_counters - a.taker_counters;
        } else if (start != a.threads.end() && end != b.threads.end()) {
            d = end->second - start->second;
        } else if (end != b.threads.end()) {
            d = end->second;
            presence = "appeared";
        } else {
            presence = "ended";
        }
        write_output_line(
            encode_record("thread", {{"tid", std::to_string(tid)},
                                     {"after", tid == host ? "host" : census.group_of(tid)},
                                     {"name", thread_name(tid)},
                                     {"blocked", blocked.count(tid) != 0 ? blocked[tid] : ""},
                                     {"presence", presence},
                                     {"switches", std::to_string(d.switches)},
                                     {"involuntary", std::to_string(d.involuntary)},
                                     {"cpu_ns", std::to_string(d.cpu_ns)}}));
    }

    record r = window_figures(a, b, census, {host});
    outcome o;
    o.ok = true;
    o.fields["window_ns"] = r["window_ns"];
    o.fields["cpu_ns"] = r["cpu_ns"];
    o.fields["switches"] = r["switches"];
    o.fields["involuntary"] = r["involuntary"];
    o.fields["path"] = path;
    o.fields["listed"] = listed;
    if (remote) {
        o.fields["requests"] = std::to_string(static_cast<long long>(all_after - all_before));
        o.fields["probes"] = std::to_string(static_cast<long long>(probes_after - probes_before));
    }
    if (library_reads != nullptr) {
        o.fields["library_reads"] = std::to_string(reads_after - reads_before);
    }
    client.finish(3000);
    return o;
}

namespace {

// Answers the worker's questions about what the client side received until its input ends.
void answer_questions(test::peer_pool &pool) {
    for (;;) {
        const auto line = read_input_line(static_cast<int>(child_limit_seconds) * 1000);
        if (!line) {
            return;
        }
        const auto words = decode_record(*line);
        if (!words) {
            continue;
        }
        if (words->first == "count") {
            write_output_line(encode_record(
                "count", {{"all", std::to_string(pool.received().size())},
                          {"enumerate",
                           std::to_string(pool.count_received(remote_type::enumerate_request))}}));
        } else if (words->first == "wait-probe") {
            const auto limit = static_cast<std::uint64_t>(number(words->second, "limit_ms", 10000));
            const std::uint64_t end = monotonic_ns() + limit * std::uint64_t{1000000};
            bool seen = false;
            if (pool.peers() > 0) {
                sim::peer &peer = pool.latest();
                auto probes = [&] {
                    std::size_t n = 0;
                    for (const auto &m : peer.received()) {
                        n += m.type == remote_type::enumerate_request ? 1 : 0;
                    }
                    return n;
                };
                const std::size_t before = probes();
                while (!seen && monotonic_ns() < end) {
                    const std::size_t count = peer.received_count();
                    seen = probes() > before;
                    if (!seen) {
                        peer.wait_received(
                            count + 1, std::chrono::milliseconds(
                                           (end - monotonic_ns()) / std::uint64_t{1000000} + 1));
                    }
                }
            }
            write_output_line(std::string("probe seen=") + (seen ? "1" : "0"));
        }
    }
}

}  // namespace

int xrdp_client_child(const record &) {
    auto *pool = new test::peer_pool;
    pool->add_pad(client_path, std::make_shared<sim::pad>());
    auto *chansrv = new test::fake_chansrv([pool](int fd) { pool->serve(sim::adopt_fd(fd)); });
    write_output_line(encode_record("ready", {{"folder", chansrv->folder()}}));
    answer_questions(*pool);
    delete chansrv;  // takes its socket and folder away
    std::_Exit(0);
}

int citrix_client_child(const record &) {
    auto *pool = new test::peer_pool;
    pool->add_pad(client_path, std::make_shared<sim::pad>());
    auto *endpoint = new test::client_endpoint(*pool);
    write_output_line(encode_record("ready", {{"address", endpoint->address()}}));
    answer_questions(*pool);
    delete endpoint;  // takes its socket and folder away
    std::_Exit(0);
}

}  // namespace load
