#include "support/program_run.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace test {
namespace {

std::string read_and_remove(const std::string &path) {
    std::string text;
    {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        text = content.str();
    }
    std::remove(path.c_str());
    return text;
}

}  // namespace

program_result run_program(const std::string &program, const std::string &arguments,
                           int limit_seconds) {
    // Named after the test, as the test programs run side by side.
    static std::atomic<int> runs{0};
    std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : test_name) {
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';  // a parameter's slash
    }
    const std::string base =
        ::testing::TempDir() + "run-" + test_name + "-" + std::to_string(++runs);
    const std::string out = base + ".out";
    const std::string err = base + ".err";
    program_result result;
#if defined(_WIN32)
    std::string command = "\"" + program + "\" " + arguments;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto create = [&](const std::string &path) {
        return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE out_file = create(out);
    const HANDLE err_file = create(err);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_file;
    startup.hStdError = err_file;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
        DWORD status = 1;
        if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit_seconds) * 1000) !=
            WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 124);
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        result.status = static_cast<int>(status);
    }
    CloseHandle(out_file);
    CloseHandle(err_file);
#else
    const std::string command = "timeout " + std::to_string(limit_seconds) + " '" + program + "' " +
                                arguments + " > '" + out + "' 2> '" + err + "'";
    const int status = std::system(command.c_str());
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
#endif
    result.out = read_and_remove(out);
    result.err = read_and_remove(err);
    return result;
}

}  // namespace test
