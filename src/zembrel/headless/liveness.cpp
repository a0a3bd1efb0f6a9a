#include "zembrel/headless/liveness.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "zembrel/support/process_info.hpp"

namespace zembrel::headless {

namespace {

// The process is started before its start is recorded; the platform's start time may still read
// a little later (tick and boot-time rounding, small clock adjustments).
constexpr double START_TIME_SLACK_SECONDS = 5.0;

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

void signal_worker(const WorkerState& state, int signal) {
    if (!worker_alive(state)) return;
    const auto pid = static_cast<pid_t>(*state.pid);
    if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

}  // namespace zembrel::headless
