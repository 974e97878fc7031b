#include "platform/win32/win32.h"

#include <pthread.h>

#include <functional>
#include <memory>

#include "platform/thread.h"

namespace platform {
namespace {

using thread_body = std::function<void()>;

// The thread owns its body and destroys it when the body has returned. An exception that
// escapes the body ends the process, as it does for a std::thread.
DWORD WINAPI run_body(void *argument) noexcept {
    const std::unique_ptr<thread_body> body(static_cast<thread_body *>(argument));
    (*body)();
    return 0;
}

// winpthreads sets itself up (a TLS slot) at the first pthread_self() of the process, through a
// pthread_once whose first run allocates without a check. Done as the module loads, so that no
// host's call meets it.
const bool set_up_as_the_module_loads = pthread_self() != 0;

}  // namespace

thread_id current_thread_id() {
    return static_cast<thread_id>(GetCurrentThreadId());
}

bool start_detached_thread(std::function<void()> body) {
    auto owned = std::make_unique<thread_body>(std::move(body));
    const HANDLE thread = CreateThread(nullptr, 0, run_body, owned.get(), 0, nullptr);
    if (thread == nullptr) {
        const last_error_kept kept;  // the body's destruction must not change it
        owned.reset();
        return false;
    }
    owned.release();  // the thread's now
    CloseHandle(thread);
    return true;
}

bool prepare_calling_thread() noexcept {
    // pthread_self() makes winpthreads' record of a thread it did not start, and answers 0 when
    // there is no memory for it; a condition variable's wait would use it unchecked.
    return pthread_self() != 0;
}

void sleep_ms(unsigned milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace platform
