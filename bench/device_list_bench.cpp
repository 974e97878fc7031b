// Listing pads through the exports: enumeration of simulated interfaces and the block built for
// the host.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/backends.h"
#include "sim/hid_backend.h"
#include "zeva.h"

namespace {

sim::hid_backend &simulated_hid() {
    static sim::hid_backend hid;
    static const bool installed = [] {
        for (int i = 0; i < 8; ++i) {
            hid.add(sim::pad_interface("/dev/hidraw" + std::to_string(i),
                                       std::make_shared<sim::pad>()));
        }
        platform::install_backends({.hid = &hid});
        ZEVA_Initialize();
        return true;
    }();
    (void)installed;
    return hid;
}

void device_list_of_eight_pads(benchmark::State &state) {
    simulated_hid();
    for (auto _ : state) {
        char **block = nullptr;
        std::int32_t count = 0;
        ZEVA_GetDeviceList(&block, &count);
        benchmark::DoNotOptimize(block);
        ZEVA_FreeDeviceList(block);
    }
}
BENCHMARK(device_list_of_eight_pads);

}  // namespace
