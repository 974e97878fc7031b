#pragma once

#include <cstdint>
#include <functional>

namespace platform {

using thread_id = std::uint32_t;

// The operating system's id of the calling thread.
thread_id current_thread_id();

// Runs body on a new thread that nobody joins; its end is signalled by whatever body sets.
// False, with the last error code set, when no thread could be started.
bool start_detached_thread(std::function<void()> body);

// Sleeps the calling thread for the given milliseconds.
void sleep_ms(unsigned milliseconds);

}  // namespace platform
