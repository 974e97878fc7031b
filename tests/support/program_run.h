#pragma once

// Runs another program of the build, as a user would from a shell, and answers how it ended and
// what it wrote.

#include <string>

namespace test {

struct program_result {
    // The exit status; 128 + the signal's number for a program a signal ended (as shells tell
    // it), 124 for one that ran out of time. On Windows a crash ends with its exception code.
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the program with the arguments (a command line's rest, quoted as there), ending it after
// limit_seconds.
program_result run_program(const std::string &program, const std::string &arguments,
                           int limit_seconds = 60);

}  // namespace test
