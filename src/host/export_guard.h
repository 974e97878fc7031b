#pragma once

// The one way every export that does more than check its arguments and store or copy values runs
// its body: nothing thrown reaches the host, and a failure that escapes is answered with the
// export's own status.

#include <cstdint>

#include "host/host_state.h"

// What an export answers when its body fails with an exception, or when a body that may wait
// cannot have the calling thread readied for the wait (prepare_host_thread): its failure status,
// and whether the host's error callback is told why (the listing and a session's creation are).
struct export_failure {
    std::int32_t status;
    bool tells_host = false;
};

enum class may_wait : bool { no, yes };

template <typename Body>
std::int32_t guarded_export(export_failure failure, may_wait waits, Body &&body) noexcept {
    try {
        if (waits == may_wait::no || prepare_host_thread()) {
            return body();
        }
    } catch (...) {
        note_exception();
    }
    if (failure.tells_host) {
        report_error_to_host();
    }
    return failure.status;
}
