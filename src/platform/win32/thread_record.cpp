// What the module keeps per thread, in its block of the loader's own thread-local storage (the
// TLS directory of the PE file, as __declspec(thread) uses it): the loader gives every thread a
// copy as the thread starts, and every thread already running one as the module loads, so a
// thread's first touch allocates nothing. mingw's thread_local is emulated instead (emutls),
// allocated at the first touch and ending the process when it cannot be. The block holds the
// thread's record, which a fiber-local storage slot with a callback releases as the thread ends,
// and the C++ run-time's exception state.

#include "platform/thread_record.h"
#include "platform/system_error.h"
#include "platform/win32/win32.h"

extern "C" {
// mingw-w64's tlssup.c: the slot the loader gave this module, and the start of the template that
// it copies for each thread.
extern ULONG _tls_index;
extern char *_tls_start;
}

namespace platform {
namespace {

// libsupc++'s __cxa_eh_globals: the exceptions caught and not yet finished, and the count of
// those thrown and not yet caught.
struct exception_state {
    void *caught_exceptions;
    unsigned int uncaught_exceptions;
};

struct thread_block {
    thread_record *record;
    exception_state exceptions;
};

// The block's template: in a section after the start of the TLS template, before its end.
[[gnu::section(".tls$KLV")]] thread_block block_template{};

thread_block &this_thread_block() noexcept {
    // The TEB's ThreadLocalStoragePointer, the twelfth pointer-sized field on either width, holds
    // each module's block of the thread by the module's slot.
    char **const blocks = static_cast<char **>(reinterpret_cast<void **>(NtCurrentTeb())[11]);
    const auto offset =
        reinterpret_cast<char *>(&block_template) - reinterpret_cast<char *>(&_tls_start);
    return *reinterpret_cast<thread_block *>(blocks[_tls_index] + offset);
}

void WINAPI release_at_thread_end(void *value) {
    auto *record = static_cast<thread_record *>(value);
    if (record == nullptr) {
        return;
    }
    this_thread_block().record = nullptr;
    record->release(record);
}

// Made once; without one no record is released, so none that needs it is taken.
DWORD thread_end_slot() noexcept {
    static const DWORD slot = FlsAlloc(release_at_thread_end);
    return slot;
}

}  // namespace

thread_record *current_thread_record() noexcept {
    return this_thread_block().record;
}

bool set_current_thread_record(thread_record *record) noexcept {
    const DWORD slot = thread_end_slot();
    const last_error_kept kept;  // a failure here is no failure of the caller's
    if (record != nullptr && record->release != nullptr) {
        // The thread's fiber-local slots may need an allocation of the system's, which can fail.
        if (slot == FLS_OUT_OF_INDEXES || FlsSetValue(slot, record) == FALSE) {
            return false;
        }
    } else if (slot != FLS_OUT_OF_INDEXES) {
        FlsSetValue(slot, nullptr);
    }
    this_thread_block().record = record;
    return true;
}

}  // namespace platform

// libsupc++'s per-thread exception state, replaced in the module, which links libstdc++
// statically: libstdc++'s own eh_globals.o (emutls, abort() when a thread's first throw or catch
// cannot allocate it) then stays out of the link, and a link that took it in beside these would
// fail with a second definition.
namespace __cxxabiv1 {
struct __cxa_eh_globals;
}  // namespace __cxxabiv1

extern "C" {

__cxxabiv1::__cxa_eh_globals *__cxa_get_globals_fast() noexcept {
    return reinterpret_cast<__cxxabiv1::__cxa_eh_globals *>(
        &platform::this_thread_block().exceptions);
}

__cxxabiv1::__cxa_eh_globals *__cxa_get_globals() noexcept {
    return __cxa_get_globals_fast();
}

}  // extern "C"
