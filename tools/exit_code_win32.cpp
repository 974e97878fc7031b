// exit-code.exe: runs a Windows program with the rest of its own command line and prints, as its
// last line, the exit code that Windows gives the program's parent ("exit-code N"), then ends with
// that code too. For scripts that run Windows programs under Wine, where the status a Linux shell
// sees is not always the program's: Wine's server kills a process whose Linux side is slow to go
// once the program has ended (on a busy emulated machine, say), and the shell then sees SIGKILL.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The command line after this program's own name, as the system split it off.
const wchar_t *after_own_name(const wchar_t *line) {
    if (*line == L'"') {
        const wchar_t *end = std::wcschr(line + 1, L'"');
        line = end != nullptr ? end + 1 : line + std::wcslen(line);
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') {
            ++line;
        }
    }
    while (*line == L' ' || *line == L'\t') {
        ++line;
    }
    return line;
}

}  // namespace

int main() {
    std::wstring command = after_own_name(GetCommandLineW());
    if (command.empty()) {
        std::fputs("usage: exit-code PROGRAM [ARGUMENT]...\n", stderr);
        return 2;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &started) == FALSE) {
        std::fprintf(stderr, "exit-code: the program could not start (error %lu)\n",
                     GetLastError());
        return 127;
    }
    CloseHandle(started.hThread);
    DWORD code = 1;
    if (WaitForSingleObject(started.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        GetExitCodeProcess(started.hProcess, &code) == FALSE) {
        std::fprintf(stderr, "exit-code: the program's end is unknown (error %lu)\n",
                     GetLastError());
        return 126;
    }
    CloseHandle(started.hProcess);
    std::printf("exit-code %lu\n", code);
    std::fflush(stdout);
    return static_cast<int>(code);
}
