#include "zembrel/watchdog/watchdog.hpp"

#include <memory>

#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/snapshot.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/handoff/own_clear.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/watchdog/backstop.hpp"
#include "zembrel/watchdog/escalation.hpp"
#include "zembrel/watchdog/lane_drift.hpp"
#include "zembrel/watchdog/markers.hpp"
#include "zembrel/watchdog/supervision.hpp"
#include "zembrel/watchdog/usage_limit.hpp"

namespace zembrel::watchdog {

namespace {

namespace panestate = state::panestate;

// What every pane of one pass shares.
struct PassFacts {
    double now = 0.0;  // monotonic, for the stall and idle clocks
    AgentsByRole agents_by_role{};
    bool auto_handoff = false;
    std::optional<Supervised> supervised{};
};

template <typename Record>
std::optional<Record> remembered(const std::map<std::string, Record>& memory, const std::string& role) {
    const auto found = memory.find(role);
    if (found == memory.end()) return std::nullopt;
    return found->second;
}

// Only the role holding the current item has a dispatcher, and the chief never has one.
std::optional<std::string> dispatcher_of(const std::optional<Supervised>& supervised, const std::string& role) {
    if (!supervised || role == "chief" || supervised->state.holder != role) return std::nullopt;
    return supervised->state.dispatched_by;
}

// A pane waiting at its prompt since it opened (an eager workspace's panes before their first
// task) has completed nothing, so its quiet is no completion left without a marker. A turn shows
// as the role's turn record, which its agent's turn hooks write, or as work handed to the role.
bool had_a_turn(const Watch& watch, const std::string& role) {
    if (files::exists(state::turn_marker_path(watch.root, role, watch.instance))) return true;
    for (const state::journal::Entry& entry : state::journal::read_journal(watch.root, watch.instance)) {
        if (entry.event == "handoff" && entry.role == role) return true;
    }
    return false;
}

void check_pane(const Watch& watch, Memory& memory, const PassOptions& options, const PassFacts& facts,
                const std::string& role, const backends::PanePtr& pane) {
    const std::string& root = watch.root;
    const state::Instance& instance = watch.instance;
    const backends::AgentName agent_name = agent_for(facts.agents_by_role, role);

    const backends::StallCheck probe = watch.backend.check_pane_stall(pane, {.role = role,
                                                                            .previous = remembered(memory.last_seen, role),
                                                                            .now = facts.now,
                                                                            .stall_after_seconds = options.stall_after_seconds,
                                                                            .agent = agent_name});
    memory.last_seen[role] = probe.state;
    const std::string& screen = probe.state.text;
    const std::unique_ptr<agents::Agent> agent =
        agents::get_agent(agent_name ? std::optional<std::string_view>(*agent_name) : std::nullopt);

    // Paused on purpose or interrupted by the user: the user has the pane, nothing is reported.
    // An interrupt the hand-off sent (a new topic's clear) is not the user's: a hand-off it cost
    // is still retried.
    const bool user_interrupted = agent->user_interrupted(screen) &&
                                  !handoff::interrupted_by_tool(root, role, instance, watch.clock.wall());
    if (files::is_file(state::paused_marker_path(root, role, instance)) || user_interrupted) {
        _clear_marker(root, role, instance, STALLED_SUFFIX);
        _clear_marker(root, role, instance, SILENT_SUFFIX);
        _clear_idle_escalation(root, role, instance);
        return;
    }

    const std::optional<agents::UsageLimit> limit = agent->usage_limit(screen);
    const std::optional<nlohmann::ordered_json> limited = _read_limited_marker(root, role, instance);
    if (limit || limited) {
        _handle_usage_limit(watch, {.role = role,
                                    .pane = pane,
                                    .limit = limit,
                                    .marker = limited,
                                    .now = watch.clock.wall(),
                                    .auto_resume = options.auto_resume,
                                    .resume_after_seconds = options.resume_after_seconds,
                                    .auto_handoff = facts.auto_handoff,
                                    .agent_name = agent_name});
        return;
    }

    const Escalation escalation{.dispatcher = dispatcher_of(facts.supervised, role),
                                .agents_by_role = facts.agents_by_role,
                                .auto_handoff = facts.auto_handoff};
    const panestate::PaneState turn = panestate::read(root, instance, {.role = role, .now = watch.clock.wall()});
    if (probe.stalled && panestate::stall_suppressed(turn)) {
        _clear_marker(root, role, instance, STALLED_SUFFIX);
        logger().debug("Not escalating '" + role + "': screen looks stalled but agent reports " + turn.describe());
        return;
    }
    if (probe.stalled) {
        _handle_stall(watch, role, escalation);
        return;
    }
    _clear_marker(root, role, instance, STALLED_SUFFIX);

    const backends::common::IdleCheck idle = backends::common::idle_completion_decision(
        remembered(memory.last_idle, role), {.text = screen, .ready = probe.state.ready, .now = facts.now},
        options.idle_after_seconds);
    memory.last_idle[role] = idle.state;

    if (handoff::has_undelivered_handoff(root, role, instance, options.stall_after_seconds, watch.clock)) {
        _handle_undelivered_handoff(watch, role, escalation);
        return;
    }
    if (panestate::blind_stop(turn) && handoff::has_unhanded_forward_work(root, role, instance)) {
        _handle_idle_completion(watch, role, pane, escalation);
        return;
    }
    if (idle.idle && handoff::has_unhanded_forward_work(root, role, instance) && had_a_turn(watch, role)) {
        _handle_idle_completion(watch, role, pane, escalation);
        return;
    }
    _clear_marker(root, role, instance, SILENT_SUFFIX);
    if (!handoff::has_unhanded_forward_work(root, role, instance)) _clear_idle_escalation(root, role, instance);
    _maybe_write_missing_run_complete(watch, role, idle.idle);
}

}  // namespace

bool _check_once(const Watch& watch, Memory& memory, const PassOptions& options) {
    PassFacts facts;
    facts.now = watch.clock.monotonic();
    // One look at the terminal program serves the whole pass: a pane that a step below opens is
    // examined from the next pass on.
    backends::WorkspaceSnapshot snapshot = backends::workspace_snapshot(watch.backend, watch.workspace());
    if (snapshot.panes.empty()) {
        // A second look, so one listing that failed under load does not end the watch.
        snapshot = backends::workspace_snapshot(watch.backend, watch.workspace());
        if (snapshot.panes.empty()) return false;
    }
    facts.agents_by_role = config::template_pane_agents(snapshot.template_name);
    facts.auto_handoff = snapshot.auto_handoff;
    _check_run_complete_backstop(watch);
    _check_lane_drift(watch);
    facts.supervised = _resolve_supervision_state(watch, snapshot.run_id);
    _check_supervision(watch, facts.supervised, facts.agents_by_role, facts.auto_handoff);

    for (const backends::RolePane& entry : snapshot.panes) {
        // The role comes from the terminal's pane options; it names files in the session
        // directory, so only a plain role name is taken.
        if (!state::is_valid_role_name(entry.role)) {
            logger().debug("Skipping a pane whose role " + pyfmt::repr(entry.role) + " is no role name");
            continue;
        }
        // One pane whose probe or handler fails must not blind the watchdog to the others.
        try {
            check_pane(watch, memory, options, facts, entry.role, entry.pane);
        } catch (const std::exception& error) {
            logger().error_with_traceback("Watchdog poll failed - continuing", error);
        }
    }
    return true;
}

void run_watchdog(const Watch& watch, const WatchOptions& options) {
    const PassOptions pass{.stall_after_seconds = options.stall_after_seconds,
                           .idle_after_seconds = options.idle_after_seconds.value_or(options.stall_after_seconds),
                           .auto_resume = options.auto_resume,
                           .resume_after_seconds = options.resume_after_seconds};
    const auto whole = [](double seconds) { return std::to_string(pyfmt::trunc_to_int(seconds)); };
    logger().info("Watching '" + watch.root + "' every " + whole(options.interval_seconds) + "s (stall after " +
                  whole(pass.stall_after_seconds) + "s, silent completion after " + whole(pass.idle_after_seconds) +
                  "s)");
    Memory memory;
    for (long done = 0; !options.passes || done < *options.passes; ++done) {
        try {
            if (!_check_once(watch, memory, pass)) {
                // Its panes are gone (closed, the server killed): nothing is left to watch, and a
                // workspace built again gets a watchdog of its own.
                logger().info("Workspace '" + watch.root + "' is gone - the watchdog ends");
                return;
            }
        } catch (const std::exception& error) {
            logger().error_with_traceback("Watchdog poll failed - continuing", error);
        }
        watch.clock.sleep(options.interval_seconds);
    }
}

}  // namespace zembrel::watchdog
