// The system's error codes and their texts on Windows: GetLastError and FormatMessageA.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system_error.h"

namespace {

using platform::failure;

// The system's text for a code, asked for here as the module asks for it.
std::string system_text(DWORD code) {
    char *text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char *>(&text),
        0, nullptr);
    const std::string result = length > 0 ? std::string(text, length) : std::string();
    LocalFree(text);
    return result;
}

bool ends_with_a_line_break(const std::string &text) {
    return text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

// The module's own failures carry the codes the system gives the same failures, so that a host
// reads one number for either; they are the thread's last error, where system calls leave theirs.
TEST(SystemError, EachFailureIsTheThreadsLastErrorWithTheCodeWindowsGivesIt) {
    const struct {
        failure kind;
        DWORD code;
    } cases[] = {
        {failure::invalid_handle, ERROR_INVALID_HANDLE},
        {failure::invalid_argument, ERROR_INVALID_PARAMETER},
        {failure::not_found, ERROR_FILE_NOT_FOUND},
        {failure::access_denied, ERROR_ACCESS_DENIED},
        {failure::device_gone, ERROR_DEVICE_NOT_CONNECTED},
        {failure::io_error, ERROR_IO_DEVICE},
        {failure::stalled, ERROR_GEN_FAILURE},
        {failure::not_connected, ERROR_NOT_CONNECTED},
        {failure::connection_reset, ERROR_CONNECTION_ABORTED},
        {failure::timed_out, ERROR_TIMEOUT},
        {failure::refused, ERROR_CONNECTION_REFUSED},
        {failure::no_memory, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(platform::error_code(c.kind), static_cast<int>(c.code));
        SetLastError(ERROR_SUCCESS);
        platform::set_last_error(c.kind);
        EXPECT_EQ(GetLastError(), c.code);
        SetLastError(c.code);
        EXPECT_EQ(platform::last_error_code(), static_cast<int>(c.code));
        SetLastError(ERROR_SUCCESS);
        platform::set_last_error_code(static_cast<int>(c.code));
        EXPECT_EQ(GetLastError(), c.code);
    }
}

TEST(SystemError, TheTextIsTheSystemsOwnWithItsLineBreak) {
    for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
                             DWORD{ERROR_DEVICE_NOT_CONNECTED}, DWORD{ERROR_CONNECTION_ABORTED}}) {
        SCOPED_TRACE(code);
        const std::string text = platform::error_text(static_cast<int>(code));
        EXPECT_EQ(text, system_text(code));
        EXPECT_TRUE(ends_with_a_line_break(text)) << text;
    }
}

TEST(SystemError, ACodeWithoutATextStillGetsALineEndedText) {
    ASSERT_EQ(system_text(0x2FFFFFFF), "");
    EXPECT_TRUE(ends_with_a_line_break(platform::error_text(0x2FFFFFFF)));
}

// A failure's text is asked for after the failure: the asking must not change what it reports.
TEST(SystemError, AskingForATextKeepsTheLastError) {
    for (const int code : {0x2FFFFFFF, int{ERROR_ACCESS_DENIED}}) {
        SCOPED_TRACE(code);
        SetLastError(ERROR_BROKEN_PIPE);
        (void)platform::error_text(code);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
}

}  // namespace
