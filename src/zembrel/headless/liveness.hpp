// Whether a stored worker process id still names a running worker. A process id outlives its
// process: the system hands it out again, after a reboot soon. Every reader of worker state asks
// here, and nothing signals a process that this does not vouch for.
#pragma once

#include <optional>

#include "zembrel/headless/state.hpp"

namespace zembrel::headless {

// Signal 0 to `pid`: false for none, a pid below 2 (0, negative numbers and 1 would address
// process groups or every process), no such process, no permission, or a zombie (a process that
// ended and waits to be collected has done its work).
bool is_alive(std::optional<long long> pid);

// True when the state's process is alive and is the worker it records: where the platform tells
// a process's start time, a process that started after the recorded `started_at` (beyond a few
// seconds of clock granularity) is another process that got the id later, such as after a reboot.
bool worker_alive(const WorkerState& state);

// Sends `signal` to the worker only when the process is provably the one the tool started as
// `worker`'s headless agent with the session the state records: its start time lies within
// moments of the recorded `started_at`; the word after "--session-id" or "--resume" in the words
// it was started with is the recorded session id; and the environment it was started with names
// that session (ZEMBREL_WORKER_SESSION, which no pane sets), the role and the workspace session's
// directory (ZEMBREL_ROLE, ZEMBREL_MARKER_DIR). A state file names any process and start time it
// likes; these facts come from the process. Without them nothing is signalled. To the worker's
// process group only when the worker leads it (a group of its own), else to the process alone.
// True when a signal was sent; errors of the signal are ignored.
bool signal_worker(const WorkerRef& worker, const WorkerState& state, int signal);

}  // namespace zembrel::headless
