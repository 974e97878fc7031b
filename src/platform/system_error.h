#pragma once

#include <string>

namespace platform {

// The last error code of the calling thread's most recent failed system call.
int last_error_code();
void set_last_error_code(int code);

// The platform's message for an error code, ending with a line break as the system's texts do.
std::string error_text(int code);

}  // namespace platform
