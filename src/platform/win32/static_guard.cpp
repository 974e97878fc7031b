// The guard of function-local statics (the C++ ABI's __cxa_guard_acquire, _release and _abort),
// replaced in the module, which links libstdc++ statically: libstdc++'s own (guard.o) starts with
// winpthreads' pthread_once, whose first run allocates without a check and so ends the process
// when it cannot, and locks a mutex that winpthreads allocates at its first use. This one waits on
// a slim reader/writer lock and a condition variable of the system's, which allocate nothing. A
// link that took guard.o in beside it would fail with a second definition.

#include <atomic>
#include <cstdint>

#include "platform/win32/win32.h"

namespace {

SRWLOCK guard_lock = SRWLOCK_INIT;
CONDITION_VARIABLE guard_done = CONDITION_VARIABLE_INIT;

// The guard as the ABI lays it out: its first byte is set once the object is made (the compiler's
// own check reads it); the second tells, under the lock, that a thread is making the object.
std::atomic_ref<std::uint8_t> made(std::int64_t *guard) {
    return std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t *>(guard));
}

std::uint8_t &being_made(std::int64_t *guard) {
    return reinterpret_cast<std::uint8_t *>(guard)[1];
}

}  // namespace

extern "C" {

// 1 when the caller is to make the object, 0 when it is made; waits while another thread makes it.
int __cxa_guard_acquire(std::int64_t *guard) noexcept {
    if (made(guard).load(std::memory_order_acquire) != 0) {
        return 0;
    }
    AcquireSRWLockExclusive(&guard_lock);
    while (made(guard).load(std::memory_order_relaxed) == 0 && being_made(guard) != 0) {
        SleepConditionVariableSRW(&guard_done, &guard_lock, INFINITE, 0);
    }
    const bool make = made(guard).load(std::memory_order_relaxed) == 0;
    being_made(guard) = make ? 1 : 0;
    ReleaseSRWLockExclusive(&guard_lock);
    return make ? 1 : 0;
}

void __cxa_guard_release(std::int64_t *guard) noexcept {
    AcquireSRWLockExclusive(&guard_lock);
    being_made(guard) = 0;
    made(guard).store(1, std::memory_order_release);
    ReleaseSRWLockExclusive(&guard_lock);
    WakeAllConditionVariable(&guard_done);
}

// The object's making threw: another thread may try.
void __cxa_guard_abort(std::int64_t *guard) noexcept {
    AcquireSRWLockExclusive(&guard_lock);
    being_made(guard) = 0;
    ReleaseSRWLockExclusive(&guard_lock);
    WakeAllConditionVariable(&guard_done);
}

}  // extern "C"
