#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

int last_error_code() {
    return errno;
}

void set_last_error_code(int code) {
    errno = code;
}

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r may answer a static text instead of filling the buffer.
    const char *text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + "\n";
}

}  // namespace platform
