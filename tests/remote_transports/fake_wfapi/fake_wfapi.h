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
// Counters: waits begun, channels open now, answers allocated and not yet freed, class 8 queries.
using fake_wfapi_counter_fn = std::uint32_t (*)();
}
