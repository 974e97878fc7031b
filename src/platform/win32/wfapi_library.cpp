// The Citrix channel through the WinFrame API library, loaded by name at run time (the channel
// itself: platform/wfapi_library.h).

#include "platform/win32/win32.h"

#include <cstdint>
#include <type_traits>

#include "platform/system_error.h"
#include "platform/wfapi_library.h"
#include "platform/win32/native.h"

namespace platform::win32_backend {
namespace {

// The library's entry points have the Windows API convention (stdcall in the 32-bit build); its
// DWORD and ULONG are the same 32-bit type.
struct win32_library {
    using word = DWORD;
    static_assert(sizeof(word) == 4 && std::is_same_v<DWORD, ULONG>);
    template <typename R, typename... A>
    using function = R(WINAPI *)(A...);
    using library = HMODULE;

    static const char *library_file() { return sizeof(void *) == 8 ? "wfapi64.dll" : "wfapi.dll"; }
    // The system's error (the module cannot be found) stays for the caller.
    static library load(const char *file) { return LoadLibraryA(file); }
    template <typename F>
    static F find(library loaded, const char *name) {
        return entry_point<F>(loaded, name);
    }
    // Short, so that a stop is seen soon: the library's read is not interrupted.
    static word read_slice_ms() { return 250; }
    // Failures of the library's read that only say the time ran out.
    static bool only_timed_out(int code) {
        const auto error = static_cast<DWORD>(code);
        return error == ERROR_IO_INCOMPLETE || error == WAIT_TIMEOUT ||
               error == ERROR_SEM_TIMEOUT || error == ERROR_TIMEOUT;
    }
    static constexpr bool closes_on_interrupt = false;
    static int broken_error() { return error_code(failure::connection_reset); }
    static int closed_error() { return error_code(failure::connection_reset); }
    static int overflow_error() { return ERROR_BUFFER_OVERFLOW; }
};

}  // namespace

// Never destroyed: the Citrix monitor uses it until the process ends.
channel::citrix_backend &wfapi_library() {
    static wfapi::backend<win32_library> &backend = *new wfapi::backend<win32_library>;
    return backend;
}

}  // namespace platform::win32_backend
