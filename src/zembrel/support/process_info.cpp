#include "zembrel/support/process_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>
#elif defined(__linux__)
#include <sys/sysmacros.h>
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
    // Fields 3 (state) to 22 (start time); 5 is the process group, 7 the controlling terminal
    // (0 without one), 8 the terminal's foreground group (-1 without a terminal).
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
    // The kernel's encoding of the device: minor in bits 0-7 and 20-31, major in bits 8-19.
    if (const unsigned long long tty = std::strtoull(field[7].c_str(), nullptr, 10); tty != 0) {
        status.terminal = makedev(static_cast<unsigned>((tty >> 8) & 0xfffU),
                                  static_cast<unsigned>((tty & 0xffU) | ((tty >> 12) & 0xfff00U)));
    }
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const std::optional<double> boot = boot_time();
    if (!field[22].empty() && ticks_per_second > 0 && boot) {
        const unsigned long long start_ticks = std::strtoull(field[22].c_str(), nullptr, 10);
        status.started_at = *boot + static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
    }
    return status;
}

namespace {

// The NUL-separated words of /proc/<pid>/<name>; none when the process is gone or the file is
// empty (a zombie's, a kernel thread's) or unreadable (another user's environment).
std::optional<std::vector<std::string>> proc_words(pid_t pid, const char* name) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || text.empty()) return std::nullopt;
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        words.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return words;
}

}  // namespace

std::optional<std::vector<std::string>> command_line(pid_t pid) { return proc_words(pid, "cmdline"); }

std::optional<std::vector<std::string>> environment(pid_t pid) { return proc_words(pid, "environ"); }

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
    // No terminal reads as NODEV, all bits set.
    if (info.kp_eproc.e_tdev != static_cast<dev_t>(-1)) status.terminal = info.kp_eproc.e_tdev;
    return status;
}

namespace {

// The argument words and the environment of the process, from its KERN_PROCARGS2 record: argc,
// the executable's path, padding NULs, the argument words, then the environment's texts up to
// the first empty one.
struct ProcessArgs {
    std::vector<std::string> words;
    std::vector<std::string> environment;
};

std::optional<ProcessArgs> process_args(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    size_t size = 0;
    if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
    std::string record(size, '\0');
    if (::sysctl(mib, 3, record.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
    record.resize(size);
    int argc = 0;
    std::memcpy(&argc, record.data(), sizeof argc);
    std::size_t at = record.find('\0', sizeof argc);
    if (argc <= 0 || at == std::string::npos) return std::nullopt;
    at = record.find_first_not_of('\0', at);
    ProcessArgs args;
    while (static_cast<int>(args.words.size()) < argc && at != std::string::npos && at < record.size()) {
        std::size_t end = record.find('\0', at);
        if (end == std::string::npos) end = record.size();
        args.words.emplace_back(record, at, end - at);
        at = end + 1;
    }
    if (static_cast<int>(args.words.size()) != argc) return std::nullopt;
    while (at < record.size() && record[at] != '\0') {
        std::size_t end = record.find('\0', at);
        if (end == std::string::npos) end = record.size();
        args.environment.emplace_back(record, at, end - at);
        at = end + 1;
    }
    return args;
}

}  // namespace

std::optional<std::vector<std::string>> command_line(pid_t pid) {
    std::optional<ProcessArgs> args = process_args(pid);
    if (!args) return std::nullopt;
    return std::move(args->words);
}

std::optional<std::vector<std::string>> environment(pid_t pid) {
    std::optional<ProcessArgs> args = process_args(pid);
    if (!args) return std::nullopt;
    return std::move(args->environment);
}

#else

std::optional<ProcessStatus> process_status(pid_t) { return std::nullopt; }

std::optional<std::vector<std::string>> command_line(pid_t) { return std::nullopt; }

std::optional<std::vector<std::string>> environment(pid_t) { return std::nullopt; }

#endif

std::optional<std::string> environment_value(const std::vector<std::string>& entries, const std::string& name) {
    for (const std::string& entry : entries) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool holds_terminal(const ProcessStatus& status) {
    return !status.zombie && status.process_group && status.terminal_group &&
           *status.process_group == *status.terminal_group;
}

std::optional<dev_t> terminal_device(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
    return info.st_rdev;
}

}  // namespace zembrel::process
