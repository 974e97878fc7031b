// The client-side peer as the Linux peer serves its channel (klvanvc-peer, the FreeRDP add-in):
// the round trip of one feature request (report 100, 10 bytes) written on a socketpair to the
// peer's core over a simulated pad, from the write to the answer's last byte, without the
// module's dispatcher. On Windows, rdc-round-trips.exe (tests/rdc_addin) times the same request
// through the Remote Desktop Connection add-in beside this path, in one run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "remote/protocol.h"
#include "sim/byte_stream.h"
#include "sim/pad.h"
#include "sim/peer.h"

namespace {

constexpr const char *pad_path = "/dev/hidraw-bench0";

std::vector<std::uint8_t> encoded(std::uint32_t type, std::uint32_t sequence) {
    remote_message_ptr m = remote_message_new(type);
    m->sequence = sequence;
    m->path = remote_block::copy_of(pad_path);
    m->report_id = 100;
    m->report_length = 10;
    remote_encoding encoding;
    remote_message_encode(*m, encoding);
    return {encoding.bytes.begin(), encoding.bytes.begin() + encoding.length};
}

// Reads exactly count bytes.
bool read_exactly(sim::byte_stream &stream, std::uint8_t *buffer, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        std::size_t n = 0;
        if (stream.read(buffer + done, count - done, n, true, nullptr) !=
            sim::byte_stream::read_result::data) {
            return false;
        }
        done += n;
    }
    return true;
}

void feature_round_trip_through_the_peers_core(benchmark::State &state) {
    auto [ours, peers] = sim::make_stream_pair();
    sim::peer peer(std::move(peers));
    peer.add_pad(pad_path, std::make_shared<sim::pad>());
    std::uint8_t buffer[4096];
    // The peer's opening query (5 bytes), then the open and its answer.
    const std::vector<std::uint8_t> open = encoded(remote_type::open_request, 10);
    const std::size_t open_answer = 14 + std::strlen(pad_path);
    if (!read_exactly(*ours, buffer, 5) || !ours->write_all(open.data(), open.size()) ||
        !read_exactly(*ours, buffer, open_answer)) {
        state.SkipWithError("the peer did not open its pad");
        return;
    }
    const std::vector<std::uint8_t> request = encoded(remote_type::get_feature_request, 11);
    const std::size_t answer = 14 + std::strlen(pad_path) + 10;
    for (auto _ : state) {
        if (!ours->write_all(request.data(), request.size()) ||
            !read_exactly(*ours, buffer, answer)) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
}

BENCHMARK(feature_round_trip_through_the_peers_core)->UseRealTime();

}  // namespace
