#include "zembrel/support/process_info.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

namespace zembrel::process {

#if defined(__linux__)

namespace {

// Boot time in epoch seconds, the base of every process start time in /proc.
std::optional<double> boot_time() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return std::nullopt;
}

// The fields of /proc/<pid>/stat from the third (the state) on; none when the process is gone.
// The command name (field 2) may hold blanks and parentheses: the fields after it start behind
// the last ')'.
std::optional<std::istringstream> fields_after_name(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    return std::istringstream(stat.substr(close + 1));
}

}  // namespace

std::optional<ProcessStatus> process_status(pid_t pid) {
    std::optional<std::istringstream> read = fields_after_name(pid);
    if (!read) return std::nullopt;
    std::istringstream& fields = *read;
    std::string state;
    fields >> state;
    // Fields 4 to 21 lie between the state (3) and the start time (22).
    std::string skipped;
    for (int i = 4; i <= 21; ++i) fields >> skipped;
    unsigned long long start_ticks = 0;
    ProcessStatus status{.zombie = state == "Z" || state == "X"};
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const std::optional<double> boot = boot_time();
    if ((fields >> start_ticks) && ticks_per_second > 0 && boot) {
        status.started_at = *boot + static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
    }
    return status;
}

std::optional<pid_t> terminal_foreground_group(pid_t pid) {
    std::optional<std::istringstream> read = fields_after_name(pid);
    if (!read) return std::nullopt;
    std::istringstream& fields = *read;
    // After the name: state (3), ppid, pgrp, session, tty_nr, then tpgid (8).
    std::string skipped;
    for (int i = 3; i <= 7; ++i) fields >> skipped;
    long long tpgid = -1;
    if (!(fields >> tpgid) || tpgid <= 0) return std::nullopt;
    return static_cast<pid_t>(tpgid);
}

#elif defined(__APPLE__)

std::optional<ProcessStatus> process_status(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc info {};
    size_t size = sizeof info;
    if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    const struct timeval start = info.kp_proc.p_starttime;
    return ProcessStatus{.zombie = info.kp_proc.p_stat == SZOMB,
                         .started_at = static_cast<double>(start.tv_sec) + static_cast<double>(start.tv_usec) / 1e6};
}

std::optional<pid_t> terminal_foreground_group(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc info {};
    size_t size = sizeof info;
    if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    if (info.kp_eproc.e_tpgid <= 0) return std::nullopt;
    return static_cast<pid_t>(info.kp_eproc.e_tpgid);
}

#else

std::optional<ProcessStatus> process_status(pid_t) { return std::nullopt; }
std::optional<pid_t> terminal_foreground_group(pid_t) { return std::nullopt; }

#endif

}  // namespace zembrel::process
