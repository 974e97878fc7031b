#pragma once

// One record of the calling thread's own, for per-thread state of the module, kept where reading
// it never allocates. Thread-local storage of a loaded module is no such place: the system may
// allocate it at a thread's first touch and end the process when it cannot (glibc's dynamic TLS,
// mingw's emulated TLS).

namespace platform {

// What a record begins with: how it is given back as its thread ends.
struct thread_record {
    void (*release)(thread_record *record) noexcept = nullptr;  // none: nothing to give back
};

// The calling thread's record; none until one was set on this thread. Never allocates.
thread_record *current_thread_record() noexcept;

// Makes record (none: no record) the calling thread's. A record with a release function gets it
// called, on this thread, as the thread ends; false when the system has no room left to promise
// that, and nothing changed. A record without one is always taken. The record it replaces is not
// released.
bool set_current_thread_record(thread_record *record) noexcept;

}  // namespace platform
