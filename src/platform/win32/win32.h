#pragma once

// What the Windows backends share: the system header with its macros tamed, owned kernel handles,
// the handle under a platform event, and entry points fetched by name.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <utility>

#include "platform/system_error.h"

namespace platform {
class event;
}

namespace platform::win32_backend {

// A kernel handle with one owner, closed once when the owner goes. Both of the system's values
// for no handle (null, and INVALID_HANDLE_VALUE from the file calls) count as empty.
class unique_handle {
  public:
    unique_handle() = default;
    explicit unique_handle(HANDLE handle)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~unique_handle() { reset(); }
    unique_handle(unique_handle &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    unique_handle &operator=(unique_handle &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    unique_handle(const unique_handle &) = delete;
    unique_handle &operator=(const unique_handle &) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() noexcept {
        if (handle_ != nullptr) {
            const last_error_kept kept;
            CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

  private:
    HANDLE handle_ = nullptr;
};

// The event handle under a platform event; null for a missing event.
HANDLE event_handle(const event *e);

// An entry point of a loaded library by name, as the function type F; null when it is missing.
template <typename F>
F entry_point(HMODULE library, const char *name) {
    // Through the generic function type, which every function pointer converts to and from.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): an entry point by name
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

}  // namespace platform::win32_backend
