#pragma once

// The system's part of the stand-in WFAPI library: how its exports are marked and called, the
// last error of a failure, and the channel to the test's endpoint (a Unix socket on Linux, a
// loopback TCP connection on Windows). One file per system: fake_wfapi_channel_linux.cpp,
// fake_wfapi_channel_win32.cpp.

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
// The WinFrame API's own convention (stdcall on x86).
#define FAKE_WFAPI_CALL __stdcall
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#define FAKE_WFAPI_CALL
#endif

namespace fake_wfapi {

enum class failure { invalid_argument, invalid_handle, not_found, io_error, not_supported, reset };

// Leaves the failure in the system's last error, where the module reads it.
void fail(failure kind);
// The system's last error, to be put back after calls that may change it.
std::uint32_t last_error();
void set_last_error(std::uint32_t code);

struct channel;

// A channel to the endpoint at the address (from fake_wfapi_set_socket); none on failure.
channel *connect_channel(const std::string &address);
// Ends a read waiting on the channel in another thread (it fails); every later read fails too.
void wake_channel(channel *opened);
void close_channel(channel *opened);
// Waits at most timeout_ms (0xFFFFFFFF: no limit) for bytes; true with count 0 when none came in
// time; false when the connection failed or ended.
bool read_channel(channel *opened, std::uint32_t timeout_ms, char *buffer, std::uint32_t capacity,
                  std::uint32_t &count);
bool write_channel(channel *opened, const char *bytes, std::uint32_t length);

}  // namespace fake_wfapi
