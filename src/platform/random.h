#pragma once

#include <cstdint>

namespace platform {

// The runtime's pseudo-random generator: seeded, then drawing values from 0 to 32767.
class random_source {
  public:
    virtual ~random_source() = default;
    virtual void seed(std::uint32_t value) = 0;
    virtual std::uint32_t draw() = 0;
};

}  // namespace platform
