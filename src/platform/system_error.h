#pragma once

// The system's last error code and its text. The core and the simulated backends name failures
// in neutral terms; each backend maps them to its own codes, so that a message carries the
// system's number and text whatever the platform.

#include <string>

namespace platform {

enum class failure {
    invalid_handle,    // the file or handle is not (or no longer) open
    invalid_argument,  // a missing or unusable argument
    not_found,         // no such file or device
    access_denied,     // the caller may not open it
    device_gone,       // the device was unplugged
    io_error,          // the device failed the transfer
    stalled,           // the device left the request unanswered
    not_connected,     // no remote session or channel to reach
    connection_reset,  // the other end closed the connection
    timed_out,         // no answer within the limit
    refused,           // the other end refused the request
    no_memory,         // the system had no memory for the request
};

// The system's error code for a failure.
int error_code(failure kind);

// The last error code of the calling thread's most recent failed system call.
int last_error_code();
void set_last_error_code(int code);
void set_last_error(failure kind);

// The system's message for an error code, ending with a line break as the system's texts do.
std::string error_text(int code);

// Keeps the calling thread's last error code across cleanup calls, which may change it, so that a
// failure still reports the call that failed.
class last_error_kept {
  public:
    last_error_kept() : code_(last_error_code()) {}
    ~last_error_kept() { set_last_error_code(code_); }
    last_error_kept(const last_error_kept &) = delete;
    last_error_kept &operator=(const last_error_kept &) = delete;

  private:
    int code_;
};

}  // namespace platform
