#pragma once

// zeva's command line: its options and command, and the exit statuses.

#include <string>

namespace zeva {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

struct options {
    std::string module;
    bool simulated = false;
    std::string pad;  // empty: the first pad
    std::string output = "signature.svg";
    bool json = false;
    std::string command;
    std::string file;
};

// Reads the options and the command into opts; -1 to go on, or the status to end with when there
// is nothing more to do (--help, --version, a usage error, each told already).
int parse(int argc, char **argv, options &opts);

}  // namespace zeva
