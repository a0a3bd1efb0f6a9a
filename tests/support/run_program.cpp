/*
 * Offers tests two ways to launch a program: run_program blocks and folds the outcome into a
 * RunResult, while start_program returns at once and leaves the output in a log file.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

#include "zembrel/support/errors.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::testing {

RunResult run_program(const std::vector<std::string>& argv, const std::string& input, double timeout_seconds) {
    try {
        // A negative returncode carries the signal number: -9 becomes 128 - (-9) = 137.
        const auto done = process::run(argv, {.input = input, .timeout = timeout_seconds});
        // A shell's convention for a signal, so tests can compare with what `$?` would say.
        const int status = done.returncode < 0 ? 128 - done.returncode : done.returncode;
        return RunResult{status, done.out, done.err, done.timed_out};
    } catch (const Error& e) {
        // Only the library's own Error becomes status 127; other exceptions reach the caller.
        return RunResult{127, "", "cannot run " + argv.at(0) + ": " + e.what(), false};
    }
}

pid_t start_program(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // A copy, because the spawn call takes pointers to non-const characters.
    std::vector<std::string> args = argv;
    // The pointers lead into the strings themselves, so `args` and `env` must stay alive and
    // unchanged until the spawn. The closing null marks the end of each list.
    const auto c_strings = [](std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (std::string& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    };
    std::vector<char*> c_argv = c_strings(args);
    std::vector<char*> c_env = c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Actions run in the order they were added, so descriptor 1 is already the log here. Sharing
    // one open file keeps both streams in the order they were written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number directly, and pid means something only when that is 0.
    return rc == 0 ? pid : -1;
}

}  // namespace zembrel::testing
