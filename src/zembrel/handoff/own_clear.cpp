#include "zembrel/handoff/own_clear.hpp"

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
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

namespace {

using Json = nlohmann::ordered_json;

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

}  // namespace

std::string own_clear_pending_path(std::string_view root, std::string_view role, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/" + std::string(role) + ".clear-pending";
}

void _defer_own_clear(const Context& ctx, const std::string& role, const PendingClear& clear) {
    Json record = Json::object();
    record["at"] = clear.at;
    record["agent"] = clear.agent ? Json(*clear.agent) : Json(nullptr);
    record["reason"] = clear.reason;
    record["run_id"] = clear.run_id ? Json(*clear.run_id) : Json(nullptr);
    try {
        state::write_state_file(own_clear_pending_path(ctx.root, role, ctx.instance),
                                json_out::dump(record, json_out::Style::spaced) + "\n", /*durable=*/false);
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
    if (new_work_since(ctx, role, current->at)) {
        logger().info(pyfmt::format("Role '%s' has new work since its clear was asked for - keeping its conversation",
                                    {role}));
        journal_skip(ctx, role, *current, "new work arrived");
        drop_pending(ctx, role, current->at);
        return;
    }
    const Context own{.backend = ctx.backend, .root = ctx.root, .instance = ctx.instance, .clock = ctx.clock};
    _clear_one_pane(own, role, current->agent, current->reason, current->run_id, /*retry=*/true);
    // Only now: a clear stopped half-way (its "/new" typed, no Enter yet) is still asked for.
    drop_pending(ctx, role, current->at);
}

bool _await_own_clear(const Context& ctx, const std::string& role) {
    // The caller's own pane is cleared only once the caller's hook has ended.
    if (ctx.caller_role == role) return true;
    const std::optional<PendingClear> pending = _pending_own_clear(ctx.root, role, ctx.instance);
    if (!pending) return true;
    // A clear whose process was killed left its request behind; the clear would have given up by now.
    if (ctx.clock.wall() - pending->at > OWN_CLEAR_ABANDONED_SECONDS) return true;
    logger().info(pyfmt::format("The pane of role '%s' is to be cleared once its turn is over - waiting for that "
                                "before typing into it",
                                {role}));
    if (wait_until(ctx, OWN_CLEAR_AWAIT_SECONDS, [&] { return !_pending_own_clear(ctx.root, role, ctx.instance); })) {
        return true;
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
