#include "zembrel/handoff/own_clear.hpp"

#include <unistd.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "zembrel/handoff/delivery.hpp"
#include "zembrel/handoff/new_topic.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/process_info.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

namespace {

using Json = nlohmann::ordered_json;

// How much later than the start time a request recorded a process may read as started and still be
// that process: the time is derived from the boot time, which the system may shift a little. A
// process given the same pid later started after the first one ended.
constexpr double PROCESS_START_SLACK_SECONDS = 5.0;

void put_process(Json& record, const char* pid_key, const char* started_key, const std::optional<ClearProcess>& process) {
    if (!process) return;
    record[pid_key] = process->pid;
    record[started_key] = process->started_at ? Json(*process->started_at) : Json(nullptr);
}

std::optional<ClearProcess> get_process(const Json& record, const char* pid_key, const char* started_key) {
    const auto pid = record.find(pid_key);
    if (pid == record.end() || !pid->is_number_integer()) return std::nullopt;
    const long long value = pid->get<long long>();
    if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    ClearProcess process{.pid = static_cast<pid_t>(value)};
    if (const auto started = record.find(started_key); started != record.end() && started->is_number()) {
        process.started_at = started->get<double>();
    }
    return process;
}

Json record_of(const PendingClear& clear) {
    Json record = Json::object();
    record["at"] = clear.at;
    record["agent"] = clear.agent ? Json(*clear.agent) : Json(nullptr);
    record["reason"] = clear.reason;
    record["run_id"] = clear.run_id ? Json(*clear.run_id) : Json(nullptr);
    put_process(record, "hook_pid", "hook_started_at", clear.hook);
    put_process(record, "clear_pid", "clear_started_at", clear.clearer);
    return record;
}

void write_pending(std::string_view root, std::string_view role, const state::Instance& instance,
                   const PendingClear& clear) {
    state::write_state_file(own_clear_pending_path(root, role, instance),
                            json_out::dump(record_of(clear), json_out::Style::spaced) + "\n", /*durable=*/false);
}

// Whether `process` still runs: the same pid, not a zombie, started when it was recorded (where
// the system tells no start time, a taken pid is all there is to go by).
bool still_running(const ClearProcess& process) {
    const std::optional<ClearProcess> now = clear_process(process.pid);
    return now && !(process.started_at && now->started_at &&
                    *now->started_at > *process.started_at + PROCESS_START_SLACK_SECONDS);
}

std::string tool_interrupt_path(std::string_view root, std::string_view role, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/" + std::string(role) + ".tool-interrupt";
}

// Removes the request that was handled (asked for at `at`): a request a later hand-off wrote
// meanwhile stays.
void drop_pending(const Context& ctx, const std::string& role, double at) {
    const std::optional<PendingClear> current = _pending_own_clear(ctx.root, role, ctx.instance);
    if (!current || current->at != at) return;
    try {
        files::remove_if_exists(own_clear_pending_path(ctx.root, role, ctx.instance));
    } catch (const std::exception& error) {
        logger().debug(std::string("Could not remove the pending clear: ") + error.what());
    }
}

void journal_skip(const Context& ctx, const std::string& role, const PendingClear& clear, const std::string& detail) {
    state::journal::append_event(ctx.root, ctx.instance,
                                 {.role = role, .event = "clear_skipped", .detail = detail, .run_id = clear.run_id},
                                 ctx.clock);
}

// Polls `done` until it holds or `seconds` have passed on the context's clock.
template <class Done>
bool wait_until(const Context& ctx, double seconds, Done done) {
    const double deadline = ctx.clock.monotonic() + seconds;
    while (true) {
        if (done()) return true;
        if (ctx.clock.monotonic() >= deadline) return false;
        ctx.clock.sleep(OWN_CLEAR_POLL_SECONDS);
    }
}

// The role's pane shows its agent at its prompt, no turn running.
bool turn_over(const Context& ctx, const std::string& role, const backends::AgentName& agent) {
    const backends::PanePtr pane = ctx.backend.find_role_pane({.marker = ctx.root, .role = role, .instance = ctx.instance});
    if (!pane) return true;  // nothing left to clear; _clear_one_pane finds the same
    return ctx.backend
        .check_pane_stall(pane, {.role = role, .previous = std::nullopt, .now = ctx.clock.monotonic(),
                                 .stall_after_seconds = OWN_CLEAR_TURN_END_WAIT_SECONDS, .agent = agent})
        .state.ready;
}

// Work reached the role after the clear was asked for: its conversation now holds it.
bool new_work_since(const Context& ctx, const std::string& role, double since) {
    if (_turn_started_since(ctx, role, since)) return true;
    for (const state::journal::Entry& entry : state::journal::read_journal_since(ctx.root, ctx.instance, since)) {
        if (entry.event == "handoff" && entry.role == role && entry.ts > since) return true;
    }
    return false;
}

// The clear itself, the pane's writer lock held by the caller and the request `clear` read under
// it: kept from a conversation that got new work since it was asked for, else done as a new topic
// clears a pane. The request goes only after the clear and its record: one stopped half-way (its
// "/new" typed, no Enter yet) is still asked for.
void clear_as_asked(const Context& ctx, const std::string& role, const PendingClear& clear) {
    if (new_work_since(ctx, role, clear.at)) {
        logger().info(pyfmt::format("Role '%s' has new work since its clear was asked for - keeping its conversation",
                                    {role}));
        journal_skip(ctx, role, clear, "new work arrived");
        drop_pending(ctx, role, clear.at);
        return;
    }
    const Context own{.backend = ctx.backend, .root = ctx.root, .instance = ctx.instance, .clock = ctx.clock};
    _clear_one_pane(own, role, clear.agent, clear.reason, clear.run_id, /*retry=*/true);
    drop_pending(ctx, role, clear.at);
}

// A request whose processes are all gone: the clear they were to do, done by the hand-off that
// found it so, before its prompt. The pane's turn may only just be ending (the hook that asked
// was the last to go): it is waited for as the detached clear waits for it.
void take_over_clear(const Context& ctx, const std::string& role, const PendingClear& abandoned) {
    logger().warning(pyfmt::format("The clear of role '%s' asked for after its turn was stopped before it was done - "
                                   "clearing the pane before typing into it",
                                   {role}));
    if (!wait_until(ctx, OWN_CLEAR_TURN_END_WAIT_SECONDS, [&] { return turn_over(ctx, role, abandoned.agent); })) {
        logger().warning(pyfmt::format("The turn of role '%s' did not end - its pane keeps its conversation", {role}));
        journal_skip(ctx, role, abandoned, "turn did not end");
        drop_pending(ctx, role, abandoned.at);
        return;
    }
    const std::optional<state::PaneWriter> writer = hold_pane(ctx, role, "its new-session text");
    if (!writer) {
        journal_skip(ctx, role, abandoned, "pane not ready");
        drop_pending(ctx, role, abandoned.at);
        return;
    }
    // Read again under the lock: another hand-off may have done it, or a later one asked anew.
    const std::optional<PendingClear> current = _pending_own_clear(ctx.root, role, ctx.instance);
    if (!current || current->at != abandoned.at) return;
    clear_as_asked(ctx, role, *current);
}

}  // namespace

std::string own_clear_pending_path(std::string_view root, std::string_view role, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/" + std::string(role) + ".clear-pending";
}

std::optional<ClearProcess> clear_process(pid_t pid) {
    if (!process::pid_alive(pid)) return std::nullopt;
    const std::optional<process::ProcessStatus> status = process::process_status(pid);
    if (status && status->zombie) return std::nullopt;
    return ClearProcess{.pid = pid, .started_at = status ? status->started_at : std::nullopt};
}

std::optional<bool> _own_clear_alive(const PendingClear& clear) {
    if (!clear.hook && !clear.clearer) return std::nullopt;
    return (clear.hook && still_running(*clear.hook)) || (clear.clearer && still_running(*clear.clearer));
}

void _defer_own_clear(const Context& ctx, const std::string& role, const PendingClear& clear) {
    PendingClear asked = clear;
    if (!asked.hook) asked.hook = clear_process(::getpid());
    try {
        write_pending(ctx.root, role, ctx.instance, asked);
    } catch (const std::exception& error) {
        // The hand-off matters more than the fresh conversation: it goes on without the clear.
        logger().warning(pyfmt::format("Could not ask for the clear of role '%s' after its turn (non-fatal): %s",
                                       {role, std::string(error.what())}));
        return;
    }
    logger().info(pyfmt::format("Role '%s' is running this handoff in its Stop hook - its pane is cleared for '%s' "
                                "once that turn has ended",
                                {role, clear.reason}));
}

void _hand_own_clear_to(std::string_view root, std::string_view role, const state::Instance& instance, double at,
                        const ClearProcess& clearer) {
    std::optional<PendingClear> clear = _pending_own_clear(root, role, instance);
    if (!clear || clear->at != at) return;
    clear->clearer = clearer;
    try {
        write_pending(root, role, instance, *clear);
    } catch (const std::exception& error) {
        // The request still names this hook: once it has ended, a hand-off to the role clears the
        // pane itself instead of waiting.
        logger().warning(pyfmt::format("Could not name the clear of role '%s' in its request (non-fatal): %s",
                                       {std::string(role), std::string(error.what())}));
    }
}

std::optional<PendingClear> _pending_own_clear(std::string_view root, std::string_view role,
                                               const state::Instance& instance) {
    std::optional<std::string> text;
    try {
        text = files::read_text(own_clear_pending_path(root, role, instance));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    const Json record = json_in::parse(*text);
    if (!record.is_object() || !record.contains("at") || !record["at"].is_number()) return std::nullopt;
    PendingClear clear{.at = record["at"].get<double>()};
    if (record.contains("agent") && record["agent"].is_string()) clear.agent = record["agent"].get<std::string>();
    if (record.contains("reason") && record["reason"].is_string()) clear.reason = record["reason"].get<std::string>();
    if (record.contains("run_id") && record["run_id"].is_string()) clear.run_id = record["run_id"].get<std::string>();
    clear.hook = get_process(record, "hook_pid", "hook_started_at");
    clear.clearer = get_process(record, "clear_pid", "clear_started_at");
    return clear;
}

void _clear_after_turn(const Context& ctx, const std::string& role, pid_t hook_pid) {
    const std::optional<PendingClear> clear = _pending_own_clear(ctx.root, role, ctx.instance);
    if (!clear) return;
    const bool hook_ended = wait_until(ctx, OWN_CLEAR_HOOK_WAIT_SECONDS, [&] { return !process::pid_alive(hook_pid); });
    if (!hook_ended || !wait_until(ctx, OWN_CLEAR_TURN_END_WAIT_SECONDS, [&] { return turn_over(ctx, role, clear->agent); })) {
        logger().warning(pyfmt::format("The turn of role '%s' did not end - its pane keeps its conversation", {role}));
        journal_skip(ctx, role, *clear, "turn did not end");
        drop_pending(ctx, role, clear->at);
        return;
    }
    // From here to the request's removal the pane is this clear's alone: a hand-off waits for the
    // request to go, and any other writer for the lock, so nothing is typed between the look for
    // new work and the new session.
    const std::optional<state::PaneWriter> writer = hold_pane(ctx, role, "its new-session text");
    if (!writer) {
        journal_skip(ctx, role, *clear, "pane not ready");
        drop_pending(ctx, role, clear->at);
        return;
    }
    // Read again: a later hand-off of the same role may have asked anew, or done it.
    const std::optional<PendingClear> current = _pending_own_clear(ctx.root, role, ctx.instance);
    if (!current) return;
    clear_as_asked(ctx, role, *current);
}

bool _await_own_clear(const Context& ctx, const std::string& role) {
    // The caller's own pane is cleared only once the caller's hook has ended.
    if (ctx.caller_role == role) return true;
    std::optional<PendingClear> pending = _pending_own_clear(ctx.root, role, ctx.instance);
    if (!pending) return true;
    // A request that names no process: its clear, if killed, would have given up by now.
    if (!_own_clear_alive(*pending).has_value() && ctx.clock.wall() - pending->at > OWN_CLEAR_ABANDONED_SECONDS) {
        return true;
    }
    // The processes it names are gone (killed): nothing else will clear the pane.
    std::optional<PendingClear> abandoned;
    const auto settled = [&] {
        pending = _pending_own_clear(ctx.root, role, ctx.instance);
        if (pending && _own_clear_alive(*pending) == false) abandoned = pending;
        return !pending || abandoned;
    };
    if (!settled()) {
        logger().info(pyfmt::format("The pane of role '%s' is to be cleared once its turn is over - waiting for that "
                                    "before typing into it",
                                    {role}));
    }
    if (wait_until(ctx, OWN_CLEAR_AWAIT_SECONDS, settled)) {
        if (abandoned) take_over_clear(ctx, role, *abandoned);
        return !_pending_own_clear(ctx.root, role, ctx.instance);
    }
    logger().warning(pyfmt::format("The pane of role '%s' was not cleared in time - typing into its current "
                                   "conversation",
                                   {role}));
    return false;
}

void _record_tool_interrupt(const Context& ctx, const std::string& role) {
    try {
        state::write_state_file(tool_interrupt_path(ctx.root, role, ctx.instance),
                                pyfmt::float_repr(ctx.clock.wall()) + "\n", /*durable=*/false);
    } catch (const std::exception& error) {
        logger().debug(std::string("Could not note the interrupt: ") + error.what());
    }
}

bool interrupted_by_tool(std::string_view root, std::string_view role, const state::Instance& instance,
                         std::optional<double> now) {
    std::optional<std::string> text;
    try {
        text = files::read_text(tool_interrupt_path(root, role, instance));
    } catch (const std::exception&) {
        return false;
    }
    if (!text) return false;
    const std::optional<double> at = pyfmt::parse_float(pyfmt::strip(*text));
    if (!at) return false;
    const state::panestate::PaneState turn =
        state::panestate::read(root, instance, {.role = std::string(role), .now = now});
    return turn.at <= *at;
}

}  // namespace zembrel::handoff
