#include "zembrel/headless/liveness.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "zembrel/support/process_info.hpp"

namespace zembrel::headless {

namespace {

// The process is started before its start is recorded; the platform's start time may still read
// a little later (tick and boot-time rounding, small clock adjustments).
constexpr double START_TIME_SLACK_SECONDS = 5.0;
// How much earlier than the recorded start the worker's process may have started: the fork, the
// exec and the report of the start, on a machine however busy, take well under this.
constexpr double LAUNCH_SLACK_SECONDS = 60.0;

// The status of the state's process when it is provably the worker the state records (see
// signal_worker); none otherwise.
std::optional<process::ProcessStatus> proven_worker(const WorkerState& state) {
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
    if (!words || std::find(words->begin(), words->end(), *state.session_id) == words->end()) return std::nullopt;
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

bool signal_worker(const WorkerState& state, int signal) {
    const std::optional<process::ProcessStatus> status = proven_worker(state);
    if (!status) return false;
    const auto pid = static_cast<pid_t>(*state.pid);
    if (status->process_group == pid && ::kill(-pid, signal) == 0) return true;
    ::kill(pid, signal);
    return true;
}

}  // namespace zembrel::headless
