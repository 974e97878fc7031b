#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace platform {

thread_id current_thread_id() {
    return static_cast<thread_id>(::gettid());
}

bool start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error &error) {
        errno = error.code().value();
        return false;
    }
}

bool prepare_calling_thread() noexcept {
    return true;  // glibc's threads keep their state in the thread's own block, made at its start
}

void sleep_ms(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
