// What a test build of a front serves: with KLVANVC_SIMULATED_PAD=1 a simulated pad under
// /dev/hidraw-sim0 that signs by itself once a session has started on it (report 10), with =still
// one that never signs, and otherwise this machine's pads. KLVANVC_RECORD=FILE appends each report
// the simulated pad is sent to FILE, as "feature HEX" or "output HEX", one a line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "peer/served_pads.h"
#include "sim/notices_backend.h"
#include "sim/session_watch.h"

namespace peer {

namespace {

constexpr const char *simulated_pad_path = "/dev/hidraw-sim0";

served_pads simulated_pad(const char *record_file, bool signs) {
    std::FILE *record = record_file == nullptr ? nullptr : std::fopen(record_file, "a");
    // They live until the process ends, as the system's backends do; the signer never stops.
    auto *hid = new sim::session_watching_hid(record);
    auto *notices = new sim::notices_backend;
    auto pad = std::make_shared<sim::pad>();
    hid->hid.add(sim::pad_interface(simulated_pad_path, pad));
    if (signs) {
        sim::sign_at_every_session(*hid, std::move(pad));
    }
    return {local_pads(*hid), notices};
}

}  // namespace

served_pads pads_to_serve() {
    static const served_pads served = [] {
        const char *wanted = std::getenv("KLVANVC_SIMULATED_PAD");
        const bool signs = wanted != nullptr && std::strcmp(wanted, "1") == 0;
        if (!signs && (wanted == nullptr || std::strcmp(wanted, "still") != 0)) {
            return machine_pads();
        }
        return simulated_pad(std::getenv("KLVANVC_RECORD"), signs);
    }();
    return served;
}

}  // namespace peer
