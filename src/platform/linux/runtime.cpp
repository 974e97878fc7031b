// The C runtime's generator, the system clock and the dynamic loader.

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/linux/native.h"
#include "platform/thread.h"

namespace platform::linux_backend {
namespace {

class c_random_source final : public random_source {
  public:
    void seed(std::uint32_t value) override { std::srand(value); }
    std::uint32_t draw() override {
        // RAND_MAX is far larger on Linux; keep the 0 to 32767 range of the tag.
        return static_cast<std::uint32_t>(std::rand()) % 32768U;  // NOLINT(cert-msc30-c)
    }
};

class system_clock_source final : public clock_source {
  public:
    std::uint64_t now_seconds() override { return static_cast<std::uint64_t>(std::time(nullptr)); }
    void sleep_ms(unsigned milliseconds) override { platform::sleep_ms(milliseconds); }
};

class dlopen_loader final : public channel::library_loader {
  public:
    void *load(const char *file_name) override {
        void *library = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            errno = ENOENT;
        }
        return library;
    }
    void *symbol(void *library, const char *name) override { return ::dlsym(library, name); }
};

}  // namespace

random_source &c_random() {
    static c_random_source source;
    return source;
}

// Never destroyed: the transports' monitors sleep on it until the process ends.
clock_source &system_clock() {
    static system_clock_source &source = *new system_clock_source;
    return source;
}

channel::library_loader &dynamic_loader() {
    static dlopen_loader loader;
    return loader;
}

}  // namespace platform::linux_backend
