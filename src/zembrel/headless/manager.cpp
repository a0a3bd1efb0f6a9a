/*
 * A prompt reaches an agent process by one of two paths: started at once when the role has no live
 * worker, or stored in the role's queue until a later pump finds the process gone. Both paths meet
 * in start_process, which builds the command line, spawns it and fills in the session, process id,
 * start time and log path that the other operations rely on. Operations that change the state hold
 * the role's lock from load to save, while the heartbeat and stall checks only read it. Nothing
 * here reacts to a process ending by itself, so the queue moves only when pump is called again.
 */
#include "zembrel/headless/manager.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/headless/liveness.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel::headless {

std::vector<std::pair<std::string, std::string>> worker_env(const WorkerRef& worker, const LaunchArgs& args,
                                                            const std::string& session_id) {
    std::vector<std::pair<std::string, std::string>> env =
        backends::common::pane_variables({.root = worker.root,
                                          .role = worker.role,
                                          .instance = worker.instance,
                                          .think = args.think,
                                          .saver = args.saver,
                                          .max_items = args.max_items,
                                          .backend_name = "hub",
                                          .agent_name = std::nullopt,
                                          .hub_backend = args.hub_backend_name});
    // signal_worker compares this variable in the process's environment with the stored session
    // id, so without it terminate could signal no worker.
    env.emplace_back(backends::common::ENV_WORKER_SESSION, session_id);
    return env;
}

std::string _new_session_id() { return uuid::uuid4(); }

namespace {

// The worker's agent adapter; refused, before anything is written, when it has no print mode.
std::unique_ptr<agents::Agent> headless_agent(const WorkerRef& worker, const LaunchArgs& args) {
    std::unique_ptr<agents::Agent> agent = agents::get_agent(args.agent_name);
    if (!agent->capabilities().headless) {
        throw InvalidValue("agent '" + args.agent_name + "' has no verified headless mode; role '" + worker.role +
                           "' can't run in a hub template");
    }
    return agent;
}

}  // namespace

// `state` is touched only after the spawn has returned, so an exception from the checks, the
// command building or the spawn leaves it as loaded. The caller must already have found the role
// without a live worker, because the old process id is overwritten.
void HeadlessWorkerManager::start_process(WorkerState& state, const WorkerRef& worker, const std::string& text,
                                          const LaunchArgs& args) {
    const std::unique_ptr<agents::Agent> agent = headless_agent(worker, args);
    // An empty id counts as none, like one cleared by drop_session. A stored id is used again and
    // the adapter is told to resume it; otherwise a new id begins a conversation.
    const bool resume = state.session_id && !state.session_id->empty();
    const std::string session_id = resume ? *state.session_id : _new_session_id();
    const std::string prompt_file = backends::common::role_prompt_file(worker.role);
    backends::common::refuse_bad_command(worker.role, args.base_command);
    const std::string command = agent->headless_command(
        worker.role, args.base_command, text,
        {.session_id = session_id,
         .resume = resume,
         .launch = {.prompt_file = files::is_file(prompt_file) ? std::optional(prompt_file) : std::nullopt,
                    .read_only = false,
                    .instance = worker.instance,
                    .root = worker.root,
                    .tools = args.tools,
                    .isolate = args.isolate,
                    .autocompact = config::load_autocompact_tokens(worker.role)}});
    const std::vector<std::string> argv = shlex::split(command);
    if (argv.empty()) throw InvalidValue("hub: empty command line for role '" + worker.role + "'");

    // The number is stored only after the spawn. With a stored 4, this run is 5; if the start
    // fails, 4 stays and the next attempt is 5 again.
    const long long seq = state.seq + 1;
    const std::string log_path = _log_path(worker.root, worker.instance, worker.role, seq);
    process::EnvChanges env;
    for (auto& [name, value] : worker_env(worker, args, session_id)) env.set[name] = value;
    // Started detached: a session and process group of its own, standard input from /dev/null
    // (the MCP server's own standard input is its request stream), only the log inherited.
    const pid_t pid = process::spawn_detached(
        argv, {.cwd = state::resolve_root(worker.root, worker.instance), .env = std::move(env), .log_path = log_path});

    state.seq = seq;
    state.session_id = session_id;
    state.pid = pid;
    state.status = "running";
    // Liveness checks measure the process's own start against this time. With 1000.0 stored, a
    // process that began at 1004 still passes for the worker, while one that began at 1006 is
    // taken for another process that got the id.
    state.started_at = clock_->wall();
    state.log = log_path;
    state.nagged = false;
    logger().info(pyfmt::format("hub: spawned %s role=%s pid=%s resume=%s",
                                {args.agent_name, worker.role, static_cast<long long>(pid), resume ? "True" : "False"}));
}

std::pair<WorkerState, bool> HeadlessWorkerManager::send(const WorkerRef& worker, const std::string& text,
                                                          const LaunchArgs& args) {
    require_worker(worker.role, worker.instance);
    // Called only for its exception: an unsuitable agent is refused even when the prompt would
    // merely be queued behind a live worker.
    headless_agent(worker, args);
    // Held across the liveness check and the save, so that two senders cannot both find no worker
    // and start two processes for one role.
    const files::FileLock lock = lock_role(worker.root, worker.instance, worker.role);
    WorkerState state = load_state(worker.root, worker.instance, worker.role);
    if (worker_alive(state)) {
        state.queue.push_back(text);
        save_state(worker.root, worker.instance, worker.role, state);
        return {state, false};
    }
    start_process(state, worker, text, args);
    save_state(worker.root, worker.instance, worker.role, state);
    return {state, true};
}

// Starts at most one prompt per call. With "a" and "b" queued and the worker dead, the first call
// starts "a" and stores just "b"; calls while "a" runs return none; the first call after it ends
// starts "b".
std::optional<WorkerState> HeadlessWorkerManager::pump(const WorkerRef& worker, const LaunchArgs& args) {
    const files::FileLock lock = lock_role(worker.root, worker.instance, worker.role);
    WorkerState state = load_state(worker.root, worker.instance, worker.role);
    if (worker_alive(state)) return std::nullopt;
    if (!state.queue.empty()) {
        // The prompt leaves the queue only once its process runs: a failed start keeps it.
        start_process(state, worker, state.queue.front(), args);
        state.queue.erase(state.queue.begin());
        save_state(worker.root, worker.instance, worker.role, state);
        return state;
    }
    // Only "running" is replaced, so a status set by terminate, such as "budget_stopped", stays
    // after the process has ended.
    if (state.status == "running") {
        state.status = "done";
        save_state(worker.root, worker.instance, worker.role, state);
    }
    return std::nullopt;
}

bool HeadlessWorkerManager::due_for_heartbeat(const WorkerRef& worker, double now) {
    const WorkerState state = load_state(worker.root, worker.instance, worker.role);
    if (!worker_alive(state) || !state.started_at || *state.started_at == 0.0) return false;
    // A zero time counts as unset. A worker started at 1000 with no notice yet is due from 1300;
    // once mark_heartbeat stores 1310, it is next due at 1610.
    const double reference =
        state.last_heartbeat_at && *state.last_heartbeat_at != 0.0 ? *state.last_heartbeat_at : *state.started_at;
    return now - reference >= HEARTBEAT_MIN_INTERVAL_SECONDS;
}

void HeadlessWorkerManager::mark_heartbeat(const WorkerRef& worker, double now) {
    const files::FileLock lock = lock_role(worker.root, worker.instance, worker.role);
    // Loaded again under the lock, so a prompt queued since due_for_heartbeat read the state is
    // not overwritten.
    WorkerState state = load_state(worker.root, worker.instance, worker.role);
    state.last_heartbeat_at = now;
    save_state(worker.root, worker.instance, worker.role, state);
}

bool HeadlessWorkerManager::drop_session(const WorkerRef& worker) {
    const files::FileLock lock = lock_role(worker.root, worker.instance, worker.role);
    WorkerState state = load_state(worker.root, worker.instance, worker.role);
    state.session_id.reset();
    save_state(worker.root, worker.instance, worker.role, state);
    return true;
}

bool HeadlessWorkerManager::terminate(const WorkerRef& worker, const std::string& status) {
    // Declared outside the locked block because the wait below uses this copy. It keeps the old
    // process id and start time, so a worker started meanwhile is not the one waited for.
    WorkerState state;
    {
        const files::FileLock lock = lock_role(worker.root, worker.instance, worker.role);
        state = load_state(worker.root, worker.instance, worker.role);
        if (worker_alive(state) && !signal_worker(worker, state, SIGTERM)) {
            logger().warning(pyfmt::format(
                "hub: process %s recorded for role '%s' is not shown to be the worker started for it (its start "
                "time, command line and environment) - not signalled",
                {*state.pid, worker.role}));
        }
        // Set before the process is known to be gone, so a pump that finds it dead does not record
        // "done" instead.
        if (state.status == "running") state.status = status;
        save_state(worker.root, worker.instance, worker.role, state);
    }
    // The wait happens outside the lock: other processes may queue work meanwhile.
    for (int attempt = 0; attempt < TERMINATE_CONFIRM_ATTEMPTS; ++attempt) {
        if (!worker_alive(state)) return true;
        clock_->sleep(TERMINATE_CONFIRM_INTERVAL_SECONDS);
    }
    // One more check after the last pause, for a process that ended during it.
    return !worker_alive(state);
}

std::pair<std::optional<backends::StallRecord>, bool> HeadlessWorkerManager::stall_state(
    const WorkerRef& worker, const std::optional<backends::StallRecord>& previous, double now,
    double stall_after_seconds) {
    const WorkerState state = load_state(worker.root, worker.instance, worker.role);
    if (!worker_alive(state) || !state.log || state.log->empty()) return {std::nullopt, false};
    struct stat info {};
    const long long size = ::stat(state.log->c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
    const backends::StallCheck check =
        backends::common::stall_decision(previous, {.text = std::to_string(size), .ready = false, .now = now},
                                         stall_after_seconds);
    // The record is not stored here; the caller passes it back as `previous` on the next check.
    return {check.state, check.stalled};
}

std::vector<std::string> HeadlessWorkerManager::reap_all(const std::string& root, const std::string& instance) {
    std::vector<std::string> reaped;
    for (const std::string& role : known_roles(root, instance)) {
        const WorkerRef worker{root, instance, role};
        // State files outlast their processes, so dead workers are passed over and keep their
        // status.
        if (!worker_alive(load_state(root, instance, role))) continue;
        // Takes the role's lock itself, so none may be held here. Its result is not used: a role
        // is listed even if its process outlives the wait.
        terminate(worker);
        reaped.push_back(role);
    }
    return reaped;
}

std::vector<std::string> HeadlessWorkerManager::known_roles(const std::string& root, const std::string& instance) {
    return worker_roles_in(_workers_dir(root, instance));
}

}  // namespace zembrel::headless
