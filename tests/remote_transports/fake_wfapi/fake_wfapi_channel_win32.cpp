/*
 * Carries the fake library's channel over an IPv4 TCP connection and leaves failures in the
 * thread's last error. Winsock errors are copied there from WSAGetLastError, so callers look in
 * one place for both kinds. connect_channel hands out a heap record that owns the socket, and
 * close_channel ends both, so no read or write may still be using the record by then. wake_channel
 * keeps the record and only makes a waiting read return.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "fake_wfapi_channel.h"

namespace fake_wfapi {

struct channel {
    SOCKET socket;
};

void fail(failure kind) {
    switch (kind) {
        case failure::invalid_argument:
            SetLastError(ERROR_INVALID_PARAMETER);
            return;
        case failure::invalid_handle:
            SetLastError(ERROR_INVALID_HANDLE);
            return;
        case failure::not_found:
            SetLastError(ERROR_FILE_NOT_FOUND);
            return;
        case failure::io_error:
            SetLastError(ERROR_IO_DEVICE);
            return;
        case failure::not_supported:
            SetLastError(ERROR_NOT_SUPPORTED);
            return;
        case failure::reset:
            SetLastError(ERROR_CONNECTION_ABORTED);
            return;
    }
}

std::uint32_t last_error() {
    return GetLastError();
}

void set_last_error(std::uint32_t code) {
    SetLastError(code);
}

// The address is "127.0.0.1:<port>".
channel *connect_channel(const std::string &address) {
    static std::once_flag started;
    // Winsock must be started before any socket call; call_once does this a single time even when
    // several threads connect together.
    std::call_once(started, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        fail(failure::not_found);
        return nullptr;
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<u_short>(std::stoul(address.substr(colon + 1))));
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &where.sin_addr) != 1) {
        fail(failure::not_found);
        return nullptr;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        SetLastError(static_cast<DWORD>(WSAGetLastError()));
        return nullptr;
    }
    if (::connect(s, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
        // The code is taken before closesocket, which may replace it.
        const int code = WSAGetLastError();
        ::closesocket(s);
        SetLastError(static_cast<DWORD>(code));
        return nullptr;
    }
    // Without this, small writes could be held back until earlier bytes are acknowledged.
    const BOOL no_delay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&no_delay),
                 sizeof no_delay);
    return new channel{s};
}

// A shut-down socket wakes its select at once and reads as ended.
void wake_channel(channel *opened) {
    ::shutdown(opened->socket, SD_BOTH);
}

void close_channel(channel *opened) {
    ::closesocket(opened->socket);
    delete opened;
}

bool read_channel(channel *opened, std::uint32_t timeout_ms, char *buffer, std::uint32_t capacity,
                  std::uint32_t &count) {
    count = 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(opened->socket, &readable);
    // select takes seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval limit{static_cast<long>(timeout_ms / 1000),
                  static_cast<long>(timeout_ms % 1000) * 1000};
    // A null limit waits without end; Winsock ignores the first argument.
    const int ready =
        ::select(0, &readable, nullptr, nullptr, timeout_ms == 0xFFFFFFFFU ? nullptr : &limit);
    if (ready == SOCKET_ERROR) {
        SetLastError(static_cast<DWORD>(WSAGetLastError()));
        return false;
    }
    // The time limit passed with no byte, which is a success with count 0.
    if (ready == 0) {
        return true;
    }
    const int n = ::recv(opened->socket, buffer, static_cast<int>(capacity), 0);
    if (n < 0) {
        SetLastError(static_cast<DWORD>(WSAGetLastError()));
        return false;
    }
    // An orderly end is no Winsock error, so the failure is set here.
    if (n == 0) {
        fail(failure::reset);
        return false;
    }
    count = static_cast<std::uint32_t>(n);
    return true;
}

bool write_channel(channel *opened, const char *bytes, std::uint32_t length) {
    std::uint32_t sent = 0;
    // send may take fewer bytes than offered: if 4 of 10 go out, the next round offers the 6 from
    // offset 4. A length of 0 succeeds without a send.
    while (sent < length) {
        const int n = ::send(opened->socket, bytes + sent, static_cast<int>(length - sent), 0);
        if (n <= 0) {
            SetLastError(static_cast<DWORD>(WSAGetLastError()));
            return false;
        }
        sent += static_cast<std::uint32_t>(n);
    }
    return true;
}

}  // namespace fake_wfapi
