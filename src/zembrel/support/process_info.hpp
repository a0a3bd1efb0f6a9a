// What the operating system tells about a process by its id: whether it has ended but not been
// collected (a zombie), when it started, and whether its job holds its terminal. Used to tell a
// stored process id that still names the process we started from one the system has since given
// to another process, and whether typing into a terminal reaches that process.
#pragma once

#include <sys/types.h>

#include <optional>

namespace zembrel::process {

struct ProcessStatus {
    bool zombie = false;
    // Wall-clock start time in epoch seconds; none where the platform does not tell.
    std::optional<double> started_at{};
    // The process's group, and the foreground group of its controlling terminal (the job a
    // keystroke typed there reaches); the latter none without a terminal.
    std::optional<pid_t> process_group{};
    std::optional<pid_t> terminal_group{};
};

// The status of the process `pid`; none when there is no such process or the platform cannot
// tell (then the caller knows only what kill(pid, 0) says). Reads /proc on Linux, sysctl on macOS.
std::optional<ProcessStatus> process_status(pid_t pid);

// True when `status` is a live process whose group is its terminal's foreground group: text typed
// into that terminal reaches it (or a process of its job).
bool holds_terminal(const ProcessStatus& status);

}  // namespace zembrel::process
