#include "platform/win32/win32.h"

#include <memory>
#include <string>

#include "platform/system_error.h"

namespace platform {
namespace {

// Allocate the buffer, from the system's table, inserts left as they are; the user's default
// language.
constexpr DWORD message_flags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD user_default_language = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
static_assert(message_flags == 0x1300 && user_default_language == 0x0400);

struct local_free {
    void operator()(char *text) const noexcept { LocalFree(text); }
};

}  // namespace

int error_code(failure kind) {
    switch (kind) {
        case failure::invalid_handle:
            return ERROR_INVALID_HANDLE;
        case failure::invalid_argument:
            return ERROR_INVALID_PARAMETER;
        case failure::not_found:
            return ERROR_FILE_NOT_FOUND;
        case failure::access_denied:
            return ERROR_ACCESS_DENIED;
        case failure::device_gone:
            // What the HID class driver reports for an interface that was unplugged.
            return ERROR_DEVICE_NOT_CONNECTED;
        case failure::io_error:
            return ERROR_IO_DEVICE;
        case failure::stalled:
            // A control transfer that the device stalls comes back as a general failure.
            return ERROR_GEN_FAILURE;
        case failure::not_connected:
            return ERROR_NOT_CONNECTED;
        case failure::connection_reset:
            return ERROR_CONNECTION_ABORTED;
        case failure::timed_out:
            return ERROR_TIMEOUT;
        case failure::refused:
            return ERROR_CONNECTION_REFUSED;
        case failure::no_memory:
            return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_INVALID_PARAMETER;
}

int last_error_code() {
    return static_cast<int>(GetLastError());
}

void set_last_error_code(int code) {
    SetLastError(static_cast<DWORD>(code));
}

void set_last_error(failure kind) {
    set_last_error_code(error_code(kind));
}

std::string error_text(int code) {
    const last_error_kept kept;  // asking for the text is no failure of its own
    char *text = nullptr;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the allocating form's out value
    const DWORD length =
        FormatMessageA(message_flags, nullptr, static_cast<DWORD>(code), user_default_language,
                       reinterpret_cast<char *>(&text), 0, nullptr);
    const std::unique_ptr<char, local_free> owned(text);
    if (length == 0 || text == nullptr) {
        return "Unknown error.\r\n";  // ends as the system's own texts do
    }
    return std::string(text, length);
}

}  // namespace platform
