// exit-code.exe: runs Windows programs and tells the exit code that Windows gives each program's
// parent. For scripts that run Windows programs under Wine, where the status a Linux shell sees is
// not always the program's: Wine's server kills a process whose Linux side is slow to go once the
// program has ended (on a busy emulated machine, say), and the shell then sees SIGKILL.
//
//   exit-code PROGRAM [ARGUMENT]...   runs the rest of its own command line, prints "exit-code N"
//                                     as its last line and ends with N too
//   exit-code --lines                 reads lines "OUT<tab>ERR<tab>COMMAND LINE" until its input
//                                     ends, runs each command with its output and errors into the
//                                     files OUT and ERR (Windows paths), and prints "exit-code N"
//                                     for each: one Wine process for many programs

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr int cannot_start = 127;
constexpr int end_unknown = 126;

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

std::wstring wide(const std::string &text) {
    std::wstring result(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           result.data(), static_cast<int>(result.size()));
    result.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return result;
}

// Runs the command with the given standard handles and answers its exit code.
DWORD run(std::wstring command, HANDLE in, HANDLE out, HANDLE err) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &started) == FALSE) {
        std::fprintf(stderr, "exit-code: the program could not start (error %lu)\n",
                     GetLastError());
        return cannot_start;
    }
    CloseHandle(started.hThread);
    DWORD code = end_unknown;
    if (WaitForSingleObject(started.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        GetExitCodeProcess(started.hProcess, &code) == FALSE) {
        std::fprintf(stderr, "exit-code: the program's end is unknown (error %lu)\n",
                     GetLastError());
        code = end_unknown;
    }
    CloseHandle(started.hProcess);
    return code;
}

// A file for a program's output, which it inherits.
HANDLE output_file(const std::string &path) {
    SECURITY_ATTRIBUTES inherited{};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    return CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int serve_lines() {
    SECURITY_ATTRIBUTES inherited{};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    // The programs read nothing: this program's input is its requests.
    const HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherited, OPEN_EXISTING, 0, nullptr);
    static char line[32768];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string request(line);
        while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) {
            request.pop_back();
        }
        const std::size_t first = request.find('\t');
        const std::size_t second =
            first == std::string::npos ? std::string::npos : request.find('\t', first + 1);
        DWORD code = cannot_start;
        if (second == std::string::npos) {
            std::fputs("exit-code: a request is \"OUT<tab>ERR<tab>COMMAND LINE\"\n", stderr);
        } else {
            const HANDLE out = output_file(request.substr(0, first));
            const HANDLE err = output_file(request.substr(first + 1, second - first - 1));
            if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
                code = run(wide(request.substr(second + 1)), nothing, out, err);
            } else {
                std::fprintf(stderr, "exit-code: cannot write the output (error %lu)\n",
                             GetLastError());
            }
            if (out != INVALID_HANDLE_VALUE) {
                CloseHandle(out);
            }
            if (err != INVALID_HANDLE_VALUE) {
                CloseHandle(err);
            }
        }
        std::printf("exit-code %lu\n", code);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main() {
    const std::wstring command = after_own_name(GetCommandLineW());
    if (command == L"--lines") {
        return serve_lines();
    }
    if (command.empty()) {
        std::fputs("usage: exit-code PROGRAM [ARGUMENT]... | exit-code --lines\n", stderr);
        return 2;
    }
    const DWORD code = run(command, GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE));
    std::printf("exit-code %lu\n", code);
    std::fflush(stdout);
    return static_cast<int>(code);
}
