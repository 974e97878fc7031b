#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/linux/wait.h"

namespace platform {

class event {
  public:
    event(int fd, bool manual_reset) : fd_(fd), manual_reset_(manual_reset) {}
    ~event() { ::close(fd_); }
    event(const event &) = delete;
    event &operator=(const event &) = delete;

    int fd() const { return fd_; }
    bool manual_reset() const { return manual_reset_; }

  private:
    int fd_;
    bool manual_reset_;
};

namespace {

void drain(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Claims a ready event for this waiter: always for a manual-reset one, and for an auto-reset one
// only if no other waiter cleared it first.
bool claim(const event *e) {
    if (e->manual_reset()) {
        return true;
    }
    std::uint64_t value = 0;
    for (;;) {
        if (::read(e->fd(), &value, sizeof value) == sizeof value) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

void event_deleter::operator()(event *e) const noexcept {
    delete e;
}

event_ptr event_create(bool manual_reset) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    return event_ptr(new event(fd, manual_reset));
}

void event_set(event *e) {
    if (e == nullptr) {
        return;
    }
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) already reads as set.
    while (::write(e->fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void event_reset(event *e) {
    if (e != nullptr) {
        drain(e->fd());
    }
}

bool event_is_set(const event *e) {
    if (e == nullptr) {
        return false;
    }
    pollfd entry{e->fd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

int wait_any(const event *const *events, std::size_t count, int timeout_ms) {
    return linux_backend::wait_fd_or_events(-1, 0, nullptr, events, count, timeout_ms);
}

namespace linux_backend {

int event_fd(const event *e) {
    return e->fd();
}

int wait_fd_or_events(int fd, short fd_events, short *revents, const event *const *events,
                      std::size_t count, int timeout_ms) {
    std::array<pollfd, wait_capacity + 1> entries;  // only the first count + 1 are used
    if (count > wait_capacity) {
        errno = EINVAL;
        return wait_failed;
    }
    const deadline limit(timeout_ms);
    for (std::size_t i = 0; i < count; ++i) {
        // A missing event gets a negative descriptor, which poll ignores.
        entries[i] = {events[i] != nullptr ? events[i]->fd() : -1, POLLIN, 0};
    }
    entries[count] = {fd, fd_events, 0};
    for (;;) {
        const int ready = ::poll(entries.data(), count + 1, limit.remaining_ms());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return wait_failed;
        }
        if (ready == 0) {
            return wait_timed_out;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if ((entries[i].revents & POLLIN) != 0 && claim(events[i])) {
                return static_cast<int>(i);
            }
        }
        if (fd >= 0 && entries[count].revents != 0) {
            if (revents != nullptr) {
                *revents = entries[count].revents;
            }
            return static_cast<int>(count);
        }
        // Another waiter took the auto-reset event that woke us; wait again.
        if (limit.passed()) {
            return wait_timed_out;
        }
    }
}

}  // namespace linux_backend
}  // namespace platform
