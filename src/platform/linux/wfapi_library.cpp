// The Citrix channel through a WFAPI-compatible library, loaded by name at run time with dlopen
// (the channel itself: platform/wfapi_library.h).
//
// What the module asks of such a library beyond the calls and arguments it makes: a
// WFVirtualChannelClose made on a channel from another thread ends a WFVirtualChannelRead pending
// on that channel with failure, and a WFVirtualChannelRead reaching the library as that close is
// under way (the reader may be entering its read just then) fails at once. That is how a
// connection is stopped: the reader waits in the library's read with no wake-ups of its own. A
// library that does not keep to this still works, as each read waits at most read_slice_ms; a
// stop then takes up to that long.

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/linux/native.h"
#include "platform/wfapi_library.h"

namespace platform::linux_backend {
namespace {

// Longest wait of one library read: what bounds a stop when the library's close does not end a
// pending read.
constexpr std::uint32_t default_read_slice_ms = 10000;
std::atomic<std::uint32_t> read_slice_limit_ms{default_read_slice_ms};

// The library's entry points have the C calling convention; every DWORD and ULONG is 32 bits.
struct linux_library {
    using word = std::uint32_t;
    template <typename R, typename... A>
    using function = R (*)(A...);
    using library = void *;

    static const char *library_file() {
        return sizeof(void *) == 8 ? "libwfapi64.so" : "libwfapi.so";
    }
    static library load(const char *file) {
        void *loaded = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (loaded == nullptr) {
            errno = ENOENT;
        }
        return loaded;
    }
    template <typename F>
    static F find(library loaded, const char *name) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): an entry point by name
        return reinterpret_cast<F>(::dlsym(loaded, name));
    }
    static word read_slice_ms() { return read_slice_limit_ms.load(); }
    // A slice that passes answers success with nothing read: every failure is one.
    static bool only_timed_out(int /*code*/) { return false; }
    static constexpr bool closes_on_interrupt = true;
    static int broken_error() { return EPIPE; }
    static int closed_error() { return ECONNABORTED; }
    static int overflow_error() { return EOVERFLOW; }
};

}  // namespace

// Never destroyed: the Citrix monitor uses it until the process ends.
channel::citrix_backend &wfapi_library() {
    static wfapi::backend<linux_library> &backend = *new wfapi::backend<linux_library>;
    return backend;
}

void set_wfapi_read_slice_ms(std::uint32_t milliseconds) {
    read_slice_limit_ms.store(milliseconds);
}

}  // namespace platform::linux_backend
