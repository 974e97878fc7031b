#pragma once

// The simulated HID stack with an ear for the session-start report (10), so that a simulated pad
// can sign when a host starts a session, and optionally a record of what the pad is sent: a line
// "feature HEX" or "output HEX" for each report, flushed at once, as others read it while the pad
// is still up.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "sim/hid_backend.h"
#include "sim/hid_decorator.h"

namespace sim {

class session_watching_hid final : public hid_decorator {
  public:
    // record: a file to write the reports sent to, or none.
    explicit session_watching_hid(std::FILE *record = nullptr);

    hid_backend hid;

    // Waits for the next session-start report sent to the pad.
    void wait_for_session_start();

    bool set_feature(platform::hid::device_handle &handle, const std::uint8_t *bytes,
                     std::size_t length) override;
    bool write(platform::hid::device_handle &handle, const std::uint8_t *bytes,
               std::size_t length) override;

  private:
    void write_record(const char *kind, const std::uint8_t *bytes, std::size_t length);

    std::FILE *record_;
    std::mutex lock_;  // the counts and the record file
    std::condition_variable changed_;
    unsigned session_starts_ = 0;
    unsigned seen_ = 0;
};

// From now until the process ends, a signer writes the scripted signature at the pad and taps OK
// (sign_and_tap_ok) after each session start that the stack sees: the built-in pad of the
// simulated builds. Returns at once.
void sign_at_every_session(session_watching_hid &hid, std::shared_ptr<pad> pad);

}  // namespace sim
