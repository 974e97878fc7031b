#include "doubles/linux/fake_chansrv.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/deadline.h"
#include "platform/linux/fd_io.h"
#include "remote/protocol.h"

namespace test {
namespace {

// Reads exactly length bytes unless the stream ends, the limit passes or wake_fd fires.
bool read_exactly(int fd, int wake_fd, std::uint8_t *bytes, std::size_t length, int limit_ms) {
    const platform::deadline limit(limit_ms);
    std::size_t got = 0;
    while (got < length) {
        if (limit.passed()) {
            return false;
        }
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(entries, 2, limit.remaining_ms()) <= 0 || (entries[1].revents & POLLIN) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        const ssize_t n = ::recv(fd, bytes + got, length - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

using platform::linux_backend::write_all;

// Waits until the other end of a Unix stream socket has read every byte written to it (the
// socket's send queue counts the bytes the reader has not taken yet), or the limit passes.
void wait_until_read(int fd, int limit_ms) {
    const platform::deadline limit(limit_ms);
    int unread = 0;
    while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && !limit.passed()) {
        std::this_thread::yield();
    }
}

std::uint32_t le32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The client's side of the channel: a peer on a socketpair, and the thread that carries the
// peer's bytes to the module once the connection runs.
struct fake_chansrv::client {
    int fd = -1;
    std::thread down;
    std::atomic<bool> ended{false};
};

fake_chansrv::fake_chansrv(peer_server serve, on_leave leaving)
    : serve_peer_(std::move(serve)), leaving_(leaving) {
    char pattern[] = "/tmp/kelvane-chansrv.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("no temporary folder");
    }
    folder_ = pattern;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot listen");
    }
    ::setenv("XRDP_SOCKET_PATH", folder_.c_str(), 1);
    ::setenv("DISPLAY", ":10", 1);
    ::setenv("XRDP_SESSION", "1", 1);
    acceptor_ = std::thread([this] { accept_loop(); });
}

fake_chansrv::~fake_chansrv() {
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
        ++hang_up_generation_;
    }
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        const std::lock_guard guard(lock_);
        workers.swap(workers_);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(socket_path().c_str());
    ::rmdir(folder_.c_str());
}

void fake_chansrv::set_status(std::uint32_t status) {
    const std::lock_guard guard(lock_);
    status_ = status;
}

void fake_chansrv::set_status_silent(bool silent) {
    const std::lock_guard guard(lock_);
    status_silent_ = silent;
}

void fake_chansrv::set_handshake(handshake mode) {
    const std::lock_guard guard(lock_);
    mode_ = mode;
}

void fake_chansrv::client_leaves() {
    std::unique_lock guard(lock_);
    client_present_ = false;
    ++leave_generation_;
    leave_acks_ = 0;
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return leave_acks_ >= relaying_; });
}

void fake_chansrv::client_returns() {
    const std::lock_guard guard(lock_);
    client_present_ = true;
    ++return_generation_;
}

void fake_chansrv::hang_up() {
    {
        const std::lock_guard guard(lock_);
        ++hang_up_generation_;
    }
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
}

int fake_chansrv::ended() const {
    const std::lock_guard guard(lock_);
    return ended_;
}

int fake_chansrv::connections() const {
    const std::lock_guard guard(lock_);
    return connections_;
}

std::vector<std::vector<std::uint8_t>> fake_chansrv::open_requests() const {
    const std::lock_guard guard(lock_);
    return open_requests_;
}

std::vector<std::vector<std::uint8_t>> fake_chansrv::handshakes() const {
    const std::lock_guard guard(lock_);
    return handshakes_;
}

bool fake_chansrv::wait_relayed(int count, int limit_ms) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(limit_ms),
                             [&] { return relayed_ >= count; });
}

void fake_chansrv::accept_loop() {
    for (;;) {
        pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            continue;
        }
        {
            const std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
        }
        if ((entries[1].revents & POLLIN) != 0) {
            // A control change: the workers watch the generations themselves; drain the pipe
            // only when no connection is being set up.
            char bytes[16];
            (void)!::read(wake_[0], bytes, sizeof bytes);
        }
        if ((entries[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const std::lock_guard guard(lock_);
                ++connections_;
                workers_.emplace_back([this, fd] { serve(fd); });
            }
        }
    }
}

void fake_chansrv::serve(int module_fd) {
    int own_wake[2];
    if (::pipe2(own_wake, O_CLOEXEC) != 0) {
        ::close(module_fd);
        return;
    }
    int leave_seen = 0;
    int hang_seen = 0;
    bool present = true;
    handshake mode = handshake::reply;
    std::uint32_t status = 0;
    bool silent = false;
    {
        const std::lock_guard guard(lock_);
        leave_seen = leave_generation_;
        hang_seen = hang_up_generation_;
        present = client_present_;
        mode = mode_;
        status = status_;
        silent = status_silent_;
    }
    auto changed = [&](bool &left, bool &hung) {
        const std::lock_guard guard(lock_);
        left = leave_generation_ != leave_seen;
        hung = hang_up_generation_ != hang_seen || stopping_;
    };
    // Waits until the module goes away or a hang-up is asked for.
    auto linger = [&] {
        for (;;) {
            pollfd entry{module_fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, 20);
            bool left = false;
            bool hung = false;
            changed(left, hung);
            if (hung) {
                return;
            }
            if (ready > 0) {
                std::uint8_t sink[256];
                if (::recv(module_fd, sink, sizeof sink, 0) <= 0) {
                    return;
                }
            }
        }
    };
    auto finish = [&] {
        ::close(module_fd);
        ::close(own_wake[0]);
        ::close(own_wake[1]);
        {
            const std::lock_guard guard(lock_);
            ++ended_;
        }
        changed_.notify_all();
    };

    std::uint8_t header[12];
    if (!read_exactly(module_fd, own_wake[0], header, sizeof header, 2000)) {
        finish();
        return;
    }
    const std::uint32_t name_length = le32(header + 8);
    std::vector<std::uint8_t> request(header, header + sizeof header);
    request.resize(sizeof header + name_length + 4);
    if (name_length > 64 || !read_exactly(module_fd, own_wake[0], request.data() + sizeof header,
                                          name_length + 4, 2000)) {
        finish();
        return;
    }
    {
        const std::lock_guard guard(lock_);
        open_requests_.push_back(request);
    }
    if (silent) {
        linger();
        finish();
        return;
    }
    const std::uint8_t answer[4] = {
        static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8),
        static_cast<std::uint8_t>(status >> 16), static_cast<std::uint8_t>(status >> 24)};
    if (!write_all(module_fd, answer, sizeof answer) || status != 0) {
        finish();
        return;
    }

    std::uint8_t query[5];
    if (!read_exactly(module_fd, own_wake[0], query, sizeof query, 2000)) {
        finish();
        return;
    }
    {
        const std::lock_guard guard(lock_);
        handshakes_.emplace_back(query, query + sizeof query);
    }
    if (!present || mode == handshake::silent) {
        linger();
        finish();
        return;
    }
    if (mode == handshake::query_only || mode == handshake::wrong_type) {
        // A client of another make: a query of its own with a sequence number below 10 (as the
        // module's requests never use) and no reply, or a message of another type.
        const std::uint8_t peer_query[5] = {17, 3, 0, 0, 0};
        const std::uint8_t other[5] = {9, 0, 0, 0, 0};
        write_all(module_fd, mode == handshake::query_only ? peer_query : other, 5);
        linger();
        finish();
        return;
    }
    // The client's peer, whose channel is open: it asked who we are as the channel opened. That
    // query reaches the module before the reply where the two channels opened together
    // (query_first); otherwise no program held the channel then, and the server dropped it.
    std::unique_ptr<client> peer = attach();
    std::uint8_t message[5] = {};
    bool replied = peer != nullptr && write_all(peer->fd, query, sizeof query);
    while (replied) {
        replied = read_exactly(peer->fd, own_wake[0], message, sizeof message, 2000);
        if (!replied || message[0] != remote_type::session_query) {
            break;
        }
        if (mode == handshake::query_first) {
            write_all(module_fd, message, sizeof message);
        }
    }
    if (!replied) {
        detach(peer);
        finish();
        return;
    }
    if (mode == handshake::reply_in_pieces) {
        // As a client whose reply crosses the network in two segments: the rest goes out once the
        // module has read the first byte, so that its first read gets that byte alone.
        write_all(module_fd, message, 1);
        wait_until_read(module_fd, 1000);
        write_all(module_fd, message + 1, sizeof message - 1);
    } else {
        write_all(module_fd, message, mode == handshake::reply_type_only ? 1 : sizeof message);
    }

    relay(module_fd, std::move(peer), leave_seen, hang_seen);
    finish();
}

std::unique_ptr<fake_chansrv::client> fake_chansrv::attach() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return nullptr;
    }
    serve_peer_(pair[0]);
    auto attached = std::make_unique<client>();
    attached->fd = pair[1];
    return attached;
}

void fake_chansrv::start_relaying(client &c, int module_fd) {
    c.down = std::thread([&c, module_fd] {
        std::uint8_t bytes[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd, bytes, sizeof bytes, 0);
            if (n <= 0) {
                break;
            }
            // Fails once the module's side is shut: the peer's bytes go nowhere then.
            (void)write_all(module_fd, bytes, static_cast<std::size_t>(n));
        }
        c.ended = true;
    });
    {
        const std::lock_guard guard(lock_);
        ++relayed_;
    }
    changed_.notify_all();
}

void fake_chansrv::detach(std::unique_ptr<client> &c) {
    if (c != nullptr) {
        ::shutdown(c->fd, SHUT_RDWR);
        if (c->down.joinable()) {
            c->down.join();
        }
        ::close(c->fd);
        c.reset();
    }
}

void fake_chansrv::relay(int module_fd, std::unique_ptr<client> current, int leave_seen,
                         int hang_seen) {
    int returns_seen = 0;
    {
        const std::lock_guard guard(lock_);
        returns_seen = return_generation_;
        ++relaying_;
    }
    start_relaying(*current, module_fd);
    bool module_writable = true;
    std::uint8_t bytes[4096];
    for (;;) {
        bool left = false;
        bool hung = false;
        bool returned = false;
        {
            const std::lock_guard guard(lock_);
            left = leave_generation_ != leave_seen;
            leave_seen = leave_generation_;
            hung = hang_up_generation_ != hang_seen || stopping_;
            returned = client_present_ && return_generation_ != returns_seen;
            returns_seen = return_generation_;
        }
        if (hung) {
            break;
        }
        if (left && leaving_ == on_leave::hangs_up && module_writable) {
            ::shutdown(module_fd, SHUT_WR);
            module_writable = false;
        }
        if (leaving_ == on_leave::keeps_socket) {
            if (left || (current != nullptr && current->ended)) {
                detach(current);
            }
            if (returned && current == nullptr) {
                // A new peer on the kept socket, its bytes carried at once, the query it sends
                // as its channel opens too.
                current = attach();
                if (current != nullptr) {
                    start_relaying(*current, module_fd);
                }
            }
        } else if (current == nullptr || current->ended) {
            break;  // the peer hung up: so does the server
        }
        if (left) {
            {
                const std::lock_guard guard(lock_);
                ++leave_acks_;
            }
            changed_.notify_all();
        }
        pollfd entry{module_fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(module_fd, bytes, sizeof bytes, 0);
        if (n <= 0) {
            break;  // the module closed the channel
        }
        if (current == nullptr) {
            break;  // a write with no client there: the socket is dropped
        }
        if (!write_all(current->fd, bytes, static_cast<std::size_t>(n))) {
            break;
        }
    }
    detach(current);
    ::shutdown(module_fd, SHUT_RDWR);
    {
        const std::lock_guard guard(lock_);
        --relaying_;
    }
    changed_.notify_all();
}

}  // namespace test
