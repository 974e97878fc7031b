#include "peer/simulated_pad.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/backends.h"
#include "platform/thread.h"
#include "sim/notices_backend.h"
#include "sim/session_watch.h"
#include "sim/signature_script.h"

namespace peer {

void install_simulated_pad(const std::string &record_file, bool signs) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::FILE *record = record_file.empty() ? nullptr : std::fopen(record_file.c_str(), "a");
        // They live until the process ends, as installed backends do; the signer never stops.
        auto *hid = new sim::session_watching_hid(record);
        auto *notices = new sim::notices_backend;
        auto pad = std::make_shared<sim::pad>();
        hid->hid.add(sim::pad_interface(simulated_pad_path, pad));
        platform::install_backends({.hid = hid, .device_notices = notices});
        if (!signs) {
            return;
        }
        platform::start_detached_thread([hid, pad = std::move(pad)] {
            for (;;) {
                hid->wait_for_session_start();
                sim::sign_and_tap_ok(*pad);
            }
        });
    });
}

bool install_simulated_pad_from_environment() {
    const char *wanted = std::getenv(simulated_pad_variable);
    const bool signs = wanted != nullptr && std::strcmp(wanted, "1") == 0;
    if (!signs && (wanted == nullptr || std::strcmp(wanted, "still") != 0)) {
        return false;
    }
    const char *record = std::getenv(record_variable);
    install_simulated_pad(record == nullptr ? std::string() : std::string(record), signs);
    return true;
}

}  // namespace peer
