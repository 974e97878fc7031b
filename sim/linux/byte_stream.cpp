// The byte stream over a Unix socketpair.

#include "sim/byte_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd_io.h"
#include "platform/linux/wait.h"
#include "sim/linux/fd_stream.h"

namespace sim {
namespace {

class fd_stream final : public byte_stream {
  public:
    explicit fd_stream(int fd) : fd_(fd) {}
    ~fd_stream() override { ::close(fd_); }
    fd_stream(const fd_stream &) = delete;
    fd_stream &operator=(const fd_stream &) = delete;

    bool write_all(const std::uint8_t *bytes, std::size_t length) override {
        return platform::linux_backend::write_all(fd_, bytes, length);
    }

    read_result read_beside(std::uint8_t *buffer, std::size_t capacity, std::size_t &count,
                            bool wait, const platform::event *const *events,
                            std::size_t event_count, int timeout_ms, std::size_t &which) override {
        count = 0;
        // Without events or a limit a wait is a plain blocking read: one system call per chunk.
        // With them the wait comes first, as on the module's channel sockets.
        const bool plain = event_count == 0 && timeout_ms == platform::wait_forever;
        bool ready = !wait || plain;
        for (;;) {
            if (!ready) {
                short revents = 0;
                const int woke = platform::linux_backend::wait_fd_or_events(
                    fd_, POLLIN, &revents, events, event_count, timeout_ms);
                if (woke >= 0 && static_cast<std::size_t>(woke) < event_count) {
                    which = static_cast<std::size_t>(woke);
                    return read_result::stopped;
                }
                if (woke == platform::wait_timed_out && timeout_ms != platform::wait_forever) {
                    return read_result::nothing_yet;
                }
                if (woke < 0) {
                    return read_result::failed;
                }
            }
            const ssize_t n = ::recv(fd_, buffer, capacity, wait && plain ? 0 : MSG_DONTWAIT);
            if (n > 0) {
                count = static_cast<std::size_t>(n);
                return read_result::data;
            }
            if (n == 0) {
                return read_result::ended;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return read_result::failed;
            }
            if (!wait) {
                return read_result::nothing_yet;
            }
            ready = false;
        }
    }

    void shut_down_reading() override { ::shutdown(fd_, SHUT_RD); }
    void shut_down() override { ::shutdown(fd_, SHUT_RDWR); }

  private:
    int fd_;
};

}  // namespace

std::pair<stream_ptr, stream_ptr> make_stream_pair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return {};
    }
    return {adopt_fd(fds[0]), adopt_fd(fds[1])};
}

stream_ptr adopt_fd(int fd) {
    try {
        return std::make_unique<fd_stream>(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace sim
