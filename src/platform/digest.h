#pragma once

// A pad's identity digest (MD5), from the system's own cryptography: libcrypto on Linux, CNG on
// Windows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

using md5_digest = std::array<std::uint8_t, 16>;

// The MD5 of the bytes; none when the system cannot compute it.
std::optional<md5_digest> md5(const std::uint8_t *bytes, std::size_t length);

}  // namespace platform
