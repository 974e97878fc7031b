// The static virtual channel of an xrdp session: xrdp's channel server (chansrv) hands programs
// inside the session their channels over a Unix socket, one connection per channel. After an open
// request and its status the connection is the channel's raw byte stream.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/deadline.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/native.h"
#include "platform/linux/wait.h"

namespace platform::linux_backend {
namespace {

constexpr int status_limit_ms = 1000;
// A peer that stops reading must not hold a writer (and the close after it) for ever.
constexpr int write_limit_ms = 5000;
constexpr std::uint32_t state_active = 0;
constexpr std::uint32_t state_disconnected = 4;

bool in_xrdp_session() {
    return std::getenv("XRDP_SESSION") != nullptr;
}

// The display number of DISPLAY: ":10" and ":10.0" (and "host:10.0") give 10.
bool display_number(unsigned &number) {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr) {
        return false;
    }
    const char *colon = std::strrchr(display, ':');
    if (colon == nullptr || colon[1] < '0' || colon[1] > '9') {
        return false;
    }
    unsigned long value = 0;
    const char *p = colon + 1;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535) {
            return false;
        }
        ++p;
    }
    if (*p != '\0' && *p != '.') {
        return false;
    }
    number = static_cast<unsigned>(value);
    return true;
}

bool socket_exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Where chansrv listens for this session; false with errno when it cannot be told.
bool socket_path(std::string &path) {
    unsigned display = 0;
    if (!display_number(display)) {
        errno = EINVAL;
        return false;
    }
    const std::string file = "xrdpapi_" + std::to_string(display);
    if (const char *folder = std::getenv("XRDP_SOCKET_PATH"); folder != nullptr) {
        path = std::string(folder) + "/" + file;
        return true;
    }
    const std::string folders[] = {"/run/xrdp/" + std::to_string(::getuid()) + "/",
                                   "/run/xrdp/sockdir/", "/tmp/.xrdp/"};
    for (const std::string &folder : folders) {
        if (socket_exists(folder + file)) {
            path = folder + file;
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

void put_u32(std::vector<std::uint8_t> &out, std::uint32_t value) {
    std::uint8_t bytes[4];
    kelvane_put_le32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Reads exactly length bytes within limit_ms: ETIMEDOUT when they do not come in time,
// ECONNRESET when the server hangs up first.
bool receive_exactly(int fd, std::uint8_t *bytes, std::size_t length, int limit_ms) {
    const deadline limit(limit_ms);
    std::size_t got = 0;
    while (got < length) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, limit.remaining_ms());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        const ssize_t n = ::recv(fd, bytes + got, length - got, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool owned_by_us_or_root(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return false;
    }
    if (peer.uid != ::getuid() && peer.uid != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// One channel connection to chansrv; after the open it carries the channel's raw bytes.
class xrdp_channel_stream final : public channel::rdp_channel {
  public:
    explicit xrdp_channel_stream(int fd) : fd_(fd) {}
    ~xrdp_channel_stream() override { ::close(fd_); }
    xrdp_channel_stream(const xrdp_channel_stream &) = delete;
    xrdp_channel_stream &operator=(const xrdp_channel_stream &) = delete;

    bool hung_up() const {
        if (hung_up_.load()) {
            return true;
        }
        pollfd entry{fd_, POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    }

    bool write(const std::uint8_t *bytes, std::size_t length) override {
        const std::lock_guard lock(write_lock_);
        if (!write_all(fd_, bytes, length)) {
            // Whatever went wrong (a hang-up, or a time limit that may have cut a message in
            // two), the stream can no longer be trusted to be in step.
            const int code = errno;
            hung_up_.store(true);
            errno = code;
            return false;
        }
        return true;
    }

    bool read_with_limit(std::uint8_t *buffer, std::size_t capacity, int timeout_ms,
                         std::size_t &count) override {
        count = 0;
        const deadline limit(timeout_ms);
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, limit.remaining_ms());
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (ready == 0) {
                return true;  // nothing came in time
            }
            const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                    continue;
                }
                return false;
            }
            if (n == 0) {
                hung_up_.store(true);  // the stream ended: nothing will come
            }
            count = static_cast<std::size_t>(n);
            return true;
        }
    }

    std::optional<std::vector<std::uint8_t>> query_file() override {
        const auto file = static_cast<std::intptr_t>(fd_);
        std::vector<std::uint8_t> value(sizeof file);
        std::memcpy(value.data(), &file, sizeof file);
        return value;
    }

    bool reads_beside_events() const override { return true; }

    channel::read_result read(std::uint8_t *buffer, std::size_t capacity,
                              const channel::read_wait &wait) override {
        for (;;) {
            short revents = 0;
            const int woke = wait_fd_or_events(fd_, POLLIN, &revents, wait.events.data(),
                                               wait.events.size(), wait.timeout_ms);
            if (woke >= 0 && static_cast<std::size_t>(woke) < wait.events.size()) {
                return channel::read_result::on_event(static_cast<std::size_t>(woke));
            }
            if (woke == wait_timed_out) {
                return channel::read_result::timed_out();
            }
            if (woke < 0) {
                return channel::read_result::failed();
            }
            // Data or a hang-up: the receive tells which. Nothing is left pending afterwards.
            const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                    continue;
                }
                hung_up_.store(true);
                return channel::read_result::failed();
            }
            if (n == 0) {
                hung_up_.store(true);
                errno = ECONNRESET;
                return channel::read_result::failed();
            }
            return channel::read_result::data(static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    std::mutex write_lock_;
    std::atomic<bool> hung_up_{false};
};

class xrdp_rdp_backend;

// Every open stream is known to the backend, which answers the session's state from them.
class registered_stream final : public channel::rdp_channel {
  public:
    registered_stream(xrdp_rdp_backend &backend, std::unique_ptr<xrdp_channel_stream> opened);
    ~registered_stream() override;
    registered_stream(const registered_stream &) = delete;
    registered_stream &operator=(const registered_stream &) = delete;

    bool write(const std::uint8_t *bytes, std::size_t length) override {
        return stream_->write(bytes, length);
    }
    bool reads_beside_events() const override { return true; }
    channel::read_result read(std::uint8_t *buffer, std::size_t capacity,
                              const channel::read_wait &wait) override {
        return stream_->read(buffer, capacity, wait);
    }
    bool read_with_limit(std::uint8_t *buffer, std::size_t capacity, int timeout_ms,
                         std::size_t &count) override {
        return stream_->read_with_limit(buffer, capacity, timeout_ms, count);
    }
    std::optional<std::vector<std::uint8_t>> query_file() override { return stream_->query_file(); }

  private:
    xrdp_rdp_backend &backend_;
    std::unique_ptr<xrdp_channel_stream> stream_;
};

class xrdp_rdp_backend final : public channel::rdp_backend {
  public:
    // Made when the module starts; sesman puts XRDP_SESSION into the environment of a session's
    // processes, and a process started outside one never joins one later.
    xrdp_rdp_backend() : started_in_session_(in_xrdp_session()) {}

    std::unique_ptr<channel::rdp_channel> open(const char *name) override {
        if (!in_xrdp_session()) {
            errno = ENOTCONN;
            return nullptr;
        }
        std::string path;
        if (!socket_path(path)) {
            return nullptr;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return nullptr;
        }
        // Closes the descriptor on every failure from here on; errno stays as the failure left it.
        std::unique_ptr<xrdp_channel_stream> stream;
        try {
            stream = std::make_unique<xrdp_channel_stream>(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        auto fail = [&stream] {
            const int code = errno;
            stream.reset();
            errno = code;
            return nullptr;
        };
        // Set before the connect, which waits under the same limit when the server's backlog
        // is full (a server that hangs without accepting).
        const timeval send_limit{write_limit_ms / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets interface
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            return fail();
        }
        if (!owned_by_us_or_root(fd)) {
            return fail();
        }

        const auto name_length = static_cast<std::uint32_t>(std::strlen(name));
        std::vector<std::uint8_t> request;
        put_u32(request, 16 + name_length);
        put_u32(request, 0);
        put_u32(request, name_length);
        request.insert(request.end(), name, name + name_length);
        put_u32(request, 0);
        if (!write_all(fd, request.data(), request.size())) {
            return fail();
        }
        std::uint8_t status[4];
        if (!receive_exactly(fd, status, sizeof status, status_limit_ms)) {
            return fail();
        }
        if (status[0] != 0 || status[1] != 0 || status[2] != 0 || status[3] != 0) {
            errno = ECONNREFUSED;
            return fail();
        }
        return std::make_unique<registered_stream>(*this, std::move(stream));
    }

    // Active within an xrdp session unless a channel was hung up: chansrv tells a program
    // nothing when the client leaves.
    std::optional<std::uint32_t> connection_state() override {
        if (!in_xrdp_session()) {
            errno = ENOTCONN;
            return std::nullopt;
        }
        const std::lock_guard lock(lock_);
        return std::any_of(open_.begin(), open_.end(),
                           [](const xrdp_channel_stream *c) { return c->hung_up(); })
                   ? state_disconnected
                   : state_active;
    }

    bool has_state_query() const override { return false; }

    bool session_can_appear() const override { return started_in_session_; }

    void enter(xrdp_channel_stream *stream) {
        const std::lock_guard lock(lock_);
        open_.insert(stream);
    }
    void leave(xrdp_channel_stream *stream) {
        const std::lock_guard lock(lock_);
        open_.erase(stream);
    }

  private:
    const bool started_in_session_;
    std::mutex lock_;
    std::set<xrdp_channel_stream *> open_;  // guarded by lock_
};

registered_stream::registered_stream(xrdp_rdp_backend &backend,
                                     std::unique_ptr<xrdp_channel_stream> opened)
    : backend_(backend), stream_(std::move(opened)) {
    backend_.enter(stream_.get());
}

registered_stream::~registered_stream() {
    backend_.leave(stream_.get());
}

}  // namespace

// Never destroyed: the module's threads use it until the process ends.
channel::rdp_backend &xrdp_channel() {
    static xrdp_rdp_backend &backend = *new xrdp_rdp_backend;
    return backend;
}

}  // namespace platform::linux_backend
