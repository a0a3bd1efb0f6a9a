#include "support/run_program.hpp"

#include "zembrel/support/errors.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::testing {

RunResult run_program(const std::vector<std::string>& argv, const std::string& input, double timeout_seconds) {
    try {
        const auto done = process::run(argv, {.input = input, .timeout = timeout_seconds});
        // A shell's convention for a signal, so tests can compare with what `$?` would say.
        const int status = done.returncode < 0 ? 128 - done.returncode : done.returncode;
        return RunResult{status, done.out, done.err, done.timed_out};
    } catch (const Error& e) {
        return RunResult{127, "", "cannot run " + argv.at(0) + ": " + e.what(), false};
    }
}

}  // namespace zembrel::testing
