// ZEVA_SetImage end to end: decoding, packing and the image report to a simulated pad; and a
// picture too large for the pad, refused after decoding.

#include <benchmark/benchmark.h>

#include "platform/backends.h"
#include "sim/bmp_file.h"
#include "sim/hid_backend.h"
#include "zeva.h"

namespace {

zeva_session *image_session() {
    static sim::hid_backend hid;
    static zeva_session *session = [] {
        hid.add(sim::pad_interface("/dev/hidraw-bench-image", std::make_shared<sim::pad>()));
        platform::install_backends({.hid = &hid});
        ZEVA_Initialize();
        zeva_session *created = nullptr;
        ZEVA_CreateSession("/dev/hidraw-bench-image", &created);
        return created;
    }();
    return session;
}

std::uint32_t pattern(unsigned x, unsigned y) {
    return ((x / 8 + y / 8) % 2) != 0 ? sim::opaque_black : sim::opaque_white;
}

void set_image(benchmark::State &state, unsigned width, unsigned height) {
    zeva_session *session = image_session();
    if (session == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    const std::vector<std::uint8_t> file = sim::make_bmp(width, height, pattern);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ZEVA_SetImage(session, file.data(), static_cast<std::int32_t>(file.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}

void set_image_240x64_to_pad(benchmark::State &state) {
    set_image(state, 240, 64);
}
BENCHMARK(set_image_240x64_to_pad)->Unit(benchmark::kMicrosecond);

void set_image_800x480_refused_for_size(benchmark::State &state) {
    set_image(state, 800, 480);
}
BENCHMARK(set_image_800x480_refused_for_size)->Unit(benchmark::kMicrosecond);

}  // namespace
