// /dev/uhid itself.

#include "sim/uhid_device.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/wait.h"

namespace sim {
namespace {

// The layout this project spells out is the kernel's.
static_assert(sizeof(uhid::event) == sizeof(uhid_event));
static_assert(offsetof(uhid::event, u.create2.rd_data) == offsetof(uhid_event, u.create2.rd_data));
static_assert(offsetof(uhid::event, u.create2.country) == offsetof(uhid_event, u.create2.country));
static_assert(offsetof(uhid::event, u.output.size) == offsetof(uhid_event, u.output.size));
static_assert(offsetof(uhid::event, u.get_report.rnum) == offsetof(uhid_event, u.get_report.rnum));
static_assert(offsetof(uhid::event, u.get_report_reply.data) ==
              offsetof(uhid_event, u.get_report_reply.data));
static_assert(offsetof(uhid::event, u.set_report.data) == offsetof(uhid_event, u.set_report.data));
static_assert(offsetof(uhid::event, u.set_report_reply.err) ==
              offsetof(uhid_event, u.set_report_reply.err));
static_assert(offsetof(uhid::event, u.input2.data) == offsetof(uhid_event, u.input2.data));
static_assert(uhid::destroy == std::uint32_t{UHID_DESTROY} &&
              uhid::output == std::uint32_t{UHID_OUTPUT} &&
              uhid::get_report == std::uint32_t{UHID_GET_REPORT} &&
              uhid::get_report_reply == std::uint32_t{UHID_GET_REPORT_REPLY} &&
              uhid::create2 == std::uint32_t{UHID_CREATE2} &&
              uhid::input2 == std::uint32_t{UHID_INPUT2} &&
              uhid::set_report == std::uint32_t{UHID_SET_REPORT} &&
              uhid::set_report_reply == std::uint32_t{UHID_SET_REPORT_REPLY});
static_assert(uhid::data_max == UHID_DATA_MAX && uhid::io_error == EIO);

class linux_uhid_device final : public uhid_device {
  public:
    explicit linux_uhid_device(int fd) : fd_(fd) {}
    ~linux_uhid_device() override { ::close(fd_); }
    linux_uhid_device(const linux_uhid_device &) = delete;
    linux_uhid_device &operator=(const linux_uhid_device &) = delete;

    bool write_event(const uhid::event &event) override {
        return ::write(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }

    int read_event_beside(uhid::event &event, const platform::event *const *events,
                          std::size_t count) override {
        short revents = 0;
        const int which = platform::linux_backend::wait_fd_or_events(fd_, POLLIN, &revents, events,
                                                                     count, platform::wait_forever);
        if (which != static_cast<int>(count)) {
            return which;
        }
        if ((revents & POLLIN) == 0 || ::read(fd_, &event, sizeof event) <= 0) {
            return -1;
        }
        return which;
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<uhid_device> open_uhid_device() {
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<linux_uhid_device>(fd);
}

std::string process_tag() {
    return std::to_string(::getpid());
}

}  // namespace sim
