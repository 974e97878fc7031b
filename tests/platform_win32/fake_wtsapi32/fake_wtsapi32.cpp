// A stand-in for wtsapi32.dll, taken from the test program's folder in place of the system's: one
// static virtual channel whose file is the client end of a named pipe that the test serves.
// Channel reads wait on that pipe as the system's do; the test sets the rest. A program that
// cannot name the pipe through fake_wts_control (a host such as zeva.exe) finds it in
// KELVANE_WTS_STAND_IN_PIPE.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_wtsapi32.h"

namespace {

fake_wts_state state;
std::string pipe_name;

struct channel {
    HANDLE file;
};

void *allocate(std::size_t size) {
    ++state.allocations;
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

}  // namespace

extern "C" {

__declspec(dllexport) fake_wts_state *fake_wts_control(const char *pipe) {
    if (pipe != nullptr) {
        pipe_name = pipe;
    }
    return &state;
}

__declspec(dllexport) HANDLE WINAPI
    WTSVirtualChannelOpen(HANDLE server, DWORD session, LPSTR name) {
    ++state.opens;
    state.open_server = server;
    state.open_session = session;
    std::strncpy(state.open_name, name != nullptr ? name : "", sizeof state.open_name - 1);
    if (state.open_fails) {
        SetLastError(state.open_error);
        return nullptr;
    }
    const char *named = std::getenv("KELVANE_WTS_STAND_IN_PIPE");
    const std::string pipe = !pipe_name.empty() || named == nullptr ? pipe_name : named;
    const HANDLE file = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return new channel{file};
}

__declspec(dllexport) BOOL WINAPI WTSVirtualChannelClose(HANDLE handle) {
    ++state.closes;
    auto *opened = static_cast<channel *>(handle);
    CloseHandle(opened->file);
    delete opened;
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI
    WTSVirtualChannelRead(HANDLE handle, ULONG timeout, PCHAR buffer, ULONG size, PULONG read) {
    ++state.channel_reads;
    state.last_read_size = size;
    state.last_read_timeout = timeout;
    auto *opened = static_cast<channel *>(handle);
    *read = 0;
    const HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    BOOL ok = ReadFile(opened->file, buffer, size, nullptr, &overlapped);
    if (ok == FALSE && GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(done);
        return FALSE;
    }
    DWORD got = 0;
    if (WaitForSingleObject(done, timeout) != WAIT_OBJECT_0) {
        CancelIoEx(opened->file, &overlapped);
        ok = GetOverlappedResult(opened->file, &overlapped, &got, TRUE);
        CloseHandle(done);
        if (ok == FALSE || got == 0) {
            if (state.timeout_fails) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            return TRUE;
        }
        *read = got;
        return TRUE;
    }
    ok = GetOverlappedResult(opened->file, &overlapped, &got, FALSE);
    CloseHandle(done);
    *read = got;
    return ok;
}

__declspec(dllexport) BOOL WINAPI
    WTSVirtualChannelWrite(HANDLE handle, PCHAR buffer, ULONG length, PULONG written) {
    ++state.channel_writes;
    auto *opened = static_cast<channel *>(handle);
    const HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    const ULONG limit = state.write_piece.load();
    const ULONG piece = limit != 0 && limit < length ? limit : length;
    BOOL ok = WriteFile(opened->file, buffer, piece, nullptr, &overlapped);
    if (ok != FALSE || GetLastError() == ERROR_IO_PENDING) {
        DWORD put = 0;
        ok = GetOverlappedResult(opened->file, &overlapped, &put, TRUE);
        *written = put;
    }
    CloseHandle(done);
    return ok;
}

// Class 1 is WTSVirtualFileHandle: the channel's file, in memory the caller frees.
__declspec(dllexport) BOOL WINAPI
    WTSVirtualChannelQuery(HANDLE handle, int information_class, PVOID *buffer, DWORD *returned) {
    if (state.query_fails || information_class != 1) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto *opened = static_cast<channel *>(handle);
    void *answer = allocate(sizeof(HANDLE));
    std::memcpy(answer, &opened->file, sizeof(HANDLE));
    *buffer = answer;
    *returned = sizeof(HANDLE);
    return TRUE;
}

__declspec(dllexport) VOID WINAPI WTSFreeMemory(PVOID memory) {
    ++state.frees;
    HeapFree(GetProcessHeap(), 0, memory);
}

__declspec(dllexport) BOOL WINAPI
    WTSQuerySessionInformationA(HANDLE server, DWORD session, int information_class, LPSTR *buffer,
                                DWORD *returned) {
    state.query_server = server;
    state.query_session = session;
    state.query_class = information_class;
    if (state.connect_state < 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto *answer = static_cast<int *>(allocate(sizeof(int)));
    *answer = state.connect_state;
    *buffer = reinterpret_cast<LPSTR>(answer);
    *returned = sizeof(int);
    return TRUE;
}

}  // extern "C"
