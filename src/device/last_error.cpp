#include "device/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/system_error.h"

namespace {
thread_local char error_buffer[last_error_text_size];
}  // namespace

const char *last_error_text() {
    return error_buffer;
}

void kelvane_set_last_error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts at the buffer's end and always terminates.
    std::vsnprintf(error_buffer, sizeof error_buffer, format, arguments);
    va_end(arguments);
}

void kelvane_format_system_error() {
    const int code = platform::last_error_code();
    const std::string text = platform::error_text(code);
    kelvane_set_last_error("Windows reported an error (%i): %s", code, text.c_str());
}
