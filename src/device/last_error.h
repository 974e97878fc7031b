#pragma once

#include <cstddef>

// The most recent failure message of the calling thread. Every thread has its own buffer, so a
// failure's text stays intact until the thread that failed reports it (the host sees it only
// through the error callback, on its own thread), whatever other threads fail meanwhile. The
// buffer is taken at the thread's first failure; a thread that cannot get one reads
// "Out of memory.\n" until a later failure gets it one.
inline constexpr std::size_t last_error_text_size = 1024;

// The calling thread's message; empty until something failed on it. Always NUL-terminated.
const char *last_error_text();

// The printf dialect the C library's vsnprintf speaks (the build says when it is not the
// compiler's default, as with MinGW's C99 printf).
#ifndef KELVANE_PRINTF_DIALECT
#define KELVANE_PRINTF_DIALECT printf
#endif

// Replaces the calling thread's message; a message longer than the buffer is cut to fit.
[[gnu::format(KELVANE_PRINTF_DIALECT, 1, 2)]] void kelvane_set_last_error(const char *format, ...);

// Keeps the calling thread's message as it is when made, and puts it back when it goes: for a
// failure whose text must outlast what is done after it.
class kept_last_error {
  public:
    kept_last_error();
    ~kept_last_error();
    kept_last_error(const kept_last_error &) = delete;
    kept_last_error &operator=(const kept_last_error &) = delete;

  private:
    char text_[last_error_text_size];
};

// Writes the platform's text for its last error code as "Windows reported an error (%i): %s".
// Call it right after the failed platform call, before another one can change the code.
void kelvane_format_system_error();
