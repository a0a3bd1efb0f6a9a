// What the operating system tells about a process by its id: whether it has ended but not been
// collected (a zombie), when it started, which terminal it belongs to and whether its job holds
// that terminal, and the words and environment it was started with. Used to tell a stored process id that still
// names the process we started from one the system has since given to another process, and
// whether typing into a terminal reaches that process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zembrel::process {

struct ProcessStatus {
    bool zombie = false;
    // Wall-clock start time in epoch seconds; none where the platform does not tell.
    std::optional<double> started_at{};
    // The process's group, and the foreground group of its controlling terminal (the job a
    // keystroke typed there reaches); the latter none without a terminal.
    std::optional<pid_t> process_group{};
    std::optional<pid_t> terminal_group{};
    // The device number of its controlling terminal; none without one.
    std::optional<dev_t> terminal{};
};

// The status of the process `pid`; none when there is no such process or the platform cannot
// tell (then the caller knows only what kill(pid, 0) says). Reads /proc on Linux, sysctl on macOS.
std::optional<ProcessStatus> process_status(pid_t pid);

// True when `status` is a live process whose group is its terminal's foreground group: text typed
// into that terminal reaches it (or a process of its job).
bool holds_terminal(const ProcessStatus& status);

// The device of the terminal at `path` (a pane's "/dev/pts/3"); none when it is no character
// device or cannot be read.
std::optional<dev_t> terminal_device(const std::string& path);

// The words the process `pid` was started with (argv, as its last exec set them); none when the
// process is gone, is a zombie, or the platform does not tell (another user's process on macOS).
// Reads /proc/<pid>/cmdline on Linux, sysctl KERN_PROCARGS2 on macOS.
std::optional<std::vector<std::string>> command_line(pid_t pid);

// The environment the process `pid` was started with, as "NAME=value" texts in its order (what
// its last exec received; changes the process made since are not seen); none as command_line.
// Reads /proc/<pid>/environ on Linux (readable for our own processes only), the part of
// KERN_PROCARGS2 after the argument words on macOS.
std::optional<std::vector<std::string>> environment(pid_t pid);

// The value of `name` in `entries` ("NAME=value" texts), the first one as getenv takes it; none
// when it is not there.
std::optional<std::string> environment_value(const std::vector<std::string>& entries, const std::string& name);

}  // namespace zembrel::process
