// Child processes, always from an argument vector (never through a shell unless the argument
// vector runs one). `run` waits for the child and collects its output; `spawn_detached` starts a
// process that outlives us.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zembrel::process {

// Changes to the inherited environment: `set` adds or replaces variables, `unset` removes them
// (an unset name that is also set ends up set).
struct EnvChanges {
    std::map<std::string, std::string> set{};
    std::vector<std::string> unset{};
};

struct RunOptions {
    // Text fed to the child's standard input, which is then closed. None: /dev/null.
    std::optional<std::string> input{};
    std::optional<std::string> cwd{};
    EnvChanges env{};
    // Seconds until the child (and its process group) is killed with SIGKILL. None: no limit.
    std::optional<double> timeout{};
    // False runs the child on our own terminal: standard streams inherited, same process group,
    // nothing captured (out and err stay empty).
    bool capture = true;
};

struct RunResult {
    // The exit status, or minus the signal number when a signal ended the child.
    int returncode = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool operator==(const RunResult&) const = default;
};

// Runs `argv` to completion. argv[0] is looked up on the PATH of the child's environment unless
// it holds a slash. Both output pipes are drained together, so a child writing much to both
// never stalls. On time-out the child's process group is killed and the child reaped, and the
// result says timed_out with what was read so far. A captured child with a time-out gets its own
// process group, so that its grandchildren die with it; without a time-out it stays in ours (it
// may need the terminal, e.g. for a password prompt). It inherits no descriptors beyond 0-2.
// Throws OsError ENOENT naming argv[0] when the program cannot be found ("[Errno 2] No such file
// or directory: 'tmux'"), OsError for other start failures (including a missing cwd), and
// InvalidValue for an empty argv.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct DetachedOptions {
    std::optional<std::string> cwd{};
    EnvChanges env{};
    // Standard output and error are appended to this file (created 0600, never through a link)
    // instead of /dev/null.
    std::optional<std::string> log_path{};
};

// Starts `argv` as a daemon: a new session, standard input from /dev/null, output to /dev/null
// or the log file, no other inherited descriptor, and no parent of ours to reap it (it is
// re-parented at once, so it never lingers as our zombie). Returns its pid once it has exec'd.
// A program that cannot be found or started (exec or chdir failure in the child) throws OsError.
pid_t spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options = {});

// The path of an executable regular file named `name` on PATH (or `name` itself when it holds a
// slash and is executable); none when there is none.
std::optional<std::string> which(const std::string& name);

// The absolute path of the running program's executable file. Throws OsError when the system
// cannot tell.
std::string current_executable();

// True when a process with this pid exists (kill(pid, 0)). A pid <= 0 is never alive. A process
// we may not signal (EPERM) counts as alive only when `eperm_is_alive`.
bool pid_alive(pid_t pid, bool eperm_is_alive = true);

}  // namespace zembrel::process
