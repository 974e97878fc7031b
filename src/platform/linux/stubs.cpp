// Backends still to be written for Linux: each answers that the facility is not available.

#include <cerrno>

#include "platform/linux/native.h"

namespace platform::linux_backend {
namespace {

class no_images final : public image::decoder {
public:
    image::picture *decode(const std::uint8_t *, std::size_t) override { return nullptr; }
};

}  // namespace

image::decoder &bmp_decoder() {
    static no_images decoder;
    return decoder;
}

}  // namespace platform::linux_backend
