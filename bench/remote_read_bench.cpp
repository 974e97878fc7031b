// Pen reports per second through a session's read loop, one read request per report, and the
// round trip of one feature request: for a pad behind the remote device protocol (a running
// dispatcher, the simulated peer on the other end of a socketpair) next to a local pad in the
// same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "device/device.h"
#include "device/read_loop.h"
#include "local/local_transport.h"
#include "platform/backends.h"
#include "remote/dispatcher.h"
#include "remote/remote_device.h"
#include "sim/dispatcher_transport.h"
#include "sim/hid_backend.h"
#include "sim/pad.h"
#include "sim/peer.h"
#include "sim/socket_channel.h"

namespace {

constexpr int reports_per_batch = 64;

std::atomic<std::uint64_t> delivered{0};

void count_report(kelvane_device *, const kelvane_input_report *, std::uint8_t,
                  const std::uint8_t *, std::uint32_t) {
    delivered.fetch_add(1, std::memory_order_release);
}

void wait_delivered(std::uint64_t count) {
    while (delivered.load(std::memory_order_acquire) < count) {
        std::this_thread::yield();
    }
}

sim::dispatcher_transport bench_transport;

// An open pad, its read loop running with a counting listener. Leaked on purpose: the read
// thread and the dispatcher's threads use it until the process ends.
struct open_pad {
    std::shared_ptr<sim::pad> pad = std::make_shared<sim::pad>();
    kelvane_device *device = new kelvane_device;
    bool ready = false;

    bool start_loop() {
        {
            const std::lock_guard lock(device->listeners_lock);
            device->listeners->add(count_report);
        }
        return kelvane_start_read_loop(device) == 1;
    }
};

open_pad &remote_pad() {
    static open_pad *const session = [] {
        auto *s = new open_pad;
        auto [module_end, peer_end] = sim::make_stream_pair();
        auto *channel = new sim::socket_channel(std::move(module_end));
        auto *peer = new sim::peer(std::move(peer_end));
        peer->add_pad("client-pad", s->pad);
        auto *dispatcher = new std::shared_ptr<remote_dispatcher>(dispatcher_create());
        dispatcher_hooks hooks;
        channel->attach(hooks);
        remote_dispatcher *bench_dispatcher = dispatcher->get();
        bench_transport.bind(bench_dispatcher);
        if (!dispatcher_start(*bench_dispatcher, std::move(hooks))) {
            return s;
        }
        s->device->path = "client-pad";
        s->device->transport = &bench_transport;
        s->ready = remote_open_device(*bench_dispatcher, s->device) == 1 && s->start_loop();
        return s;
    }();
    return *session;
}

open_pad &local_pad() {
    static open_pad *const session = [] {
        auto *s = new open_pad;
        // Share the simulated HID stack another benchmark may have installed.
        auto *hid = dynamic_cast<sim::hid_backend *>(&platform::hid_backend());
        if (hid == nullptr) {
            hid = new sim::hid_backend;
            platform::install_backends({.hid = hid});
        }
        hid->record_calls(false);
        hid->add(sim::pad_interface("/dev/hidraw-remote-bench", s->pad));
        local_start();
        s->device->path = "/dev/hidraw-remote-bench";
        s->device->transport = &local_transport();
        s->ready = kelvane_open_device(s->device) == 1 && s->start_loop();
        return s;
    }();
    return *session;
}

void pen_reports(benchmark::State &state, open_pad &session) {
    if (!session.ready) {
        state.SkipWithError("the pad did not open");
        return;
    }
    // A stroke of 63 points and its pen-up: 64 reports.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> stroke;
    for (std::uint16_t i = 0; i < reports_per_batch - 1; ++i) {
        stroke.emplace_back(static_cast<std::uint16_t>(1000 + 10 * i), 2000);
    }
    for (auto _ : state) {
        const std::uint64_t target = delivered.load() + reports_per_batch;
        session.pad->send_stroke(stroke);
        wait_delivered(target);
    }
    state.SetItemsProcessed(state.iterations() * reports_per_batch);
}

void feature_round_trip(benchmark::State &state, open_pad &session) {
    if (!session.ready) {
        state.SkipWithError("the pad did not open");
        return;
    }
    for (auto _ : state) {
        std::uint8_t buffer[10] = {100};
        benchmark::DoNotOptimize(
            session.device->transport->get_feature(session.device, buffer, sizeof buffer));
    }
}

void pen_reports_through_remote_read_loop(benchmark::State &state) {
    pen_reports(state, remote_pad());
}
void pen_reports_through_local_read_loop(benchmark::State &state) {
    pen_reports(state, local_pad());
}
void feature_request_round_trip_remote(benchmark::State &state) {
    feature_round_trip(state, remote_pad());
}
void feature_request_round_trip_local(benchmark::State &state) {
    feature_round_trip(state, local_pad());
}

BENCHMARK(pen_reports_through_remote_read_loop)->UseRealTime();
BENCHMARK(pen_reports_through_local_read_loop)->UseRealTime();
BENCHMARK(feature_request_round_trip_remote)->UseRealTime();
BENCHMARK(feature_request_round_trip_local)->UseRealTime();

}  // namespace
