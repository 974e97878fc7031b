#pragma once

// What the stand-in wtsapi32.dll records and what the test sets, shared through
// fake_wts_control in the loaded copy.

#include <atomic>

struct fake_wts_state {
    // Set by the test.
    std::atomic<bool> open_fails{false};
    std::atomic<unsigned long> open_error{0};   // the error a failed open leaves
    std::atomic<bool> query_fails{false};       // the channel's file cannot be had
    std::atomic<bool> timeout_fails{false};     // a read that times out fails, ERROR_IO_INCOMPLETE
    std::atomic<unsigned long> write_piece{0};  // the most one channel write takes; 0: all
    std::atomic<int> connect_state{0};          // below 0: the session query fails
    // Recorded.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> channel_reads{0};
    std::atomic<int> channel_writes{0};
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    void *open_server = nullptr;
    unsigned long open_session = 0;
    char open_name[32] = {};
    unsigned long last_read_size = 0;
    unsigned long last_read_timeout = 0;
    void *query_server = nullptr;
    unsigned long query_session = 0;
    int query_class = 0;
};

// The state, and the named pipe whose client end the channel opens (none: the one before).
using fake_wts_control_fn = fake_wts_state *(*)(const char *pipe);
