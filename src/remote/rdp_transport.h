#pragma once

// The MSRDP channel transport: pads attached to the client of a Remote Desktop session, reached
// over the static virtual channel "KLVANVC" after a 5-byte handshake; its monitor polls the
// session's connection state, where a remote session can appear at all.

#include "remote/channel_transport.h"

// The transport; it lasts until the process ends.
channel_transport &rdp_transport();

// Slots 0 and 1 by their own names, and the transport's session tag (0 until drawn).
inline bool rdp_connect() {
    return rdp_transport().start();
}
inline bool rdp_disconnect() {
    return rdp_transport().stop();
}
inline std::uint32_t rdp_session_tag() {
    return rdp_transport().session_tag();
}
