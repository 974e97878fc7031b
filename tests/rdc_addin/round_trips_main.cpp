// rdc-round-trips.exe: what one feature request (report 100, 10 bytes) costs from the server's
// write to the answer's arrival, through the Remote Desktop Connection add-in (its test build's
// simulated pad, the client's side played by the stand-in in 1600-byte chunks, writes reported
// done) beside the same request to the peer's core over a loopback stream, as the Linux peer
// (klvanvc-peer, the FreeRDP add-in) serves its channel, in one run and one process: blocks of
// each kind take turns, and each kind's median, 90th and 99th percentile are printed, with the
// ratio of the medians. Not a test: a timed loop, for the figures.
//
//   rdc-round-trips [REQUESTS_PER_BLOCK [BLOCKS]]    (default 200 and 10)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/protocol.h"
#include "sim/byte_stream.h"
#include "sim/pad.h"
#include "sim/peer.h"
#include "stand_in/rdc_client.h"
#include "stand_in/registered_addin.h"

namespace {

using clock_type = std::chrono::steady_clock;
using rdc::bytes;

constexpr const char *pad_path = "/dev/hidraw-sim0";

bytes encode(const remote_message &message) {
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return {};
    }
    return bytes(encoding.bytes.begin(), encoding.bytes.begin() + encoding.length);
}

bytes request(std::uint32_t type, std::uint32_t sequence) {
    remote_message_ptr m = remote_message_new(type);
    m->sequence = sequence;
    m->path = remote_block::copy_of(pad_path);
    if (type == remote_type::get_feature_request) {
        m->report_id = 100;
        m->report_length = 10;
    }
    return encode(*m);
}

// The next whole message of a byte stream, read as it comes.
class stream_reader {
  public:
    explicit stream_reader(sim::byte_stream &stream) : stream_(stream) {}
    remote_message_ptr next() {
        for (;;) {
            std::size_t at = 0;
            remote_message_ptr m = remote_message_decode(
                [&](std::uint8_t *destination, std::uint32_t count) -> std::int32_t {
                    if (pending_.size() - at < count) {
                        return 0;
                    }
                    std::memcpy(destination, pending_.data() + at, count);
                    at += count;
                    return 1;
                });
            if (m != nullptr) {
                pending_.erase(pending_.begin(),
                               pending_.begin() + static_cast<std::ptrdiff_t>(at));
                return m;
            }
            std::uint8_t buffer[4096];
            std::size_t n = 0;
            if (stream_.read(buffer, sizeof buffer, n, true, nullptr) !=
                sim::byte_stream::read_result::data) {
                return nullptr;
            }
            pending_.insert(pending_.end(), buffer, buffer + n);
        }
    }

  private:
    sim::byte_stream &stream_;
    bytes pending_;
};

// Microseconds of each round trip.
struct figures {
    std::vector<double> samples;
    double at(double fraction) {
        std::sort(samples.begin(), samples.end());
        return samples.empty() ? 0.0
                               : samples[static_cast<std::size_t>(
                                     fraction * static_cast<double>(samples.size() - 1))];
    }
};

template <typename Trip>
bool timed(figures &f, int count, std::uint32_t &sequence, Trip trip) {
    for (int i = 0; i < count; ++i) {
        const auto start = clock_type::now();
        if (!trip(sequence++)) {
            return false;
        }
        f.samples.push_back(
            std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    return true;
}

int fail(const std::string &why) {
    std::fprintf(stderr, "rdc-round-trips: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const int per_block = argc > 1 ? std::atoi(argv[1]) : 200;
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 10;
    if (per_block <= 0 || blocks <= 0) {
        return fail("usage: rdc-round-trips [REQUESTS_PER_BLOCK [BLOCKS]]");
    }

    // Through the add-in: a pad that answers and never signs.
    _putenv_s("KLVANVC_SIMULATED_PAD", "still");
    const rdc::loaded_addin loaded = rdc::register_and_load(KELVANE_SIMULATED_ADDIN_PATH);
    if (loaded.module == nullptr || !loaded.failure.empty()) {
        return fail(loaded.failure);
    }
    rdc::client client(loaded.module);
    if (!client.entered() || !client.connect() || !client.next_write()) {
        return fail("the add-in did not connect");
    }
    std::uint32_t sequence = 10;
    const auto through_addin = [&](std::uint32_t s, std::uint32_t type) {
        if (!client.send(request(type, s))) {
            return false;
        }
        const std::optional<bytes> answer = client.next_write();
        return answer.has_value() && !answer->empty() && (*answer)[0] == type + 1;
    };
    if (!through_addin(sequence++, remote_type::open_request)) {
        return fail("the add-in did not open its pad");
    }

    // The peer's core over a loopback stream, as the Linux peer serves its channel.
    auto [ours, peers] = sim::make_stream_pair();
    if (ours == nullptr) {
        return fail("no loopback stream");
    }
    sim::peer peer(std::move(peers));
    peer.add_pad(pad_path, std::make_shared<sim::pad>());
    stream_reader reader(*ours);
    const auto over_stream = [&](std::uint32_t s, std::uint32_t type) {
        const bytes message = request(type, s);
        if (!ours->write_all(message.data(), message.size())) {
            return false;
        }
        for (;;) {
            const remote_message_ptr m = reader.next();
            if (m == nullptr) {
                return false;
            }
            if (m->sequence == s) {
                return m->type == type + 1;
            }  // the peer's opening query
        }
    };
    if (!over_stream(sequence++, remote_type::open_request)) {
        return fail("the peer's core did not open its pad");
    }

    figures addin;
    figures stream;
    for (int block = 0; block < blocks; ++block) {
        if (!timed(addin, per_block, sequence,
                   [&](std::uint32_t s) {
                       return through_addin(s, remote_type::get_feature_request);
                   }) ||
            !timed(stream, per_block, sequence, [&](std::uint32_t s) {
                return over_stream(s, remote_type::get_feature_request);
            })) {
            return fail("a round trip failed");
        }
    }
    client.terminate();
    const double addin_median = addin.at(0.5);
    const double stream_median = stream.at(0.5);
    std::printf("feature round trips, %d blocks of %d each, taking turns (microseconds):\n", blocks,
                per_block);
    std::printf("  through the add-in:         median %8.1f  p90 %8.1f  p99 %8.1f\n", addin_median,
                addin.at(0.9), addin.at(0.99));
    std::printf("  peer core over a stream:    median %8.1f  p90 %8.1f  p99 %8.1f\n", stream_median,
                stream.at(0.9), stream.at(0.99));
    std::printf("  ratio of the medians:       %.2f\n",
                stream_median > 0 ? addin_median / stream_median : 0.0);
    std::printf("  the add-in's longest event on the client's thread: %lld us\n",
                static_cast<long long>(client.longest_event().count()));
    return client.violations().empty() ? 0 : fail("the add-in acted against the channel API");
}
