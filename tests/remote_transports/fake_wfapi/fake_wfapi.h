#pragma once

// Control side of the stand-in WFAPI library that the tests build: the test reaches these
// functions in the same loaded copy that the module uses (dlopen of the same name answers it).

#include <cstdint>

extern "C" {

// Where WFVirtualChannelOpen connects (a Unix socket the test listens on).
using fake_wfapi_set_socket_fn = void (*)(const char *path);
// Queues one session event for WFWaitSystemEvent.
using fake_wfapi_raise_event_fn = void (*)(std::uint32_t flags);
// The answer of class 8 (0: active); fail: the query fails.
using fake_wfapi_set_connect_state_fn = void (*)(std::int32_t state, int fail);
// Makes the class 4 query fail (1) or succeed (0).
using fake_wfapi_fail_session_query_fn = void (*)(int fail);
// The next count waits fail at once.
using fake_wfapi_fail_waits_fn = void (*)(int count);
// Counters: waits begun, channels open now, answers allocated and not yet freed, class 8 queries;
// channel reads begun, reads that ended by their time limit with no byte, reads that a close
// from another thread ended; reads, and writes and closes, made on a channel whose close had
// begun.
using fake_wfapi_counter_fn = std::uint32_t (*)();
// Whether a close ends a read pending in another thread (1, as the module asks on Linux) or
// waits until the read ends by its time limit (0).
using fake_wfapi_honour_close_fn = void (*)(int honour);
// Waits at most limit_ms until exactly count reads are pending, or until at least count reads
// have ended; 1 when that came.
using fake_wfapi_wait_reads_fn = int (*)(std::uint32_t count, std::uint32_t limit_ms);
}
