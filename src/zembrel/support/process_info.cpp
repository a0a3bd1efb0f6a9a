#include "zembrel/support/process_info.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    // Fields 3 (state) to 22 (start time); 5 is the process group, 8 the terminal's foreground
    // group (-1 without a terminal).
    std::vector<std::string> field(23);
    for (int i = 3; i <= 22; ++i) fields >> field[static_cast<std::size_t>(i)];
    ProcessStatus status{.zombie = field[3] == "Z" || field[3] == "X"};
    const auto group = [](const std::string& text) -> std::optional<pid_t> {
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        if (value <= 0) return std::nullopt;
        return static_cast<pid_t>(value);
    };
    status.process_group = group(field[5]);
    status.terminal_group = group(field[8]);
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const std::optional<double> boot = boot_time();
    if (!field[22].empty() && ticks_per_second > 0 && boot) {
        const unsigned long long start_ticks = std::strtoull(field[22].c_str(), nullptr, 10);
        status.started_at = *boot + static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
    }
    return status;
}

#elif defined(__APPLE__)

std::optional<ProcessStatus> process_status(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc info {};
    size_t size = sizeof info;
    if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    const struct timeval start = info.kp_proc.p_starttime;
    ProcessStatus status{.zombie = info.kp_proc.p_stat == SZOMB,
                         .started_at = static_cast<double>(start.tv_sec) + static_cast<double>(start.tv_usec) / 1e6};
    // What `ps -o pgid=,tpgid=` shows, from the same record.
    if (info.kp_eproc.e_pgid > 0) status.process_group = info.kp_eproc.e_pgid;
    if (info.kp_eproc.e_tpgid > 0) status.terminal_group = info.kp_eproc.e_tpgid;
    return status;
}

#else

std::optional<ProcessStatus> process_status(pid_t) { return std::nullopt; }

#endif

bool holds_terminal(const ProcessStatus& status) {
    return !status.zombie && status.process_group && status.terminal_group &&
           *status.process_group == *status.terminal_group;
}

}  // namespace zembrel::process
