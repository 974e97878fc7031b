#include "sim/session_watch.h"

#include <utility>

#include "platform/thread.h"
#include "sim/signature_script.h"

namespace sim {

namespace {
constexpr std::uint8_t session_start_report = 10;
}  // namespace

session_watching_hid::session_watching_hid(std::FILE *record)
    : hid_decorator(hid), record_(record) {}

void session_watching_hid::wait_for_session_start() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return session_starts_ > seen_; });
    seen_ = session_starts_;
}

bool session_watching_hid::set_feature(platform::hid::device_handle &handle,
                                       const std::uint8_t *bytes, std::size_t length) {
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

bool session_watching_hid::write(platform::hid::device_handle &handle, const std::uint8_t *bytes,
                                 std::size_t length) {
    const bool sent = hid_decorator::write(handle, bytes, length);
    if (sent) {
        write_record("output ", bytes, length);
    }
    return sent;
}

void session_watching_hid::write_record(const char *kind, const std::uint8_t *bytes,
                                        std::size_t length) {
    if (record_ == nullptr) {
        return;
    }
    const std::lock_guard guard(lock_);
    std::fputs(kind, record_);
    for (std::size_t i = 0; i < length; ++i) {
        std::fprintf(record_, "%02x", bytes[i]);
    }
    std::fputc('\n', record_);
    std::fflush(record_);
}

void sign_at_every_session(session_watching_hid &hid, std::shared_ptr<pad> pad) {
    // The module's kind of thread: a std::thread detached at once sometimes never runs with
    // mingw's winpthreads under Wine.
    platform::start_detached_thread([&hid, pad = std::move(pad)] {
        for (;;) {
            hid.wait_for_session_start();
            sign_and_tap_ok(*pad);
        }
    });
}

}  // namespace sim
