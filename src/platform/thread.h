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

// Makes what the system's thread library keeps for a thread that it did not start (a host's
// thread) before the thread first waits on a condition variable: winpthreads makes it at that
// wait and ends the process when it cannot. False when there was no memory for it; a call that
// may wait then fails as out of memory. Always true where the library keeps nothing (Linux).
bool prepare_calling_thread() noexcept;

// Sleeps the calling thread for the given milliseconds.
void sleep_ms(unsigned milliseconds);

}  // namespace platform
