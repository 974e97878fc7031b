/*
 * Carries the fake library's channel over a Unix stream socket and leaves failures in errno.
 * connect_channel hands out a heap record that owns the descriptor; reads, writes and wakes borrow
 * it, and close_channel ends both, so the record must not be used afterwards. wake_channel only
 * shuts the socket down, so a read waiting in another thread can return while its record still
 * exists.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fake_wfapi_channel.h"
#include "platform/linux/fd_io.h"

namespace fake_wfapi {

struct channel {
    int fd;
};

void fail(failure kind) {
    switch (kind) {
        case failure::invalid_argument:
            errno = EINVAL;
            return;
        case failure::invalid_handle:
            errno = EBADF;
            return;
        case failure::not_found:
            errno = ENOENT;
            return;
        case failure::io_error:
            errno = EIO;
            return;
        case failure::not_supported:
            errno = ENOSYS;
            return;
        case failure::reset:
            errno = ECONNRESET;
            return;
    }
}

std::uint32_t last_error() {
    return static_cast<std::uint32_t>(errno);
}

void set_last_error(std::uint32_t code) {
    errno = static_cast<int>(code);
}

channel *connect_channel(const std::string &address) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path must fit with its closing zero: sun_path has 108 bytes on Linux, so 107 characters
    // pass and 108 are refused.
    if (address.empty() || address.size() >= sizeof where.sun_path) {
        fail(failure::not_found);
        return nullptr;
    }
    std::memcpy(where.sun_path, address.c_str(), address.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
        // close may overwrite errno, so the connect error is kept across it.
        const int code = errno;
        ::close(fd);
        errno = code;
        return nullptr;
    }
    return new channel{fd};
}

// A shut-down socket wakes its poll at once and reads as ended.
void wake_channel(channel *opened) {
    ::shutdown(opened->fd, SHUT_RDWR);
}

void close_channel(channel *opened) {
    ::close(opened->fd);
    delete opened;
}

bool read_channel(channel *opened, std::uint32_t timeout_ms, char *buffer, std::uint32_t capacity,
                  std::uint32_t &count) {
    count = 0;
    pollfd entry{opened->fd, POLLIN, 0};
    // poll takes a negative limit as no limit.
    const int limit = timeout_ms == 0xFFFFFFFFU ? -1 : static_cast<int>(timeout_ms);
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, limit);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return false;
    }
    // Silence within the limit is a success with count still 0, which callers can tell from an
    // ended connection.
    if (ready == 0) {
        return true;
    }
    const ssize_t n = ::recv(opened->fd, buffer, capacity, 0);
    if (n < 0) {
        return false;
    }
    // An ended stream sets no errno, so the reset is set here.
    if (n == 0) {
        fail(failure::reset);
        return false;
    }
    count = static_cast<std::uint32_t>(n);
    return true;
}

bool write_channel(channel *opened, const char *bytes, std::uint32_t length) {
    return platform::linux_backend::write_all(
        opened->fd, reinterpret_cast<const std::uint8_t *>(bytes), length);
}

}  // namespace fake_wfapi
