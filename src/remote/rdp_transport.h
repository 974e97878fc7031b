#pragma once

// The MSRDP channel transport: pads attached to the client of a remote-desktop session, reached
// over the static virtual channel "KLVANVC" after a 5-byte handshake.

#include <cstdint>

#include "device/device.h"

extern const kelvane_transport rdp_transport;

// Slots 0 and 1.
std::int32_t rdp_connect();
std::int32_t rdp_disconnect();

// The transport's session tag; 0 until drawn.
std::uint32_t rdp_session_tag();
