#include "zembrel/headless/liveness.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/process_info.hpp"

namespace zembrel::headless {

namespace {

// The process is started before its start is recorded; the platform's start time may still read
// a little later (tick and boot-time rounding, small clock adjustments).
constexpr double START_TIME_SLACK_SECONDS = 5.0;
// How much earlier than the recorded start the worker's process may have started: the fork, the
// exec and the report of the start, on a machine however busy, take well under this.
constexpr double LAUNCH_SLACK_SECONDS = 60.0;

// True when the word after one of the session flags the tool starts a worker with is `session_id`.
bool started_with_session(const std::vector<std::string>& words, const std::string& session_id) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if ((words[i] == "--session-id" || words[i] == "--resume") && words[i + 1] == session_id) return true;
    }
    return false;
}

// The status of the state's process when it is provably `worker`'s recorded worker (see
// signal_worker); none otherwise.
std::optional<process::ProcessStatus> proven_worker(const WorkerRef& worker, const WorkerState& state) {
    if (!is_alive(state.pid) || !state.started_at || *state.started_at == 0.0) return std::nullopt;
    if (!state.session_id || state.session_id->empty()) return std::nullopt;
    const auto pid = static_cast<pid_t>(*state.pid);
    std::optional<process::ProcessStatus> status = process::process_status(pid);
    if (!status || !status->started_at) return std::nullopt;
    if (*status->started_at > *state.started_at + START_TIME_SLACK_SECONDS ||
        *status->started_at < *state.started_at - LAUNCH_SLACK_SECONDS) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::string>> words = process::command_line(pid);
    if (!words || !started_with_session(*words, *state.session_id)) return std::nullopt;
    const std::optional<std::vector<std::string>> env = process::environment(pid);
    if (!env) return std::nullopt;
    const auto value = [&](const char* name) { return process::environment_value(*env, name); };
    if (value(backends::common::ENV_WORKER_SESSION) != state.session_id ||
        value(backends::common::ENV_ROLE) != worker.role ||
        value(backends::common::ENV_MARKER_DIR) != state::session_marker_dir(worker.root, worker.instance)) {
        return std::nullopt;
    }
    return status;
}

}  // namespace

bool is_alive(std::optional<long long> pid) {
    if (!pid || *pid < 2 || *pid > static_cast<long long>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(*pid), 0) != 0) return false;
    const std::optional<process::ProcessStatus> status = process::process_status(static_cast<pid_t>(*pid));
    return !(status && status->zombie);
}

bool worker_alive(const WorkerState& state) {
    if (!is_alive(state.pid)) return false;
    if (!state.started_at || *state.started_at == 0.0) return true;
    const std::optional<process::ProcessStatus> status = process::process_status(static_cast<pid_t>(*state.pid));
    if (!status || !status->started_at) return true;
    return *status->started_at <= *state.started_at + START_TIME_SLACK_SECONDS;
}

bool signal_worker(const WorkerRef& worker, const WorkerState& state, int signal) {
    const std::optional<process::ProcessStatus> status = proven_worker(worker, state);
    if (!status) return false;
    const auto pid = static_cast<pid_t>(*state.pid);
    if (status->process_group == pid && ::kill(-pid, signal) == 0) return true;
    ::kill(pid, signal);
    return true;
}

}  // namespace zembrel::headless
