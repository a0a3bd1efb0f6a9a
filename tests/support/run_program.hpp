// Runs a program to completion with captured output, for tests: process::run with a shell's
// status convention and no exceptions, so a test can compare the status in one line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zembrel::testing {

struct RunResult {
    // The exit status, or 128 + signal number when a signal ended the program.
    int status = 0;
    std::string out;
    std::string err;
    // True when the program outlived the time-out and was killed.
    bool timed_out = false;
};

// Runs argv[0] (looked up on PATH when it has no slash) with the current environment, feeds it
// `input` on standard input and collects both output streams. A program still running after
// `timeout_seconds` is killed and reaped. A program that cannot be started gives status 127 and
// the reason on `err`.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                      double timeout_seconds = 60);

// Starts argv[0] (looked up on PATH) in the background as a child of this process, with the
// current environment plus `extra_env` ("NAME=value" entries), standard input from /dev/null and
// both output streams appended to `log_path`. Returns its pid (the caller waits for it or tracks
// it), or -1 when it could not be started.
pid_t start_program(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::vector<std::string>& extra_env = {});

}  // namespace zembrel::testing
