#include "zembrel/backends/common/presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process_info.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::backends::common {

namespace {

// The file is written just after the process started; the platform's start time may still read a
// little later (tick and boot-time rounding, small clock adjustments).
constexpr double PID_START_SLACK_SECONDS = 5.0;

// Run by `sh -c` with the pid file as $1 and the agent's command line (shell text: a hub's entry
// line exports variables first) as $2. This shell is the job the pane's shell starts, so its
// process group is the agent's, and it lives exactly as long as the agent does; its own command
// line names the pid file, which ties the recorded id to this launch. `$$` inside the parentheses
// is still this shell's id; the parentheses keep `set -C` (create only when absent, so never
// through a link) and the owner-only umask away from the agent. An interrupt typed while the
// agent's terminal sends signals reaches the agent; the trap keeps this shell waiting for it
// meanwhile (a trap, unlike an ignored signal, is not handed on to the agent) and keeps the shell
// from handing its process over to the agent by exec.
constexpr std::string_view RECORD_AND_RUN =
    "p=$1; shift; rm -f -- \"$p\" && (umask 077; set -C; echo $$ >\"$p\"); trap : INT QUIT; eval \"$1\"";

struct PidRecord {
    pid_t pid;
    double written_at;
};

std::optional<PidRecord> read_pid_record(const std::string& path) {
    const files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    char buffer[32];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    const std::optional<long long> pid = pyfmt::parse_int(pyfmt::strip(std::string(buffer, static_cast<std::size_t>(n))));
    if (!pid || *pid < 2 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return PidRecord{.pid = static_cast<pid_t>(*pid), .written_at = files::modified_seconds(info)};
}

// Whether `words` are those of a recording shell started for `pid_path`: sh -c <script> sh
// <pid file> <command>. The script's text is not compared, so an agent launched by an earlier
// release of the tool still counts.
bool names_record(const std::vector<std::string>& words, const std::string& pid_path) {
    if (words.size() < 5 || words[1] != "-c") return false;
    if (words[4] == pid_path) return true;
    // The same file, its path spelled otherwise.
    struct stat named {}, recorded {};
    return ::stat(words[4].c_str(), &named) == 0 && ::stat(pid_path.c_str(), &recorded) == 0 &&
           named.st_dev == recorded.st_dev && named.st_ino == recorded.st_ino;
}

}  // namespace

std::string agent_pid_path(std::string_view root, const state::Instance& instance, std::string_view role) {
    return paths::join(state::session_marker_dir(root, instance), std::string(role) + ".agent-pid");
}

std::string recording_agent_pid(const std::string& pid_path, const std::string& command) {
    return "sh -c " + shlex::quote(std::string(RECORD_AND_RUN)) + " sh " + shlex::quote(pid_path) + " " +
           shlex::quote(command);
}

bool agent_present(const std::string& pid_path, const std::optional<std::string>& pane_terminal) {
    const std::optional<PidRecord> record = read_pid_record(pid_path);
    if (!record) return false;
    const std::optional<process::ProcessStatus> status = process::process_status(record->pid);
    if (!status || !process::holds_terminal(*status)) return false;
    if (pane_terminal) {
        const std::optional<dev_t> device = process::terminal_device(*pane_terminal);
        if (!device || status->terminal != device) return false;
    }
    // A command line that cannot be read does not show the launch shell either.
    const std::optional<std::vector<std::string>> words = process::command_line(record->pid);
    if (!words || !names_record(*words, pid_path)) return false;
    return !status->started_at || *status->started_at <= record->written_at + PID_START_SLACK_SECONDS;
}

bool agent_present(std::string_view root, const state::Instance& instance, std::string_view role,
                   const std::optional<std::string>& pane_terminal) {
    // The names may come from pane options: one that could lead out of the session directory
    // names no agent.
    if (!state::is_valid_role_name(role) || root.empty()) return false;
    if (instance && !instance->empty() && !state::is_valid_instance(*instance)) return false;
    try {
        return agent_present(agent_pid_path(root, instance, role), pane_terminal);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zembrel::backends::common
