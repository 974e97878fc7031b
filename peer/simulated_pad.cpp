#include "peer/simulated_pad.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/backends.h"
#include "platform/thread.h"
#include "sim/hid_backend.h"
#include "sim/hid_decorator.h"
#include "sim/notices_backend.h"
#include "sim/signature_script.h"

namespace peer {

namespace {

constexpr std::uint8_t session_start_report = 10;

// The simulated stack with a recorder of what the pad is sent and an ear for session starts.
class watched_hid final : public sim::hid_decorator {
  public:
    explicit watched_hid(std::FILE *record) : hid_decorator(hid), record_(record) {}

    sim::hid_backend hid;

    void wait_for_session_start() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return session_starts_ > seen_; });
        seen_ = session_starts_;
    }

    bool set_feature(platform::hid::device_handle &handle, const std::uint8_t *bytes,
                     std::size_t length) override {
        const bool sent = hid_decorator::set_feature(handle, bytes, length);
        if (sent) {
            write_record("feature ", bytes, length);
        }
        if (sent && length > 0 && bytes[0] == session_start_report) {
            {
                const std::lock_guard guard(lock_);
                ++session_starts_;
            }
            changed_.notify_all();
        }
        return sent;
    }
    bool write(platform::hid::device_handle &handle, const std::uint8_t *bytes,
               std::size_t length) override {
        const bool sent = hid_decorator::write(handle, bytes, length);
        if (sent) {
            write_record("output ", bytes, length);
        }
        return sent;
    }

  private:
    void write_record(const char *kind, const std::uint8_t *bytes, std::size_t length) {
        if (record_ == nullptr) {
            return;
        }
        const std::lock_guard guard(lock_);
        std::fputs(kind, record_);
        for (std::size_t i = 0; i < length; ++i) {
            std::fprintf(record_, "%02x", bytes[i]);
        }
        std::fputc('\n', record_);
        std::fflush(record_);  // read by others while the pad is still up
    }

    std::FILE *record_;
    std::mutex lock_;  // the counts and the record file
    std::condition_variable changed_;
    unsigned session_starts_ = 0;
    unsigned seen_ = 0;
};

}  // namespace

void install_simulated_pad(const std::string &record_file, bool signs) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::FILE *record = record_file.empty() ? nullptr : std::fopen(record_file.c_str(), "a");
        // They live until the process ends, as installed backends do; the signer never stops.
        auto *hid = new watched_hid(record);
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
