// kelvane_load_bench: the module under load, in round trips and at rest, each beside a bare
// baseline measured in the same run. See --help.
//
// Every configuration runs in a worker process of its own (the module's state lasts for the
// process), started by this program from its own file; workers start the client-side children
// they talk to. Only the worker's figures count: it is the module's (the client's) process.

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "load/proc_stats.h"
#include "load/processes.h"
#include "load/workers.h"

#ifndef KELVANE_LOAD_WFAPI_DIR
// Used as the default of options::wfapi_dir, so a build that defines it spares the user from
// passing --wfapi-dir for the idle Citrix scenario.
#define KELVANE_LOAD_WFAPI_DIR ""
#endif

namespace load {

// Sets just the text field. That text travels to the starting process in an "error" record, and
// worker::finish puts the worker's kind in front of it.
outcome failure(const std::string &text) {
    outcome o;
    o.fields["text"] = text;
    return o;
}

namespace {

// The defaults here are repeated by hand in usage_text, so a change to one needs the same change
// in the other. The four run_ flags start false so that parse can tell "no command given" from a
// choice and then turn all of them on.
struct options {
    bool run_load = false;
    bool run_round_trip = false;
    bool run_idle = false;
    bool run_wan = false;
    bool quick = false;
    bool help = false;
    std::vector<unsigned> sessions = {1, 16};
    unsigned rate = 1000;
    double seconds = 5;
    double warmup = 0.5;
    unsigned rounds = 3;
    unsigned round_trips = 20000;
    // Handed to the round-trip worker as plain text; parse admits no words but shared, split and
    // any.
    std::string round_trip_cpus = "shared";
    double idle_seconds = 10;
    std::vector<unsigned> wan_delays = {0, 20, 50, 100};
    unsigned wan_rounds = 5;
    // Empty means no pinning. The syntax is not checked while parsing but in pin_to, whose failure
    // ends the run with status 2.
    std::string cpus;
    bool threads = false;
    // Empty means no JSON is written, and "-" means standard output, in which case run moves the
    // tables to standard error.
    std::string json;
    std::string wfapi_dir = KELVANE_LOAD_WFAPI_DIR;
};

// Goes to standard output with status 0 for --help, and to standard error with status 2 after a
// usage error.
const char *const usage_text =
    "Usage: kelvane_load_bench [OPTION]... [load|roundtrip|idle|wan]...\n"
    "Measures the module under load, in feature round trips and at rest, each beside a bare\n"
    "baseline in the same run, and a host's calls across a wide-area link; with no command it\n"
    "runs all four.\n"
    "\n"
    "  load       N sessions x R pen reports/s through the local path (simulated HID stack) and\n"
    "             the remote path (a running dispatcher over a socket to the simulated peer in\n"
    "             another process), beside a thread per pad doing poll + read (local) or\n"
    "             send + blocking receive of the same bytes (remote): CPU and wake-ups per\n"
    "             report of the module's process, reports delivered and offered\n"
    "  roundtrip  get_feature through a running dispatcher to a child process, beside a bare\n"
    "             socketpair ping-pong of the same byte counts: median and p90\n"
    "  idle       wake-ups per second of each thread of an open idle session: local (outside\n"
    "             remote desktop), xrdp (stand-in chansrv) and Citrix (stand-in WFAPI library)\n"
    "  wan        a host's round of calls (device list, session, picture, clear, session end)\n"
    "             on a pad of an xrdp client whose answers reach the module a set time after\n"
    "             the peer wrote them, beside the local path: time and round trips per call\n"
    "\n"
    "  --quick              a few seconds in all: 1 session, short windows, one round\n"
    "  --sessions LIST      load: sessions of each configuration (default 1,16)\n"
    "  --rate N             load: reports per second of each session (default 1000)\n"
    "  --seconds S          load: measured window of each configuration (default 5)\n"
    "  --warmup S           load: time between the start of reports and the window (0.5)\n"
    "  --rounds N           load: rounds of all configurations, taking turns (default 3)\n"
    "  --round-trips N      roundtrip: round trips of each kind (default 20000)\n"
    "  --round-trip-cpus M  roundtrip: shared (default: every side on one CPU), split (the\n"
    "                       asking process on one CPU, the answering children on another) or\n"
    "                       any (wherever the scheduler puts them)\n"
    "  --idle-seconds S     idle: window of each scenario (default 10)\n"
    "  --wan-delays LIST    wan: the link's round trips in ms (default 0,20,50,100)\n"
    "  --wan-rounds N       wan: rounds of calls at each delay (default 5)\n"
    "  --cpus LIST          run on these CPUs only, as taskset -c LIST does\n"
    "  --threads            load: also the module's figures per group of threads\n"
    "  --json FILE          also write every figure as JSON to FILE (- for standard output;\n"
    "                       the tables then go to standard error)\n"
    "  --wfapi-dir DIR      folder of the stand-in WFAPI library (default: the build's)\n"
    "  --help               this text\n"
    "\n"
    "Wake-ups are context switches, voluntary and involuntary, summed over the threads. The\n"
    "machine may be shared: compare the ratios of one run, not figures across runs.\n"
    "Exit status: 0 when every measurement ran, 1 when one failed, 2 on a usage error.\n";

// Splits on commas and returns an empty vector as the sign of failure: one bad item rejects the
// whole list. "1,16" gives {1, 16}; "1,,16", "1,x" and "0" with the default lower bound all give
// {}. An empty text yields no items and so also counts as a failure.
std::vector<unsigned> parse_list(const std::string &text, unsigned low = 1, unsigned high = 256) {
    std::vector<unsigned> values;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        char *end = nullptr;
        const unsigned long value = std::strtoul(item.c_str(), &end, 10);
        // strtoul reports 0 and leaves end at the terminator for an empty item, so where low is 0
        // (the delays) the test for emptiness is what rejects it. A text like "-1" wraps to the
        // largest value and fails the upper bound.
        if (item.empty() || *end != '\0' || value < low || value > high) {
            return {};
        }
        // The cast loses nothing, as value is at most high, which is an unsigned itself.
        values.push_back(static_cast<unsigned>(value));
    }
    return values;
}

// Accepts a text only if all of it is a finite number above zero. "5s" fails on the leftover "s",
// "abc" on end not having moved, and "inf" on isfinite. value is written even when the answer is
// false, so callers must look at the result first.
bool parse_number(const char *text, double &value) {
    char *end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value > 0 && std::isfinite(value);
}

// Walks the arguments once, then fills in what depends on all of them. nullopt means a usage
// error, and it wins over --help: an unknown word after --help still ends in the usage text on
// standard error.
std::optional<options> parse(int argc, char **argv) {
    options o;
    bool sessions_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as a number and moves i past it. The test of i + 1 comes first
        // so that an option at the very end does not read beyond the arguments. A missing,
        // malformed or too large number makes the branch's condition false; no later branch
        // matches the same option, so it drops to the final else and becomes a usage error.
        auto value = [&](double &into) { return i + 1 < argc && parse_number(argv[++i], into); };
        double v = 0;
        if (arg == "load") {
            o.run_load = true;
        } else if (arg == "roundtrip") {
            o.run_round_trip = true;
        } else if (arg == "idle") {
            o.run_idle = true;
        } else if (arg == "wan") {
            o.run_wan = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--threads") {
            o.threads = true;
        } else if (arg == "--sessions" && i + 1 < argc) {
            o.sessions = parse_list(argv[++i]);
            // Remembers that the list was typed, since --quick could not otherwise tell a typed
            // 1,16 from the default of the same value.
            sessions_given = true;
            if (o.sessions.empty()) {
                return std::nullopt;
            }
        } else if (arg == "--rate" && value(v) && v <= 100000) {
            o.rate = static_cast<unsigned>(v);
        } else if (arg == "--seconds" && value(v)) {
            o.seconds = v;
        } else if (arg == "--warmup" && value(v)) {
            o.warmup = v;
        } else if (arg == "--rounds" && value(v) && v <= 100) {
            o.rounds = static_cast<unsigned>(v);
        } else if (arg == "--round-trips" && value(v) && v <= 10000000) {
            o.round_trips = static_cast<unsigned>(v);
        } else if (arg == "--round-trip-cpus" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "split" || std::string(argv[i + 1]) == "shared" ||
                    std::string(argv[i + 1]) == "any")) {
            o.round_trip_cpus = argv[++i];
        } else if (arg == "--idle-seconds" && value(v)) {
            o.idle_seconds = v;
        } else if (arg == "--wan-delays" && i + 1 < argc) {
            // Zero is allowed here, unlike for sessions: it stands for a link without added delay.
            // The upper bound of 10000 ms also keeps the time limits computed in run_wan within an
            // int.
            o.wan_delays = parse_list(argv[++i], 0, 10000);
            if (o.wan_delays.empty()) {
                return std::nullopt;
            }
        } else if (arg == "--wan-rounds" && value(v) && v <= 100) {
            o.wan_rounds = static_cast<unsigned>(v);
        } else if (arg == "--cpus" && i + 1 < argc) {
            o.cpus = argv[++i];
        } else if (arg == "--json" && i + 1 < argc) {
            o.json = argv[++i];
        } else if (arg == "--wfapi-dir" && i + 1 < argc) {
            o.wfapi_dir = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    // Has to wait until the loop is done, because a command may come after the options.
    if (!o.run_load && !o.run_round_trip && !o.run_idle && !o.run_wan) {
        o.run_load = o.run_round_trip = o.run_idle = o.run_wan = true;
    }
    // Applied after the loop so that the place of --quick among the arguments does not matter.
    // Durations and round trips are capped, not replaced: --seconds 0.1 stays 0.1 while --seconds
    // 10 becomes 0.25. The rounds and the wan settings are replaced whatever was typed, and a
    // typed session list is kept.
    if (o.quick) {
        if (!sessions_given) {
            o.sessions = {1};
        }
        o.seconds = std::min(o.seconds, 0.25);
        o.warmup = std::min(o.warmup, 0.05);
        o.rounds = 1;
        o.round_trips = std::min(o.round_trips, 500U);
        o.idle_seconds = std::min(o.idle_seconds, 1.0);
        o.wan_delays = {0, 20};
        o.wan_rounds = 1;
    }
    return o;
}

// Turns a list such as "0-2,5" into the set {0, 1, 2, 5} and restricts the calling thread to it.
// Threads and processes created later inherit the restriction, so run calls this before it starts
// a worker.
bool pin_to(const std::string &list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const std::size_t dash = item.find('-');
        // Without a dash, find gives npos, substr then takes the whole item, and last equals
        // first: "5" is treated as the range 5 to 5.
        const std::size_t first = std::strtoul(item.substr(0, dash).c_str(), nullptr, 10);
        const std::size_t last = dash == std::string::npos
                                     ? first
                                     : std::strtoul(item.substr(dash + 1).c_str(), nullptr, 10);
        // A reversed range such as "3-1" is refused, as is a number that cpu_set_t has no bit for.
        // The bound on last covers first too, since first is not above it here.
        if (item.empty() || last < first || last >= CPU_SETSIZE) {
            return false;
        }
        for (std::size_t cpu = first; cpu <= last; ++cpu) {
            CPU_SET(cpu, &set);
        }
    }
    // The kernel ignores CPUs of the set that the machine does not have and fails when none is
    // left, so a list that is partly out of reach still succeeds.
    return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// --- running workers ---

struct worker_run {
    // True only after a "result" record followed by exit status 0. In the other cases fields holds
    // a "text" entry, which callers may read with at().
    bool ok = false;
    record fields;                // the result, or the error's text
    std::vector<record> threads;  // "thread" lines, idle only
};

// A worker being run: started, then read until its result.
class worker {
  public:
    // Starts this program again with the hidden worker command; run_hidden splits each key=value
    // word back into the record. A failure to start is kept in error_ and handed out by finish,
    // which is why callers may ignore the return value.
    bool start(const std::string &kind, const record &args,
               const std::vector<std::pair<std::string, std::optional<std::string>>> &env,
               int limit_ms) {
        limit_ms_ = limit_ms;
        kind_ = kind;
        spawn_request request;
        // The worker is given five seconds more than this side waits: a limit of 30000 ms becomes
        // limit_s=35. The parent's own timeout therefore comes first as a rule and can be reported
        // as a failed measurement, with the worker's limit as the second line.
        request.args = {worker_command, kind, "parent=" + std::to_string(::getpid()),
                        "limit_s=" + std::to_string(limit_ms / 1000 + 5)};
        for (const auto &[key, value] : args) {
            request.args.push_back(key + "=" + value);
        }
        request.env = env;
        std::string why;
        if (!process_.start(request, why)) {
            error_ = why;
            return false;
        }
        return true;
    }

    // Blocks until the worker's final record, its silence or the time limit, then collects the
    // process. Call it once, after start. The limit counts from this call and not from start,
    // which matters in run_idle, where later workers have been running for a while before their
    // turn to be read.
    worker_run finish() {
        worker_run run;
        if (!error_.empty()) {
            run.fields["text"] = error_;
            return run;
        }
        // The product needs 64 bits: 300000 ms are 300,000,000,000 ns.
        const std::uint64_t end =
            monotonic_ns() + static_cast<std::uint64_t>(limit_ms_) * std::uint64_t{1000000};
        for (;;) {
            const std::uint64_t now = monotonic_ns();
            // The test of now against end keeps the unsigned subtraction from wrapping round once
            // the limit has passed. The added 1 rounds the wait up: with 400,000 ns left the
            // division gives 0, and the read waits 1 ms instead of none.
            const auto line =
                now < end
                    ? process_.read_line(static_cast<int>((end - now) / std::uint64_t{1000000}) + 1)
                    : std::nullopt;
            if (!line) {
                // The two cases look alike from here, a missing line in both, so the text names
                // both.
                run.fields["text"] = kind_ + ": no result within " +
                                     std::to_string(limit_ms_ / 1000) + " s, or it crashed";
                break;
            }
            const auto words = decode_record(*line);
            if (!words) {
                run.fields["text"] = kind_ + ": a line that is not a record: " + *line;
                break;
            }
            // Thread records precede the final one in any number. They are gathered in the order
            // of arrival and the loop goes on; any other record ends it.
            if (words->first == "thread") {
                run.threads.push_back(words->second);
                continue;
            }
            // Every word but "result" counts as a failure, and its text gets the kind in front so
            // that the list of failures tells its source.
            run.ok = words->first == "result";
            run.fields = words->second;
            if (!run.ok) {
                run.fields["text"] = kind_ + ": " + run.fields["text"];
            }
            break;
        }
        // Runs on the failure paths as well, so the process is dealt with after a timeout or a
        // garbled line too. The status is looked at only after a result: an earlier error text
        // says more than the status would. A worker that reports figures and then ends badly loses
        // its ok flag, but its figures stay in fields.
        const int status = process_.finish(3000);
        if (run.ok && status != 0) {
            run.ok = false;
            run.fields["text"] = kind_ + ": ended with status " + std::to_string(status);
        }
        return run;
    }

  private:
    child_process process_;
    std::string kind_;
    // Why the process could not be started. An empty text is what finish takes as "started".
    std::string error_;
    int limit_ms_ = 0;
};

// Starts one worker and waits for it, so consecutive calls do not overlap. The result of start is
// dropped because finish returns the same failure as a worker_run.
worker_run run_worker(
    const std::string &kind, const record &args, int limit_ms,
    const std::vector<std::pair<std::string, std::optional<std::string>>> &env = {}) {
    worker w;
    w.start(kind, args, env, limit_ms);
    return w.finish();
}

// --- output ---

std::ostream *tables = &std::cout;
// One text for each failed measurement, added by the four run_ functions. A failure does not stop
// the others; run writes the list to the JSON and turns a list with entries into exit status 1.
std::vector<std::string> failures;

// Rounds to the given decimals: fixed(12.3456, 2) is "12.35". A NaN comes out as the word nan, and
// snprintf cuts a text that would not fit the buffer.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A text that fills or exceeds its column still gets one space, so neighbouring cells do not run
// together: the row shifts and stays readable. Lengths are counted in bytes.
std::string pad_right(const std::string &text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The mirror image for figures: the space for a full column goes in front, since the neighbour to
// keep apart is on the left.
std::string pad_left(const std::string &text, std::size_t width) {
    return text.size() >= width ? " " + text : std::string(width - text.size(), ' ') + text;
}

// The smallest and the largest, as "1.41-1.62".
std::string spread(const std::vector<double> &values) {
    // values must not be empty, because both iterators are dereferenced. The caller asks for a
    // spread only with two or more rounds.
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return fixed(*low, 2) + "-" + fixed(*high, 2);
}

// Takes a copy because it sorts. {3, 1, 2} gives 2 and {1, 2, 4, 8} gives (2 + 4) / 2 = 3. No
// values give NaN, which json_number turns into null, so a figure that was not measured is not
// mistaken for zero.
double median(std::vector<double> values) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The JSON keeps the order in which the figures are put in.
using json = nlohmann::ordered_json;

// A record's value: a number where the whole text is one, else the text.
json json_value(const std::string &text) {
    // strtod decides whether the text is a number at all, and from_chars then whether it is a
    // whole one: "1000" becomes the integer 1000, "0.5" a double, and "1.2,1.3" stays text. "inf"
    // and "nan" stay text too, as JSON has no such numbers. An empty text needs its own test
    // because strtod leaves end at its terminator.
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value)) {
        return text;
    }
    std::int64_t whole = 0;
    const char *const last = text.data() + text.size();
    // Whole numbers are kept as integers so that large nanosecond counts are not squeezed through
    // a double. One that overflows 64 bits fails here and is returned as the double read above.
    if (const auto [at, error] = std::from_chars(text.data(), last, whole);
        error == std::errc() && at == last) {
        return whole;
    }
    return value;
}

// A figure as the tables round it, to six decimals; null when there is none.
json json_number(double value) {
    // Going through the text yields the double nearest to the rounded decimal, so 1.0 / 3 is
    // written as 0.333333.
    return std::isfinite(value) ? json(std::strtod(fixed(value, 6).c_str(), nullptr)) : json();
}

json json_record(const record &r) {
    // Made an object explicitly, so an empty record gives {} and not null.
    json out = json::object();
    for (const auto &[key, value] : r) {
        out[key] = json_value(value);
    }
    return out;
}

// --- load ---

const char *const load_kinds[] = {"local-baseline", "local-module", "remote-baseline",
                                  "remote-module"};

// One worker's run under the labels that identify it: sessions, kind and round together are the
// key by which run_load finds it again.
struct load_result {
    unsigned sessions = 0;
    std::string kind;
    unsigned round = 0;
    worker_run run;

    double delivered() const { return number(run.fields, "delivered"); }
    // A counter of the window divided by the reports delivered in it: 50,000,000 ns of CPU over
    // 5,000 reports are 10,000 ns per report. With nothing delivered there is no such figure,
    // hence NaN and no division by zero.
    double per_report(const std::string &key) const {
        return delivered() > 0 ? number(run.fields, key) / delivered() : NAN;
    }
};

// A kind that matches none of the tests is described as the remote module, so a kind added to
// load_kinds needs a case of its own here.
std::string describe_kind(const std::string &kind) {
    if (kind == "local-baseline") {
        return "poll + read, a thread per pad";
    }
    if (kind == "local-module") {
        return "module: read loops";
    }
    if (kind == "remote-baseline") {
        return "send + receive, a thread per pad";
    }
    return "module: dispatcher + read loops";
}

// Works in two passes. The first runs every combination, one worker at a time so that they do not
// compete for the CPU, and keeps all results. The second gathers, for each session count and kind,
// the rounds that succeeded and reduces them to medians. The JSON carries both the summary and the
// single runs.
json run_load(const options &o) {
    const auto window_ms = static_cast<unsigned>(o.seconds * 1000);
    const auto warmup_ms = static_cast<unsigned>(o.warmup * 1000);
    // Half a minute over the measuring time, for setting up and closing the sessions: the defaults
    // give 5000 + 500 + 30000 = 35500 ms.
    const int limit_ms = static_cast<int>(window_ms + warmup_ms) + 30000;
    std::vector<load_result> results;
    *tables << "\n== load: " << o.rate << " reports/s per session, " << fixed(o.seconds, 2)
            << " s window after " << fixed(o.warmup, 2) << " s, " << o.rounds
            << " round(s) taking turns ==\n";
    for (unsigned round = 0; round < o.rounds; ++round) {
        // Every other round in the opposite order, so that a drift in the machine's load falls
        // on both sides of each comparison alike.
        std::vector<std::pair<unsigned, std::string>> order;
        // With the defaults this makes 2 session counts x 4 kinds = 8 runs a round, 24 over three
        // rounds. Baseline and module of one path stand next to each other, so they are measured
        // close together in time.
        for (const unsigned n : o.sessions) {
            for (const char *kind : load_kinds) {
                order.emplace_back(n, kind);
            }
        }
        if (round % 2 == 1) {
            std::reverse(order.begin(), order.end());
        }
        for (const auto &[n, kind] : order) {
            load_result r;
            r.sessions = n;
            r.kind = kind;
            r.round = round;
            r.run = run_worker(kind,
                               {{"sessions", std::to_string(n)},
                                {"rate", std::to_string(o.rate)},
                                {"warmup_ms", std::to_string(warmup_ms)},
                                {"window_ms", std::to_string(window_ms)}},
                               limit_ms);
            // A failed run is reported and stored all the same: the JSON lists it, while find
            // passes over it in the summary.
            if (!r.run.ok) {
                failures.push_back("load " + kind + " x" + std::to_string(n) + ": " +
                                   r.run.fields["text"]);
                *tables << "  failed: " << kind << " x" << n << ": " << r.run.fields["text"]
                        << "\n";
            }
            results.push_back(std::move(r));
        }
    }

    // Finds one successful run, or nullptr. The pointer refers into results, which must not grow
    // any more once this is in use.
    auto find = [&](unsigned n, const std::string &kind, unsigned round) -> const load_result * {
        for (const load_result &r : results) {
            if (r.sessions == n && r.kind == kind && r.round == round && r.run.ok) {
                return &r;
            }
        }
        return nullptr;
    };

    *tables << pad_right("path", 8) << pad_left("sessions", 8) << "  " << pad_right("reader", 33)
            << pad_left("CPU us/rep", 11) << pad_left("wake/rep", 10) << pad_left("invol", 7)
            << pad_left("delivered/offered", 19) << pad_left("backlog+", 10) << pad_left("CPU x", 8)
            << pad_left("range", 11) << pad_left("wake x", 8) << pad_left("peer CPU", 10) << "\n";
    json summary = json::array();
    for (const unsigned n : o.sessions) {
        for (const char *kind_text : load_kinds) {
            const std::string kind = kind_text;
            const bool module = kind.find("module") != std::string::npos;
            // rfind with position 0 tests for a prefix. The path found here also forms the
            // partner's name below: for "remote-module" it is "remote-baseline".
            const std::string path = kind.rfind("local", 0) == 0 ? "local" : "remote";
            std::vector<double> cpu, wake, invol, delivered, offered, growth, cpu_ratio, wake_ratio,
                child_share;
            std::map<std::string, std::vector<double>> group_cpu, group_wake, group_threads;
            // Each vector gets at most one value per round. Failed rounds are left out, so a
            // median may rest on fewer rounds than were asked for.
            for (unsigned round = 0; round < o.rounds; ++round) {
                const load_result *r = find(n, kind, round);
                if (r == nullptr) {
                    continue;
                }
                cpu.push_back(r->per_report("cpu_ns") / 1000);
                wake.push_back(r->per_report("switches"));
                invol.push_back(r->per_report("involuntary"));
                // CPU time over wall time, in per cent of one CPU: 2.5 s of CPU in a 5 s window
                // are 50. Runs without the field leave the column empty.
                if (r->run.fields.count("child_cpu_ns") != 0) {
                    child_share.push_back(number(r->run.fields, "child_cpu_ns") /
                                          number(r->run.fields, "window_ns", 1) * 100);
                }
                delivered.push_back(r->delivered());
                offered.push_back(number(r->run.fields, "offered"));
                // Negative when the backlog shrank during the window.
                growth.push_back(number(r->run.fields, "backlog_end") -
                                 number(r->run.fields, "backlog_start"));
                // Keys have the form group.NAME.FIGURE. The prefix is 6 characters long and the
                // last dot ends the name, so a name may contain dots itself: "group.main.cpu_ns"
                // has its last dot at 10 and gives "main" and "cpu_ns". A figure that is neither
                // cpu_ns nor switches is taken for the number of threads.
                for (const auto &[key, value] : r->run.fields) {
                    if (key.rfind("group.", 0) != 0) {
                        continue;
                    }
                    const std::size_t dot = key.rfind('.');
                    const std::string group = key.substr(6, dot - 6);
                    const std::string what = key.substr(dot + 1);
                    if (what == "cpu_ns") {
                        group_cpu[group].push_back(r->per_report(key) / 1000);
                    } else if (what == "switches") {
                        group_wake[group].push_back(r->per_report(key));
                    } else {
                        group_threads[group].push_back(number(r->run.fields, key));
                    }
                }
                if (module) {
                    // The module is divided by the baseline of its own round, and the median is
                    // taken over these ratios. A round on a busy machine slows both sides and
                    // largely cancels out: 12 / 10 and 30 / 20 give 1.2 and 1.5, median 1.35. A
                    // round in which either side failed adds no ratio.
                    const load_result *base = find(n, path + "-baseline", round);
                    if (base != nullptr) {
                        cpu_ratio.push_back(r->per_report("cpu_ns") / base->per_report("cpu_ns"));
                        wake_ratio.push_back(r->per_report("switches") /
                                             base->per_report("switches"));
                    }
                }
            }
            // No round succeeded. The table says so, the JSON summary gets no entry for this kind,
            // and the failed runs remain visible under "runs".
            if (cpu.empty()) {
                *tables << pad_right(path, 8) << pad_left(std::to_string(n), 8) << "  "
                        << pad_right(describe_kind(kind), 33) << "  (not measured)\n";
                continue;
            }
            const double d = median(delivered);
            const double off = median(offered);
            // A median of -0.3 rounds to -0.0, and adding +0.0 to that gives +0.0.
            const double g = std::round(median(growth)) + 0.0;  // no "-0"

            *tables << pad_right(path, 8) << pad_left(std::to_string(n), 8) << "  "
                    << pad_right(describe_kind(kind), 33) << pad_left(fixed(median(cpu), 2), 11)
                    << pad_left(fixed(median(wake), 2), 10) << pad_left(fixed(median(invol), 2), 7)
                    << pad_left(fixed(d, 0) + "/" + fixed(off, 0), 19) << pad_left(fixed(g, 0), 10)
                    << pad_left(module && !cpu_ratio.empty() ? fixed(median(cpu_ratio), 2) : "", 8)
                    << pad_left(module && cpu_ratio.size() > 1 ? spread(cpu_ratio) : "", 11)
                    << pad_left(module && !wake_ratio.empty() ? fixed(median(wake_ratio), 2) : "",
                                8)
                    << pad_left(child_share.empty() ? "" : fixed(median(child_share), 0) + "%", 10)
                    << "\n";
            // The groups come from group_cpu. Looking a group up in the other maps with [] creates
            // an empty entry where it is missing, whose median is NaN, which is why these maps are
            // not const.
            if (o.threads) {
                for (const auto &[group, values] : group_cpu) {
                    *tables << pad_right("", 18)
                            << pad_right("  " + group + " (" +
                                             fixed(median(group_threads[group]), 0) + " threads)",
                                         33)
                            << pad_left(fixed(median(values), 2), 11)
                            << pad_left(fixed(median(group_wake[group]), 2), 10) << "\n";
                }
            }
            json groups = json::object();
            for (const auto &[group, values] : group_cpu) {
                // An ordered_json object keeps its members in a vector, so this reference is good
                // only until the next group is added. It is used up within this pass.
                json &figures = groups[group];
                figures["cpu_us_per_report"] = json_number(median(values));
                figures["wakeups_per_report"] = json_number(median(group_wake[group]));
                figures["threads"] = json_number(median(group_threads[group]));
            }
            json entry = json::object();
            entry["path"] = path;
            entry["sessions"] = n;
            entry["config"] = kind;
            entry["cpu_us_per_report"] = json_number(median(cpu));
            entry["wakeups_per_report"] = json_number(median(wake));
            entry["involuntary_per_report"] = json_number(median(invol));
            entry["delivered"] = json_number(d);
            entry["offered"] = json_number(off);
            entry["backlog_growth"] = json_number(g);
            // Baselines have nothing to be compared with and get null, so that each entry has the
            // same keys.
            entry["cpu_ratio"] = json_number(module ? median(cpu_ratio) : NAN);
            entry["wakeup_ratio"] = json_number(module ? median(wake_ratio) : NAN);
            entry["groups"] = std::move(groups);
            summary.push_back(std::move(entry));
        }
    }
    *tables
        << "CPU us/rep, wake/rep: the module's process (the worker, less its main and pacing "
           "threads) over the\nwindow, per report delivered; invol: the involuntary part of "
           "wake/rep. Medians over the rounds.\nbacklog+: reports offered and not yet delivered, "
           "end of the window less its start (0 or near it:\nevery report delivered). CPU x, "
           "wake x: module over baseline of the same path and sessions, per\nround, median; "
           "range: the rounds' lowest and highest CPU x. peer CPU: the client-side child\n"
           "process (not counted above) in % of one CPU; near 100% it may be what holds the "
           "rate back.\nRemote goal: CPU x <= 1.5 at 1 and 16 sessions, no growing backlog.\n";

    json runs = json::array();
    for (const load_result &r : results) {
        // A copy, to which the labels are added as text because a record holds texts. json_value
        // turns "0" and "1" back into numbers, so ok appears as 0 or 1 in the JSON.
        record fields = r.run.fields;
        fields["config"] = r.kind;
        fields["round"] = std::to_string(r.round);
        fields["ok"] = r.run.ok ? "1" : "0";
        runs.push_back(json_record(fields));
    }
    json out = json::object();
    out["rate"] = o.rate;
    out["window_s"] = json_number(o.seconds);
    out["warmup_s"] = json_number(o.warmup);
    out["rounds"] = o.rounds;
    out["summary"] = std::move(summary);
    out["runs"] = std::move(runs);
    return out;
}

// --- round trip ---

json run_round_trip(const options &o) {
    *tables << "\n== roundtrip: get_feature of report 100 (10 bytes), " << o.round_trips
            << " round trips of each kind, taking turns in blocks, CPUs " << o.round_trip_cpus
            << " ==\n";
    // One worker measures all the kinds, so they share a process and its CPU placement. The block
    // length is a tenth of the round trips, held between 1 and 500: 20000 gives 2000 and is cut to
    // 500, 500 gives 50, and 5 gives 0 and is raised to 1.
    const worker_run run =
        run_worker("roundtrip",
                   {{"rounds", std::to_string(o.round_trips)},
                    {"block", std::to_string(std::max(1U, std::min(500U, o.round_trips / 10)))},
                    {"cpus", o.round_trip_cpus}},
                   300000);
    // The text may be read with at() because worker::finish sets it on every path that leaves ok
    // false.
    if (!run.ok) {
        failures.push_back("roundtrip: " + run.fields.at("text"));
        *tables << "  failed: " << run.fields.at("text") << "\n";
        return json_record(run.fields);
    }
    const record &f = run.fields;
    *tables << "request " << f.at("request_bytes") << " bytes, answer " << f.at("answer_bytes")
            << " bytes\n";
    *tables << pad_right("kind", 44) << pad_left("median us", 10) << pad_left("p90 us", 9)
            << pad_left("p99 us", 9) << pad_left("CPU us/rt", 10) << pad_left("wake/rt", 9)
            << pad_left("x median", 9) << pad_left("x p90", 7) << "\n";
    // The first half of each pair is the prefix of the worker's field names, such as
    // "bare.median_ns"; the second is the row's title.
    const std::pair<const char *, const char *> kinds[] = {
        {"bare", "bare socketpair ping-pong (child answers)"},
        {"module", "module: dispatcher, same child answering"},
        {"peer", "module: dispatcher, simulated peer (scale)"}};
    // Read before the loop because each of the other rows is divided by them.
    const double bare_median = number(f, "bare.median_ns");
    const double bare_p90 = number(f, "bare.p90_ns");
    record ratios;
    for (const auto &[key, text] : kinds) {
        const std::string k = key;
        const bool is_bare = k == "bare";
        const double m = number(f, k + ".median_ns");
        const double p = number(f, k + ".p90_ns");
        *tables << pad_right(text, 44) << pad_left(fixed(m / 1000, 2), 10)
                << pad_left(fixed(p / 1000, 2), 9)
                << pad_left(fixed(number(f, k + ".p99_ns") / 1000, 2), 9)
                << pad_left(fixed(number(f, k + ".cpu_ns") / 1000, 2), 10)
                << pad_left(fixed(number(f, k + ".switches"), 2), 9)
                << pad_left(is_bare ? "" : fixed(m / bare_median, 2), 9)
                << pad_left(is_bare ? "" : fixed(p / bare_p90, 2), 7) << "\n";
        // Kept to four decimals for the JSON while the table shows two: 13000 ns over a bare 10000
        // ns is "1.3000" here and "1.30" there. The bare row would be 1 by definition and is left
        // out.
        if (!is_bare) {
            ratios[k + ".median_ratio"] = fixed(m / bare_median, 4);
            ratios[k + ".p90_ratio"] = fixed(p / bare_p90, 4);
        }
    }
    if (f.count("bare_request_is_the_modules") != 0 && f.at("bare_request_is_the_modules") != "1") {
        *tables << "note: the module's request differs from this program's encoding of it; the "
                   "bare side sends as many bytes.\n";
    }
    *tables << "Each round trip timed on its own (monotonic clock); CPU and wake-ups: this "
               "process, all threads.\nx: over the bare ping-pong. Goal: module median x <= "
               "1.3.\n";
    // insert leaves a key that is already present as it was, so a figure sent by the worker would
    // win over a ratio of the same name.
    record all = f;
    all.insert(ratios.begin(), ratios.end());
    return json_record(all);
}

// --- idle ---

struct idle_scenario {
    // Serves as the name of the worker to run and as the key of its section in the JSON.
    const char *kind;
    const char *title;
    std::string goal;
};

// Guesses a thread's task from the host call after which it appeared and from what it was blocked
// in. The order of the tests matters: the host's own thread is ruled out first whatever it waits
// in, and the socket tests come before the one by host call, since that call alone does not tell a
// reader or a notice thread from the read loop. An empty text means no guess.
std::string role_of(const record &thread) {
    const std::string after = thread.count("after") != 0 ? thread.at("after") : "";
    const std::string blocked = thread.count("blocked") != 0 ? thread.at("blocked") : "";
    if (after == "host") {
        return "host thread (sleeps through the window)";
    }
    if (blocked.find("unix socket") != std::string::npos) {
        // run_idle recognises channel readers by the first two words of this text, so they must
        // not change here alone.
        return "channel reader (waits on the channel's socket)";
    }
    if (blocked.find("netlink socket") != std::string::npos) {
        return "device notices (waits on udev's netlink socket)";
    }
    if (after == "ZEVA_CreateSession" || after == "ZEVA_Open") {
        return "session read loop";
    }
    return "";
}

// Starts the three workers together and then collects them in order, so the whole takes about one
// window and not three. A scenario that fails is reported and the others still count.
json run_idle(const options &o) {
    const auto window_ms = static_cast<unsigned>(o.idle_seconds * 1000);
    *tables << "\n== idle: an open session at rest, " << fixed(o.idle_seconds, 1)
            << " s window, the three scenarios side by side ==\n";
    const std::vector<std::pair<std::string, std::optional<std::string>>> outside = {
        {"XRDP_SESSION", std::nullopt}, {"XRDP_SOCKET_PATH", std::nullopt}};
    const char *inherited = std::getenv("LD_LIBRARY_PATH");
    // An xrdp session's programs start with these; the socket's folder comes once the stand-in
    // chansrv is up.
    const std::vector<std::pair<std::string, std::optional<std::string>>> xrdp_env = {
        {"XRDP_SESSION", "1"}, {"DISPLAY", ":10"}, {"XRDP_SOCKET_PATH", std::nullopt}};
    auto citrix_env = outside;
    citrix_env.emplace_back(
        "LD_LIBRARY_PATH",
        o.wfapi_dir + (inherited != nullptr && *inherited != '\0' ? ":" + std::string(inherited)
                                                                  : std::string()));
    const idle_scenario scenarios[] = {
        {"idle-local", "local pad, outside any remote-desktop session", "0 wake-ups/s"},
        {"idle-xrdp", "xrdp: stand-in chansrv, simulated peer connected",
         "no more than the RDP monitor's probe (every 2000 ms) needs"},
        {"idle-citrix", "Citrix: stand-in WFAPI library, channel connected",
         "<= 0.1 wake-ups/s from the channel reader"}};
    // Side by side: an idle thread's wake-ups do not depend on what else runs.
    std::vector<worker> workers(3);
    // All are started before the first is waited for. The result of start is not looked at, since
    // finish reports a failed start as a failed run.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string kind = scenarios[i].kind;
        workers[i].start(kind,
                         {{"window_ms", std::to_string(window_ms)},
                          {"settle", o.quick ? "none" : "probe"},
                          {"settle_ms", o.quick ? "100" : "500"}},
                         kind == "idle-citrix" ? citrix_env
                         : kind == "idle-xrdp" ? xrdp_env
                                               : outside,
                         static_cast<int>(window_ms) + 60000);
    }
    json out = json::object();
    for (std::size_t i = 0; i < 3; ++i) {
        const idle_scenario &s = scenarios[i];
        const worker_run run = workers[i].finish();
        *tables << "\n" << s.kind << ": " << s.title << "\n";
        if (!run.ok) {
            const std::string text = run.fields.count("text") != 0 ? run.fields.at("text") : "";
            // Goes in without a prefix: worker::finish has already put the kind in front of a
            // running worker's error.
            failures.push_back(text);
            *tables << "  failed: " << text << "\n";
            out[s.kind] = json_record(run.fields);
            continue;
        }
        const record &f = run.fields;
        // The window as the worker measured it, not as it was asked for, so the rates stay right
        // when the sleep ran long.
        const double seconds = number(f, "window_ns") / 1e9;
        *tables << "  " << pad_right("tid", 9) << pad_right("appeared after", 21)
                << pad_right("waits in (at the end)", 38) << pad_left("wake/s", 8)
                << pad_left("invol", 6) << pad_left("CPU us/s", 10)
                << "  role (guessed from what it waits in)\n";
        double reader_rate = 0;
        int readers = 0;
        json threads = json::array();
        // The fields read with at() below must be in every thread record, as a missing one throws.
        for (const record &t : run.threads) {
            const double rate = number(t, "switches") / seconds;
            const std::string role = role_of(t);
            if (role.rfind("channel reader", 0) == 0) {
                reader_rate += rate;
                ++readers;
            }
            // The rate is taken over the whole window even for a thread that lived through part of
            // it, so the row says when that is the case.
            std::string after = t.at("after");
            if (t.at("presence") != "whole window") {
                after += " (" + t.at("presence") + ")";
            }
            *tables << "  " << pad_right(t.at("tid"), 9) << pad_right(after, 21)
                    << pad_right(t.at("blocked"), 38) << pad_left(fixed(rate, 2), 8)
                    << pad_left(t.at("involuntary"), 6)
                    << pad_left(fixed(number(t, "cpu_ns") / 1000 / seconds, 1), 10) << "  " << role
                    << "\n";
            record tj = t;
            tj["wakeups_per_s"] = fixed(rate, 4);
            tj["role"] = role;
            threads.push_back(json_record(tj));
        }
        // Comes from the worker's totals and not from adding up the rows, since the rows need not
        // cover every thread that ran in the window.
        const double module_rate = number(f, "switches") / seconds;
        *tables << "  module's threads in all (the host's left out, ended ones counted): "
                << fixed(module_rate, 2) << " wake-ups/s, "
                << fixed(number(f, "cpu_ns") / 1000 / seconds, 1) << " us CPU/s\n";
        record extra;
        extra["module_wakeups_per_s"] = fixed(module_rate, 4);
        if (std::string(s.kind) == "idle-xrdp") {
            // In a 10 s window a probe every 2000 ms makes about 5, or 0.5/s; 20 wake-ups would
            // then be 4 per probe. Without probes the table shows a dash and the JSON leaves the
            // figure out, which also avoids the division by zero.
            const double probes = number(f, "probes");
            *tables << "  probes the peer received in the window: " << fixed(probes, 0) << " ("
                    << fixed(probes / seconds, 2) << "/s); module wake-ups per probe: "
                    << (probes > 0 ? fixed(number(f, "switches") / probes, 1) : "-")
                    << "; requests from the module: " << f.at("requests") << "\n";
            if (probes > 0) {
                extra["module_wakeups_per_probe"] = fixed(number(f, "switches") / probes, 4);
            }
        }
        if (std::string(s.kind) == "idle-citrix") {
            *tables << "  channel reader: "
                    << (readers > 0 ? fixed(reader_rate, 2) + " wake-ups/s" : "not identified")
                    << (readers > 1 ? " (" + std::to_string(readers) + " threads)" : "")
                    << "; requests from the module: " << f.at("requests");
            if (f.count("library_reads") != 0) {
                *tables << "; library reads begun: " << f.at("library_reads");
            }
            *tables << "\n";
            // A count of readers is needed beside the rate: a rate of 0 may mean a reader that
            // slept through the window, which is a good result, or that no thread was recognised
            // as one.
            if (readers > 0) {
                extra["reader_wakeups_per_s"] = fixed(reader_rate, 4);
            }
        }
        *tables << "  goal: " << s.goal << "\n";
        record all = f;
        all.insert(extra.begin(), extra.end());
        json scenario = json_record(all);
        scenario["threads"] = std::move(threads);
        out[s.kind] = std::move(scenario);
    }
    *tables << "\nWake-ups: context switches (voluntary + involuntary) of the thread over the "
               "window; invol: of them,\nthe involuntary ones (count). Threads are named by the "
               "host call after which they appeared;\nthe module names none of its threads. The "
               "stand-in WFAPI library's own bookkeeping may wake\nthe thread that waits in its "
               "WFWaitSystemEvent.\n";
    return out;
}

// --- wan ---

// The values of a record's comma-separated list.
std::vector<double> numbers(const record &r, const std::string &key) {
    // A missing key gives an empty list. Its median is NaN, json_number makes that null, and cell
    // prints a dash; a failed run thus passes through the same code as a good one.
    std::vector<double> values;
    if (r.count(key) == 0) {
        return values;
    }
    std::stringstream in(r.at(key));
    for (std::string item; std::getline(in, item, ',');) {
        values.push_back(std::strtod(item.c_str(), nullptr));
    }
    return values;
}

// Runs the local path once and then each delay, turns each call's list of times into a median, and
// stores all of it in the JSON object first. The table is then read back from that object, so both
// show the same figures.
json run_wan(const options &o) {
    // These names are also the prefixes of the worker's fields, as in "ZEVA_SetImage.ms", and set
    // the order of the rows.
    const char *const calls[] = {"ZEVA_GetDeviceList", "ZEVA_CreateSession", "ZEVA_SetImage",
                                 "ZEVA_ClearImage", "ZEVA_FreeSession"};
    *tables << "\n== wan: a host's round of calls on a pad of an xrdp client, the peer's answers "
               "delayed, "
            << o.wan_rounds << " round(s) each ==\n";
    const std::vector<std::pair<std::string, std::optional<std::string>>> outside = {
        {"XRDP_SESSION", std::nullopt}, {"XRDP_SOCKET_PATH", std::nullopt}};
    const std::vector<std::pair<std::string, std::optional<std::string>>> xrdp_env = {
        {"XRDP_SESSION", "1"}, {"DISPLAY", ":10"}, {"XRDP_SOCKET_PATH", std::nullopt}};
    const record rounds = {{"rounds", std::to_string(o.wan_rounds)}};
    // One after the other: a measurement of time must not share the machine with another.
    std::vector<std::pair<std::string, worker_run>> runs;
    runs.emplace_back("local", run_worker("wan-local", rounds, 120000, outside));
    for (const unsigned delay : o.wan_delays) {
        record args = rounds;
        args["delay_ms"] = std::to_string(delay);
        // A minute plus 40 round trips of the link for each round: 5 rounds at 100 ms give 60000 +
        // 5 * 40 * 100 = 80000 ms. With the largest values parse admits the product is 40,000,000,
        // which an int holds.
        const int limit_ms = 60000 + static_cast<int>(o.wan_rounds * 40 * delay);
        runs.emplace_back(std::to_string(delay),
                          run_worker("wan-remote", args, limit_ms, xrdp_env));
    }
    *tables << pad_right("call", 20) << pad_left("local ms", 10);
    for (const unsigned delay : o.wan_delays) {
        *tables << pad_left(std::to_string(delay) + " ms link: ms", 20) << pad_left("rt", 4)
                << pad_left("req", 5);
    }
    *tables << "\n";
    json out = json::object();
    for (const auto &[name, run] : runs) {
        // There is no continue here: a failed run still gets an entry for each call, filled with
        // nulls, because the table below looks all of them up.
        if (!run.ok) {
            const std::string text = run.fields.count("text") != 0 ? run.fields.at("text") : "";
            failures.push_back("wan " + name + ": " + text);
            *tables << "  failed: " << name << ": " << text << "\n";
        }
        json each = json::object();
        for (const char *call : calls) {
            const std::string c = call;
            json figures = json::object();
            figures["median_ms"] = json_number(median(numbers(run.fields, c + ".ms")));
            // The local path has no link to cross, so these two figures would mean nothing there.
            if (name != "local") {
                figures["round_trips"] =
                    json_number(median(numbers(run.fields, c + ".round_trips")));
                figures["requests"] = json_number(median(numbers(run.fields, c + ".requests")));
            }
            // The single times stay as the worker's comma-separated text, beside the median drawn
            // from them.
            figures["ms"] = run.fields.count(c + ".ms") != 0 ? run.fields.at(c + ".ms") : "";
            each[c] = std::move(figures);
        }
        // The table builds the same "delay_20_ms" form to find the entry again, so the two must be
        // changed together.
        out[name == "local" ? "local" : "delay_" + name + "_ms"] = std::move(each);
    }
    // Null, the mark of a figure that was not measured, is not a number and becomes a dash.
    const auto cell = [](const json &value, int decimals) {
        return value.is_number() ? fixed(value.get<double>(), decimals) : std::string("-");
    };
    // Slot 0 is the local path and slot i + 1 the delay at i. The round trips have no local slot,
    // so there the delay at i is simply slot i.
    std::vector<double> total(o.wan_delays.size() + 1, 0);
    std::vector<double> total_trips(o.wan_delays.size(), 0);
    for (const char *call : calls) {
        *tables << pad_right(call, 20) << pad_left(cell(out["local"][call]["median_ms"], 2), 10);
        // A missing figure adds 0, so after a failure the sum covers just the calls that were
        // measured.
        total[0] += out["local"][call]["median_ms"].is_number()
                        ? out["local"][call]["median_ms"].get<double>()
                        : 0;
        for (std::size_t i = 0; i < o.wan_delays.size(); ++i) {
            // A reference into out, whose keys were all filled in above. Nothing is added to out
            // while it is in use, which would make it invalid.
            const json &f = out["delay_" + std::to_string(o.wan_delays[i]) + "_ms"][call];
            *tables << pad_left(cell(f["median_ms"], 2), 20)
                    << pad_left(cell(f["round_trips"], 0), 4)
                    << pad_left(cell(f["requests"], 0), 5);
            total[i + 1] += f["median_ms"].is_number() ? f["median_ms"].get<double>() : 0;
            total_trips[i] += f["round_trips"].is_number() ? f["round_trips"].get<double>() : 0;
        }
        *tables << "\n";
    }
    *tables << pad_right("the round", 20) << pad_left(fixed(total[0], 2), 10);
    for (std::size_t i = 0; i < o.wan_delays.size(); ++i) {
        *tables << pad_left(fixed(total[i + 1], 2), 20) << pad_left(fixed(total_trips[i], 0), 4)
                << pad_left("", 5);
    }
    *tables << "\nms: median time of the call; rt: round trips the call waited for (medians); req: "
               "requests it sent.\nRound trips and requests leave out reads that wait for pen "
               "input and the RDP monitor's probes.\n";
    return out;
}

std::string machine_line() {
    // Zeroed first, so that a failing uname leaves an empty release and not stray bytes.
    utsname name{};
    ::uname(&name);
    std::ifstream loadavg("/proc/loadavg");
    std::string load1;
    // The first word of the file is the average over the last minute. If it cannot be read, the
    // text stays empty and the line is printed without a figure.
    loadavg >> load1;
    return std::string("CPUs allowed: ") + allowed_cpus() + " (of " +
           std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " online), load average " + load1 +
           ", kernel " + name.release;
}

// Runs the chosen measurements one after the other and returns the exit status. The preparations
// come first for a reason: pinning has to precede the workers that inherit it, and the choice of
// stream has to precede the first table line.
int run(const options &o) {
    if (!o.cpus.empty() && !pin_to(o.cpus)) {
        std::cerr << "kelvane_load_bench: cannot run on CPUs " << o.cpus << "\n";
        return 2;
    }
    // Standard output then carries the JSON alone and can be piped into another program.
    if (o.json == "-") {
        tables = &std::cerr;
    }
    // A watchdog for the whole run: every worker has its own limit as well, and children die
    // with their parent.
    double estimate = 120;
    // Adds up the longest time each part may take. The default load part is 3 rounds * 2 session
    // counts * 4 kinds * (5 + 0.5 + 30) s = 852 s, and all four commands together come to about
    // 1483 s. The 4 is the length of load_kinds and has to follow it.
    if (o.run_load) {
        estimate +=
            static_cast<double>(o.rounds * o.sessions.size() * 4) * (o.seconds + o.warmup + 30);
    }
    estimate += o.run_round_trip ? 300 : 0;
    estimate += o.run_idle ? o.idle_seconds + 60 : 0;
    if (o.run_wan) {
        // About 25 round trips a round, before the module sends what it can at once.
        for (const unsigned delay : o.wan_delays) {
            // For 5 rounds at 100 ms this is 30 + 5 * 25 * 100 / 1000 = 42.5 s.
            estimate += 30 + o.wan_rounds * 25.0 * delay / 1000;
        }
    }
    ::alarm(static_cast<unsigned>(estimate));

    *tables << "kelvane_load_bench: " << machine_line() << "\n";
    json figures = json::object();
    figures["machine"] = machine_line();
    *tables << std::flush;
    // Each part adds its own key, so a command that was not chosen is absent from the JSON. The
    // flush shows its table before the next long measurement begins.
    if (o.run_load) {
        figures["load"] = run_load(o);
        *tables << std::flush;
    }
    if (o.run_round_trip) {
        figures["roundtrip"] = run_round_trip(o);
        *tables << std::flush;
    }
    if (o.run_idle) {
        figures["idle"] = run_idle(o);
        *tables << std::flush;
    }
    if (o.run_wan) {
        figures["wan"] = run_wan(o);
    }
    *tables << "\nload average at the end: " << machine_line() << "\n";
    // An empty list is written as [], so a reader of the JSON finds the key after a good run as
    // well.
    figures["failures"] = failures;
    // Texts from the system and the workers may hold any bytes; the JSON stays valid.
    const std::string text = figures.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!o.json.empty()) {
        if (o.json == "-") {
            std::cout << text;
        } else {
            // A file that cannot be opened puts the stream in a failed state, which lasts through
            // the output and is noticed by the test after it.
            std::ofstream out(o.json);
            out << text;
            if (!out) {
                std::cerr << "kelvane_load_bench: cannot write " << o.json << "\n";
                return 1;
            }
        }
    }
    if (!failures.empty()) {
        *tables << "\n" << failures.size() << " measurement(s) failed.\n";
        return 1;
    }
    return 0;
}

// The hidden subcommands; see workers.h.
int run_hidden(int argc, char **argv) {
    // main calls this only with three or more arguments, so both words are there.
    const std::string command = argv[1];
    const std::string kind = argv[2];
    record args;
    // The counterpart of worker::start. The split is at the first equals sign, so a value may
    // contain more of them; a word without one is ignored.
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) {
            args[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    // Done before any other work, so that the tie to the parent and the time limit already hold
    // while the kind's own code runs.
    become_child(static_cast<pid_t>(number(args, "parent")),
                 static_cast<unsigned>(number(args, "limit_s", child_limit_seconds)));
    try {
        // The client-side children return through main and end in the ordinary way. An unknown
        // kind gives status 2.
        if (command == child_command) {
            if (kind == "peer") {
                return peer_child(args);
            }
            if (kind == "baseline-peer") {
                return baseline_peer_child(args);
            }
            if (kind == "responder") {
                return responder_child(args);
            }
            if (kind == "xrdp-client") {
                return xrdp_client_child(args);
            }
            if (kind == "citrix-client") {
                return citrix_client_child(args);
            }
            if (kind == "wan-client") {
                return wan_client_child(args);
            }
            return 2;
        }
        // The kinds are told apart by prefix and the load worker takes whatever is left, among it
        // the four names of load_kinds.
        outcome o;
        if (kind.rfind("idle-", 0) == 0) {
            o = idle_worker(kind, args);
        } else if (kind.rfind("wan-", 0) == 0) {
            o = wan_worker(kind, args);
        } else if (kind == "roundtrip") {
            o = round_trip_worker(args);
        } else {
            o = load_worker(kind, args);
        }
        // The one record that worker::finish waits for. Its first word decides between figures and
        // an error text.
        write_output_line(encode_record(o.ok ? "result" : "error", o.fields));
        // Needed before _Exit, which neither flushes streams nor runs destructors; buffered output
        // would be lost.
        std::cout.flush();
        // At once: the module's threads run until the process ends, as they do in a host.
        std::_Exit(o.ok ? 0 : 1);
    } catch (const std::exception &e) {
        // An exception becomes an error record as well, so the parent gets its text at once and
        // does not have to wait for the limit or guess at a crash.
        write_output_line(encode_record("error", {{"text", e.what()}}));
    } catch (...) {
        write_output_line(encode_record("error", {{"text", "an exception"}}));
    }
    // Reached after an exception. It skips the destructors of static objects, which threads that
    // are still running might be using.
    std::_Exit(1);
}

}  // namespace
}  // namespace load

int main(int argc, char **argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Comes before the branch on the hidden commands, because workers start children from this
    // program's file just as the first process starts workers.
    load::remember_program(argv[0]);
    // Checked before parse, which does not know these words and would answer with the usage text.
    if (argc >= 3 && (std::strcmp(argv[1], load::worker_command) == 0 ||
                      std::strcmp(argv[1], load::child_command) == 0)) {
        return load::run_hidden(argc, argv);
    }
    const auto o = load::parse(argc, argv);
    // The help flag can be read only if parsing succeeded, hence the test of o first.
    if (o && o->help) {
        std::cout << load::usage_text;
        return 0;
    }
    if (!o) {
        std::cerr << load::usage_text;
        return 2;
    }
    return load::run(*o);
}
