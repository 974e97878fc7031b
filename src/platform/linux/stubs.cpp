// Backends still to be written for Linux: each answers that the facility is not available.

#include <cerrno>

#include "platform/linux/native.h"

namespace platform::linux_backend {
namespace {

class no_rdp_channel final : public channel::rdp_backend {
  public:
    channel::virtual_channel *open(const char *) override {
        errno = ENOSYS;
        return nullptr;
    }
    void close(channel::virtual_channel *) override {}
    bool write(channel::virtual_channel *, const std::uint8_t *, std::size_t) override {
        errno = ENOSYS;
        return false;
    }
    bool read_with_limit(channel::virtual_channel *, std::uint8_t *, std::size_t, int,
                         std::size_t &) override {
        errno = ENOSYS;
        return false;
    }
    bool query_file(channel::virtual_channel *, std::vector<std::uint8_t> &) override {
        errno = ENOSYS;
        return false;
    }
    channel::read_result read(channel::virtual_channel *, std::uint8_t *, std::size_t,
                              std::size_t &, event *) override {
        errno = ENOSYS;
        return channel::read_result::failed;
    }
    bool connection_state(std::uint32_t &) override {
        errno = ENOSYS;
        return false;
    }
};

}  // namespace

channel::rdp_backend &xrdp_channel() {
    static no_rdp_channel backend;
    return backend;
}

}  // namespace platform::linux_backend
