#pragma once

// The hidden subcommands: a worker measures one configuration in a process of its own and ends
// with one "result ..." or "error ..." line (idle workers write "thread ..." lines before it); a
// child is the client side that a worker starts and talks to. Arguments are key=value words.

#include <optional>
#include <string>
#include <vector>

#include "load/processes.h"

namespace load {

inline constexpr const char *worker_command = "__worker";
inline constexpr const char *child_command = "__child";

// The figures, or an error record whose "text" says why.
struct outcome {
    bool ok = false;
    record fields;
};
outcome failure(const std::string &text);

// Load: "local-module", "local-baseline", "remote-module", "remote-baseline"; arguments
// sessions, rate, warmup_ms, window_ms.
outcome load_worker(const std::string &kind, const record &args);
// Children of the remote load: "peer" (the simulated peer serving pads that report at a rate)
// and "baseline-peer" (a bare answerer of the same bytes at the same rate).
int peer_child(const record &args);
int baseline_peer_child(const record &args);

// Round trip: arguments rounds, block.
outcome round_trip_worker(const record &args);
// The round trip's answerer: the protocol for an open, then one fixed answer per request.
int responder_child(const record &args);

// Idle: "idle-local", "idle-xrdp", "idle-citrix"; arguments window_ms, settle ("probe" waits
// for an xrdp probe first). Writes a "thread ..." line per thread before its result.
outcome idle_worker(const std::string &kind, const record &args);
// The client side of the xrdp and Citrix scenarios: the stand-in channel server or the endpoint
// of the stand-in WFAPI library, with a simulated peer behind it.
int xrdp_client_child(const record &args);
int citrix_client_child(const record &args);

// Wide-area link: "wan-remote" (arguments delay_ms, rounds) and "wan-local" (rounds). Each call's
// times in ms per round, and for the remote pad the round trips and requests of each.
outcome wan_worker(const std::string &kind, const record &args);
// The client side of the wide-area scenario: the stand-in chansrv with a simulated peer behind
// it whose messages reach the module delay_ms after they were written; it counts the round trips
// of the windows it is asked about.
int wan_client_child(const record &args);

// Starts the client-side child of the kind with key=value arguments (its parent's id added) and
// waits for its "ready" record; none, with why, when it does not come up within 10 s.
std::optional<record> start_client_side(child_process &client, const std::string &kind,
                                        std::vector<std::string> args, std::string &why);

// The watchdog limit of a process of this program, in seconds.
inline constexpr unsigned child_limit_seconds = 600;

}  // namespace load
