/*
 * Loads with LoadLibraryA and looks names up with GetProcAddress, turning a failed load's system
 * code into readable text.
 */
#include <windows.h>

#include <string>

#include "module_loader.h"

namespace zeva {

void *load_module(const std::string &path, std::string &error) {
    HMODULE module = ::LoadLibraryA(path.c_str());
    if (module == nullptr) {
        // Read before another system call can replace it.
        const DWORD code = ::GetLastError();
        char *text = nullptr;
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
        // Without a system text the number stands alone, as in "error 126".
        error = "error " + std::to_string(code) + (text != nullptr ? ": " + std::string(text) : "");
        // System messages end in a line break, which would break up the caller's message.
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) {
            error.pop_back();
        }
        ::LocalFree(text);
    }
    return reinterpret_cast<void *>(module);
}

void *module_function(void *module, const char *name) {
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace zeva
