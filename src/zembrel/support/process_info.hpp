// What the operating system tells about a process by its id: whether it has ended but not been
// collected (a zombie) and when it started. Used to tell a stored process id that still names the
// process we started from one the system has since given to another process.
#pragma once

#include <sys/types.h>

#include <optional>

namespace zembrel::process {

struct ProcessStatus {
    bool zombie = false;
    // Wall-clock start time in epoch seconds; none where the platform does not tell.
    std::optional<double> started_at{};
};

// The status of the process `pid`; none when there is no such process or the platform cannot
// tell (then the caller knows only what kill(pid, 0) says). Reads /proc on Linux, sysctl on macOS.
std::optional<ProcessStatus> process_status(pid_t pid);

// The foreground process group of the terminal that `pid` has as its controlling terminal (the
// job a keystroke typed there reaches); none when there is no such process, it has no terminal,
// or the platform cannot tell. Reads /proc on Linux, sysctl on macOS.
std::optional<pid_t> terminal_foreground_group(pid_t pid);

}  // namespace zembrel::process
