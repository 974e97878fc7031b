#pragma once

#include <cstdint>

namespace platform {

class clock_source {
  public:
    virtual ~clock_source() = default;
    // Seconds since the epoch.
    virtual std::uint64_t now_seconds() = 0;
    // Sleeps the calling thread.
    virtual void sleep_ms(unsigned milliseconds) = 0;
};

}  // namespace platform
