#pragma once

// Bytes on the benchmark's sockets: whole reads, socket pairs whose far end goes to a child, and
// protocol messages as the module's codec encodes them.

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "load/processes.h"
#include "remote/protocol.h"

namespace load {

// Reads exactly length bytes; false when the stream ends or fails first.
inline bool receive_exactly(int fd, std::uint8_t *bytes, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, bytes + got, length - got, MSG_WAITALL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A connected Unix stream pair: here stays, there (moved above the child's numbers) goes to a
// child.
inline bool socket_pair(int &here, int &there) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    here = ends[0];
    there = move_high(ends[1]);
    return true;
}

inline std::vector<std::uint8_t> encoded(const remote_message &message) {
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return {};
    }
    return {encoding.bytes.begin(), encoding.bytes.begin() + encoding.length};
}

// The sequence number of an encoded message lives in header bytes 1 to 4.
inline void copy_sequence(std::uint8_t *to, const std::uint8_t *from) {
    for (int i = 1; i <= 4; ++i) {
        to[i] = from[i];
    }
}

inline void put_sequence(std::uint8_t *message, std::uint32_t sequence) {
    for (int i = 1; i <= 4; ++i) {
        message[i] = static_cast<std::uint8_t>(sequence >> (8 * (i - 1)));
    }
}

}  // namespace load
