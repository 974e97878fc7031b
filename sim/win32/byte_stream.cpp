// The byte stream over a loopback TCP connection, with Winsock.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/event.h"
#include "platform/win32/win32.h"
#include "sim/win32/socket_stream.h"

namespace sim {
namespace {

using platform::win32_backend::unique_handle;

class socket_stream final : public byte_stream {
  public:
    // A socket whose reads are told by an event (and are then non-blocking), beside the event of
    // the end of reading that shut_down_reading sets, since Winsock wakes no waiting reader for it.
    explicit socket_stream(SOCKET s)
        : socket_(s),
          readable_(WSACreateEvent()),
          ended_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        if (readable_.get() == nullptr || !ended_ ||
            WSAEventSelect(socket_, readable_.get(), FD_READ | FD_CLOSE) != 0) {
            broken_ = true;
        }
        const BOOL no_delay = TRUE;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&no_delay),
                     sizeof no_delay);
    }
    ~socket_stream() override { ::closesocket(socket_); }
    socket_stream(const socket_stream &) = delete;
    socket_stream &operator=(const socket_stream &) = delete;

    bool write_all(const std::uint8_t *bytes, std::size_t length) override {
        std::size_t sent = 0;
        while (sent < length) {
            const int piece = static_cast<int>(std::min<std::size_t>(length - sent, 1 << 20));
            const int n = ::send(socket_, reinterpret_cast<const char *>(bytes + sent), piece, 0);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
                // The other end has not taken enough yet: wait until there is room.
                fd_set writable;
                FD_ZERO(&writable);
                FD_SET(socket_, &writable);
                if (::select(0, nullptr, &writable, nullptr, nullptr) == SOCKET_ERROR) {
                    return false;
                }
                continue;
            }
            return false;
        }
        return true;
    }

    read_result read_beside(std::uint8_t *buffer, std::size_t capacity, std::size_t &count,
                            bool wait, const platform::event *const *events,
                            std::size_t event_count, int timeout_ms, std::size_t &which) override {
        count = 0;
        if (broken_) {
            return read_result::failed;
        }
        for (;;) {
            if (WaitForSingleObject(ended_.get(), 0) == WAIT_OBJECT_0) {
                return read_result::ended;
            }
            const int n = ::recv(socket_, reinterpret_cast<char *>(buffer),
                                 static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)), 0);
            if (n > 0) {
                count = static_cast<std::size_t>(n);
                return read_result::data;
            }
            if (n == 0) {
                return read_result::ended;
            }
            const int error = WSAGetLastError();
            if (error == WSAESHUTDOWN || error == WSAECONNRESET || error == WSAECONNABORTED) {
                return read_result::ended;
            }
            if (error != WSAEWOULDBLOCK) {
                return read_result::failed;
            }
            if (!wait) {
                return read_result::nothing_yet;
            }
            HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {ended_.get(), readable_.get()};
            std::size_t index_of[MAXIMUM_WAIT_OBJECTS] = {};
            DWORD watched = 2;
            for (std::size_t i = 0; i < event_count && watched < MAXIMUM_WAIT_OBJECTS; ++i) {
                if (const HANDLE h = platform::win32_backend::event_handle(events[i]);
                    h != nullptr) {
                    index_of[watched] = i;
                    handles[watched++] = h;
                }
            }
            const DWORD woke = WaitForMultipleObjects(
                watched, handles, FALSE,
                timeout_ms == platform::wait_forever ? INFINITE : static_cast<DWORD>(timeout_ms));
            if (woke == WAIT_TIMEOUT) {
                return read_result::nothing_yet;
            }
            if (woke - WAIT_OBJECT_0 >= 2 && woke - WAIT_OBJECT_0 < watched) {
                which = index_of[woke - WAIT_OBJECT_0];
                return read_result::stopped;
            }
            if (woke == WAIT_OBJECT_0 + 1) {
                WSANETWORKEVENTS network{};
                WSAEnumNetworkEvents(socket_, readable_.get(), &network);  // resets the event
            } else if (woke != WAIT_OBJECT_0) {
                return read_result::failed;
            }
        }
    }

    void shut_down_reading() override {
        ::shutdown(socket_, SD_RECEIVE);
        SetEvent(ended_.get());
    }
    void shut_down() override {
        ::shutdown(socket_, SD_BOTH);
        SetEvent(ended_.get());
    }

  private:
    SOCKET socket_;
    unique_handle readable_;  // a WSAEVENT is an event handle
    unique_handle ended_;
    bool broken_ = false;
};

void close_socket(SOCKET s) {
    if (s != INVALID_SOCKET) {
        ::closesocket(s);
    }
}

}  // namespace

void start_winsock() {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

stream_ptr adopt_socket(std::uintptr_t s) {
    try {
        return std::make_unique<socket_stream>(static_cast<SOCKET>(s));
    } catch (...) {
        close_socket(static_cast<SOCKET>(s));
        throw;
    }
}

std::pair<stream_ptr, stream_ptr> make_stream_pair() {
    start_winsock();
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int size = sizeof address;
    const bool connected =
        listener != INVALID_SOCKET &&
        ::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0 &&
        (client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET &&
        ::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        (server = ::accept(listener, nullptr, nullptr)) != INVALID_SOCKET;
    close_socket(listener);
    if (!connected) {
        close_socket(client);
        close_socket(server);
        return {};
    }
    stream_ptr first = adopt_socket(client);
    return {std::move(first), adopt_socket(server)};
}

}  // namespace sim
