// The stand-in client's endpoint on Windows: a loopback TCP listener.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "doubles/remote_doubles.h"
#include "platform/backends.h"
#include "sim/win32/socket_stream.h"

namespace test {

struct client_endpoint::state {
    std::string address;
    SOCKET listener = INVALID_SOCKET;
    std::thread acceptor;
    std::atomic<bool> ending{false};
    mutable std::mutex lock;
    int connections = 0;              // guarded by lock
    SOCKET current = INVALID_SOCKET;  // guarded by lock; the stream owns it
};

client_endpoint::client_endpoint(peer_pool &pool) : state_(std::make_unique<state>()) {
    sim::start_winsock();
    state_->listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof where;
    if (state_->listener == INVALID_SOCKET ||
        ::bind(state_->listener, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0 ||
        ::listen(state_->listener, 8) != 0 ||
        ::getsockname(state_->listener, reinterpret_cast<sockaddr *>(&where), &size) != 0) {
        throw std::runtime_error("cannot listen");
    }
    state_->address = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));
    state_->acceptor = std::thread([s = state_.get(), &pool] {
        for (;;) {
            // Closing the listener ends the wait.
            const SOCKET accepted = ::accept(s->listener, nullptr, nullptr);
            if (accepted == INVALID_SOCKET) {
                if (s->ending) {
                    return;
                }
                continue;
            }
            {
                const std::lock_guard guard(s->lock);
                ++s->connections;
                s->current = accepted;
            }
            pool.serve(sim::adopt_socket(static_cast<std::uintptr_t>(accepted)));
        }
    });
}

client_endpoint::~client_endpoint() {
    state_->ending = true;
    ::closesocket(state_->listener);
    state_->acceptor.join();
}

const std::string &client_endpoint::address() const {
    return state_->address;
}

int client_endpoint::connections() const {
    const std::lock_guard guard(state_->lock);
    return state_->connections;
}

void client_endpoint::hang_up() {
    const std::lock_guard guard(state_->lock);
    if (state_->current != INVALID_SOCKET) {
        ::shutdown(state_->current, SD_BOTH);
    }
}

void *load_library_as_the_module_does() {
    return reinterpret_cast<void *>(
        ::LoadLibraryA(platform::citrix_channel_backend().library_file()));
}

void *library_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace test
