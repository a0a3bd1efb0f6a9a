// The worker manager: a role of a hub workspace run as headless agent processes, one process per
// prompt. `send` gives a role work (a new process when none runs, else the prompt waits in the
// role's queue), `pump` starts the next queued prompt once the process has ended, the heartbeat
// pair paces the "still running" notices, `drop_session` makes the next process start a new
// conversation, `terminate` stops the process, `stall_state` turns the growth of the worker's log
// into the watchdog's stall signal, and the reports tell how far a worker got.
//
// The manager keeps no state: every operation reads the role's state file afresh and writes every
// change back at once, under the role's lock (state.hpp). A worker process is started detached
// (its own session and process group, standard input from /dev/null, output appended to its own
// log), is never waited for, and is found alive or not through liveness.hpp.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::headless {

// How a worker process is started; matters only when one is.
struct LaunchArgs {
    std::string base_command;  // the role's configured launch command line
    std::string agent_name;    // "claude", "codex", "cursor"
    bool think = false;
    bool saver = false;
    int max_items = backends::DEFAULT_MAX_ITEMS;
    std::string hub_backend_name;  // the backend the hub wraps: "tmux" or "cmux"
    std::optional<std::vector<std::string>> tools{};
    bool isolate = true;
};

// The worker environment: the eleven ZEMBREL_* variables of a pane, in export order
// (ZEMBREL_TERMINAL is always "hub"; ZEMBREL_AGENT names this process's default agent, not the
// worker's), then ZEMBREL_WORKER_SESSION, the worker's agent session `session_id`; set over the
// spawning process's own environment.
std::vector<std::pair<std::string, std::string>> worker_env(const WorkerRef& worker, const LaunchArgs& args,
                                                            const std::string& session_id);

// A fresh session identifier: a random version-4 UUID in its 36-character text form.
std::string _new_session_id();

// The usage summary of a worker's current run.
struct UsageSummary {
    std::string status;
    std::optional<double> elapsed_seconds{};
    long long input_tokens = 0;
    long long output_tokens = 0;
    std::string last_result{};
    bool operator==(const UsageSummary&) const = default;
};

class HeadlessWorkerManager {
public:
    // `clock` gives the wall-clock time stored as a run's start and the pauses of `terminate`.
    explicit HeadlessWorkerManager(clock::Clock& clock = clock::real()) : clock_(&clock) {}

    // Queues `text` behind a live process (false), or starts a process with it (true): resuming
    // the stored session, or a new one. Throws InvalidValue "agent '<agent>' has no verified
    // headless mode; role '<role>' can't run in a hub template" before anything is written;
    // errors of the start pass with the stored state unchanged.
    std::pair<WorkerState, bool> send(const WorkerRef& worker, const std::string& text, const LaunchArgs& args);
    // Once the process has ended: starts the first queued prompt and returns the new state (the
    // prompt leaves the queue only when its process started), or marks a "running" worker with
    // nothing queued "done" and returns none. None, writing nothing, otherwise.
    std::optional<WorkerState> pump(const WorkerRef& worker, const LaunchArgs& args);

    // A live worker whose start, or last heartbeat notice, is at least 300 s before `now`.
    bool due_for_heartbeat(const WorkerRef& worker, double now);
    void mark_heartbeat(const WorkerRef& worker, double now);
    // Forgets the agent session, so the next process starts a new conversation; always true.
    bool drop_session(const WorkerRef& worker);
    // SIGTERM to a live worker's process group; a "running" status becomes `status`. True when
    // the process is gone within about a second (ten checks 0.1 s apart); no stronger signal.
    bool terminate(const WorkerRef& worker, const std::string& status = "budget_stopped");
    // The stall signal: none and false for a worker that is not alive or has no log; else the
    // stall decision on the log's size in bytes (-1 when unreadable), never ready.
    std::pair<std::optional<backends::StallRecord>, bool> stall_state(const WorkerRef& worker,
                                                                      const std::optional<backends::StallRecord>& previous,
                                                                      double now, double stall_after_seconds);
    // Terminates every live worker of the session; the roles that were live.
    std::vector<std::string> reap_all(const std::string& root, const std::string& instance);

    // Reports over the current run's log, read in full on every call.
    UsageSummary usage_summary(const WorkerRef& worker);
    // The last result text, its first `limit` characters.
    std::string final_message(const WorkerRef& worker, std::size_t limit = 1000);
    // "<role:12> <status:20> elapsed=<elapsed:8> <in=I out=O:20> <last result, one line, 100 chars>".
    std::string status_line(const WorkerRef& worker);
    // The roles that have a state file, sorted.
    std::vector<std::string> known_roles(const std::string& root, const std::string& instance);

private:
    // A start's work on a state loaded under the role's lock; the caller saves.
    void start_process(WorkerState& state, const WorkerRef& worker, const std::string& text, const LaunchArgs& args);

    clock::Clock* clock_;
};

// Of `roles`, the running worker started last (ties: the role that sorts last); a worker whose
// process is dead is passed over, one without a start time never taken. None when there is none.
std::optional<std::string> _pick_running_role(const std::string& root, const std::string& instance,
                                              const std::vector<std::string>& roles);

}  // namespace zembrel::headless
