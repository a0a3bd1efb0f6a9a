#include "zembrel/handoff/sequence.hpp"

#include <cstdio>
#include <utility>

#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/handoff/delivery.hpp"
#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/handoff/new_topic.hpp"
#include "zembrel/handoff/own_clear.hpp"
#include "zembrel/handoff/planline.hpp"
#include "zembrel/handoff/relaunch.hpp"
#include "zembrel/handoff/reveal.hpp"
#include "zembrel/memory/pointer.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"
#include "zembrel/state/markers.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/uuid.hpp"
#include "zembrel/tiers/budget.hpp"
#include "zembrel/tiers/session.hpp"

namespace zembrel::handoff {

namespace {

using state::journal::append_event;

std::optional<std::string> directive(const state::Directives& directives, std::string_view name) {
    const std::string* value = directives.find(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<std::string> agent_for(const AgentsByRole& agents, const std::string& role) {
    const auto found = agents.find(role);
    return found == agents.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// The agent name for configuration, tier and budget calls: the destination's, else the default.
std::string agent_name(const std::optional<std::string>& destination_agent) {
    return destination_agent ? *destination_agent : std::string(agents::get_agent()->name());
}

bool is_dispatcher(std::string_view role) {
    return std::find(state::DISPATCHER_ROLES.begin(), state::DISPATCHER_ROLES.end(), role) !=
           state::DISPATCHER_ROLES.end();
}

std::string new_run_id() {
    std::string hex;
    for (const char c : uuid::uuid4()) {
        if (c != '-') hex += c;
    }
    return hex.substr(0, 12);
}

std::string python_list(std::span<const std::string_view> items) { return pyfmt::list_repr(items); }

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// The first pane of the role in the workspace, as find_role_pane answers it.
backends::PanePtr role_pane(const backends::WorkspaceSnapshot& workspace, const std::string& role) {
    for (const backends::RolePane& pane : workspace.panes) {
        if (pane.role == role) return pane.pane;
    }
    return nullptr;
}

void remove_intent(const std::string& marker_path) {
    try {
        files::remove_if_exists(marker_path + std::string(INTENT_STATE_SUFFIX));
    } catch (const std::exception&) {
        // The ".handed-off" written before it already covers the marker; the intent is inert.
    }
}

// The budget, size and tier directives of a ".done" marker, in that order; the tier decision
// counts the bounces of the run the finished work belongs to (`item_run_id`).
void apply_directives(const Context& ctx, HandoffPlan& plan, const state::Directives& directives,
                      const std::optional<std::string>& item_run_id) {
    const tiers::SessionRef session{.root = ctx.root, .instance = ctx.instance};
    const bool saver = state::saver_active(ctx.root, ctx.instance);
    if (directive(directives, "budget")) plan.budget_note = "retired";
    if (const std::optional<std::string> size = directive(directives, "size")) {
        if (!saver) {
            plan.size_note = "not-applied:saver off";
        } else if (const std::optional<std::string> normalized = tiers::budget::normalize_size(size)) {
            tiers::budget::set_size(session, *normalized);
            plan.size_note = "applied:" + *normalized;
        } else {
            plan.size_note = "not-applied:unknown size";
        }
    }
    const std::string agent = agent_name(plan.destination_agent);
    plan.requested_selection =
        config::compose_selection(plan.destination_role, agent, directive(directives, "tier"),
                                  directive(directives, "model"), directive(directives, "effort"));
    if (!plan.requested_selection) return;
    if (!saver) {
        plan.tier_note = "not-applied:saver off";
        return;
    }
    const std::optional<std::string> why = directive(directives, "why");
    int bounces = 0;
    if (has_text(item_run_id)) {
        bounces = state::journal::run_state(state::journal::read_journal(ctx.root, ctx.instance), *item_run_id).bounces;
    }
    const tiers::Evidence evidence{.bounces = bounces, .artifact = !state::named_artifacts(ctx.root, plan.artifact).empty()};
    const tiers::Decision decision = config::tier_decision(
        plan.destination_role, agent, plan.requested_selection,
        {.session = &session, .dispatcher = plan.role, .why = why, .evidence = evidence});
    if (decision.raised) plan.why_note = tiers::why_journal_token(why);
    if (decision.applied) {
        tiers::set_override(session, plan.destination_role, *decision.applied);
        plan.tier_note = "applied:" + *decision.applied;
        plan.retune_tier = decision.applied;
    } else {
        plan.tier_note = "not-applied:" + decision.reason.value_or("");
    }
}

// Writes, through `write`, a record of what this attempt at a marker text decided or did, for the
// later attempts at the same text. One that could not be written costs only those attempts the
// knowledge, so it is a warning; `what` names the record and what a retry would then do again.
template <typename Write>
void record_for_later_attempts(const std::string& what, const Write& write) {
    try {
        write();
    } catch (const std::exception& error) {
        logger().warning("Could not record " + what + ": " + error.what());
    }
}

// The saver-mode budget check; may reroute the work to the chief. The decision belongs to the
// hand-off of the marker text, not to each attempt at delivering it: the crossing is reported once
// per session, so a later attempt (the next Stop hook, the watchdog's retry after a pane that was
// not ready) that checked again would find it reported and send the work on past the budget. The
// first attempt records its verdict (synced) before the delivery; a later one for the same text
// takes it from there, reroutes as the first did and journals nothing again.
void check_budget(const Context& ctx, HandoffPlan& plan, const AgentsByRole& agents_by_role) {
    plan.intended_role = plan.destination_role;
    if (plan.role == "chief" || plan.destination_role == "chief") return;
    tiers::budget::Verdict verdict;
    if (std::optional<BudgetDecision> decided = _budget_checked(plan.marker_path)) {
        logger().info(pyfmt::format("The budget was checked for the hand-off of '%s' by an earlier attempt (%s)",
                                    {plan.role, decided->verdict.kind}));
        plan.intended_role = std::move(decided->intended_role);
        verdict = std::move(decided->verdict);
    } else {
        verdict = tiers::budget::check({.root = ctx.root, .instance = ctx.instance}, agent_name(plan.destination_agent),
                                       plan.destination_role, state::think_active(ctx.root, ctx.instance),
                                       config::tier_resolver());
        if (verdict.kind != "none" && verdict.kind != "ok") {
            append_event(ctx.root, ctx.instance,
                         {.role = plan.destination_role,
                          .event = "budget",
                          .detail = plan.role + "->" + plan.destination_role + " " + verdict.detail()},
                         ctx.clock);
        }
        record_for_later_attempts(
            pyfmt::format("the budget check of the hand-off of '%s' (a retry would check it again)", {plan.role}), [&] {
                _mark_budget_checked(plan.marker_path, plan.marker_written_ns,
                                     {.intended_role = plan.intended_role, .verdict = verdict});
            });
    }
    if (verdict.kind == "escalate") {
        plan.budget_reroute = verdict;
        plan.destination_role = "chief";
        plan.destination_agent = agent_for(agents_by_role, "chief");
        plan.retune_tier.reset();
    }
}

void retune_destination(const Context& ctx, const HandoffPlan& plan, const backends::PanePtr& destination) {
    const std::unique_ptr<agents::Agent> agent = agents::get_agent(plan.destination_agent);
    if (!plan.retune_tier || !agent->capabilities().retune) return;
    const auto journal = [&](const std::string& detail) {
        append_event(ctx.root, ctx.instance, {.role = plan.destination_role, .event = "retune", .detail = detail},
                     ctx.clock);
    };
    const state::panestate::PaneState state =
        state::panestate::read(ctx.root, ctx.instance, {.role = plan.destination_role, .now = ctx.clock.wall()});
    if (state.verdict != "idle") {
        journal("skipped:" + state.verdict + ":" + *plan.retune_tier);
        return;
    }
    const auto [model, effort] =
        config::tier_model_effort(plan.destination_role, agent_name(plan.destination_agent), *plan.retune_tier);
    const tiers::SessionRef session{.root = ctx.root, .instance = ctx.instance};
    if (tiers::is_noop_retune(tiers::read_pane_tune(session, plan.destination_role), model, effort)) {
        journal("skipped:noop:" + *plan.retune_tier);
        return;
    }
    const bool retuned = ctx.backend.retune_role(plan.destination_role, destination,
                                                 {.model = model, .effort = effort, .agent = plan.destination_agent});
    if (retuned) tiers::set_pane_tune(session, plan.destination_role, model, effort);
    journal(std::string(retuned ? "retuned" : "no-op") + ":" + *plan.retune_tier);
}

void post_plan_line(const Context& ctx, const HandoffPlan& plan) {
    try {
        const std::string text = planline::compose({.root = ctx.root,
                                                    .instance = ctx.instance,
                                                    .dispatch_role = plan.destination_role,
                                                    .agent = agent_name(plan.destination_agent),
                                                    .label = plan.artifact});
        notify(ctx, "zembrel: dispatched to " + plan.destination_role, text);
    } catch (const std::exception& error) {
        logger().warning_with_traceback(
            pyfmt::format("Failed to render plan line for '%s' (non-fatal)", {plan.destination_role}), error);
    }
}

void write_from_file(const Context& ctx, const std::string& role, const std::string& destination_role) {
    try {
        // Not synced: a copy lost to a crash only leaves the watchdog's escalation to the chief.
        files::atomic_write(state::dispatched_from_marker_path(ctx.root, destination_role, ctx.instance), role + "\n",
                            {.keep_mode = false, .mode = state::STATE_FILE_MODE, .follow_symlink = false, .durable = false});
    } catch (const std::exception&) {
        // Only an aid to the watchdog's escalations; the hand-off itself has happened.
    }
}

// The state files of a delivered hand-off: the nag cleared, the destination's own handed-off
// markers retired, who dispatched it, and last the marker text delivered marked handed off (a
// text written since stays fresh), after which the intent is inert and goes.
void mark_delivered(const Context& ctx, const std::string& role, const std::string& destination_role,
                    const std::string& marker_path, const std::string& done_path, long long written_ns) {
    _clear_nag(done_path);
    _retire_handed_markers(ctx.root, destination_role, ctx.instance);
    write_from_file(ctx, role, destination_role);
    _mark_handed_off(marker_path, written_ns);
    ctx.reached("marked");
    remove_intent(marker_path);
}

// A run that died between its journal record and its mark: the hand-off happened and is on
// record, so only the marking and what follows it are left.
bool finish_recorded_handoff(const Context& ctx, const std::string& role, const std::string& marker_path,
                             const std::string& done_path, long long written_ns) {
    const std::optional<HandoffIntent> intent = _pending_intent(marker_path);
    if (!intent || !_handoff_recorded_since(ctx, role, intent->destination_role, intent->at)) return false;
    logger().info(pyfmt::format("The handoff from '%s' to '%s' was recorded before this run - marking it handed off",
                                {role, intent->destination_role}));
    mark_delivered(ctx, role, intent->destination_role, marker_path, done_path, written_ns);
    return true;
}

}  // namespace

std::string _prompt_text(const HandoffPlan& plan, const std::string& prefix, const std::string& memory_clause) {
    if (plan.blocked) return prefix + plan.role + " sent this back - see " + plan.artifact + " ";
    const std::string note = has_text(plan.new_topic_warning) ? *plan.new_topic_warning + " " : "";
    if (plan.budget_reroute) {
        const tiers::budget::Projection projection = plan.budget_reroute->projection.value_or(tiers::budget::Projection{});
        return note + prefix + memory_clause + "the session budget is projected to be crossed. " + plan.role +
               " finished and was handing " + plan.artifact + " to " + plan.intended_role +
               ", but nothing has been dispatched: the budget was estimated at $" + pyfmt::fixed(projection.budget, 2) +
               " (" + projection.size + ", from this project's measured history), $" + pyfmt::fixed(projection.spent, 2) +
               " is spent, and finishing is now projected at $" + pyfmt::fixed(projection.projected, 2) +
               ". This decision is the user's, not yours: tell them the estimate and the projection and ask whether "
               "to continue. If they approve, dispatch " +
               plan.intended_role + " with " + plan.artifact +
               " and a larger `size:` (that re-arms this check); if not, stop here and say where the work stands. ";
    }
    if (plan.role == "implementer" && plan.destination_role == "reviewer") {
        return note + prefix + memory_clause + "implementer finished - report at " + plan.artifact +
               ". Verify the actual diff and repository state yourself before treating anything in that report "
               "(including its test results) as established; the report is a claim to check, not a summary to "
               "trust. ";
    }
    return note + prefix + memory_clause + "read " + plan.artifact + " from " + plan.role + " and continue ";
}

std::string _handoff_detail(const HandoffPlan& plan) {
    if (plan.blocked) return "blocked:" + plan.artifact;
    std::string detail = "done:" + plan.artifact;
    if (has_text(plan.expect)) detail += " expect=" + *plan.expect;
    if (has_text(plan.tier_note)) detail += " tier=" + *plan.tier_note;
    if (has_text(plan.budget_note)) detail += " budget=" + *plan.budget_note;
    if (has_text(plan.size_note)) detail += " size=" + *plan.size_note;
    if (plan.budget_reroute) detail += " budget-reroute=" + plan.intended_role;
    return detail;
}

bool _handoff_recorded_since(const Context& ctx, const std::string& role, const std::string& destination_role,
                             double since) {
    for (const state::journal::Entry& entry : state::journal::read_journal_since(ctx.root, ctx.instance, since)) {
        if (entry.event == "handoff" && entry.role == destination_role && entry.dispatched_by == role && entry.ts > since) {
            return true;
        }
    }
    return false;
}

void _print_undelivered_block(const std::string& role, const std::string& destination_role) {
    const std::string text = "\n[zembrel] handoff NOT delivered: no '" + destination_role +
                             "' pane in this workspace, and one could not be opened.\n[zembrel] '" + role +
                             "' marker was written, but nothing is running this item. Do not report it as "
                             "dispatched.\n[zembrel] Rebuild the workspace to restore the missing panes.\n";
    std::fputs(text.c_str(), stderr);
}

HandoffOutcome _send_handoff_locked(const Context& ctx, const std::string& role, const state::Stage& stage,
                                    std::string* delivered_marker);

HandoffOutcome _hand_off(const Context& ctx, const std::string& role) {
    const state::Stage* stage = state::find_stage(role);
    if (stage == nullptr) {
        logger().debug(pyfmt::format("Unknown role '%s' - nothing to hand off", {role}));
        return HandoffOutcome::nothing;
    }
    const std::string done_path = state::done_marker_path(ctx.root, role, ctx.instance);
    const std::string blocked_path = state::blocked_marker_path(ctx.root, role, ctx.instance);
    if (!file_mtime(done_path) && !file_mtime(blocked_path)) return HandoffOutcome::nothing;
    // Waited for, not only tried: the holder marks only the marker text it delivered, and a text
    // written meanwhile (whose Stop hook this may be) is handed off once the holder is done.
    const std::optional<files::FileLock> lock = files::FileLock::acquire(
        _handoff_lock_path(ctx.root, role, ctx.instance), {.timeout = HANDOFF_LOCK_WAIT_SECONDS, .clock = &ctx.clock});
    if (!lock) {
        logger().debug(pyfmt::format("Another process is handing off the work of '%s' - leaving it to that one", {role}));
        return HandoffOutcome::taken;
    }
    std::string delivered;
    HandoffOutcome outcome = _send_handoff_locked(ctx, role, *stage, &delivered);
    // The marker delivered, written again while its earlier text was on its way, is fresh now; its
    // own Stop hook may have given up waiting for this lock. (Another marker fresh beside it waits
    // for its own turn, as before.)
    for (int round = 1; round < HANDOFFS_PER_RUN && outcome == HandoffOutcome::delivered; ++round) {
        const std::optional<std::string> again = _read_fresh_marker(delivered);
        if (!again || again->empty()) break;
        const HandoffOutcome next = _send_handoff_locked(ctx, role, *stage, &delivered);
        if (next == HandoffOutcome::nothing) break;
        outcome = next;
    }
    return outcome;
}

bool _send_handoff(const Context& ctx, const std::string& role) {
    return _hand_off(ctx, role) == HandoffOutcome::delivered;
}

namespace {

HandoffOutcome delivery_outcome(bool delivered) {
    return delivered ? HandoffOutcome::delivered : HandoffOutcome::undelivered;
}

// One look at the workspace serves the whole hand-off; only a new topic changes it later.
void look_at_workspace(const Context& ctx, HandoffPlan& plan) {
    plan.workspace = backends::workspace_snapshot(ctx.backend, ctx.workspace());
    plan.submit = plan.workspace.auto_handoff;
    plan.template_name = plan.workspace.template_name;
}

// Phase one of a fresh ".blocked" marker, then phase two. A blocked hand-off reads no
// directives, opens no run and applies no tier or budget rule. `nothing` when the marker names
// no destination among several bounce targets (after its terminal-state notification).
HandoffOutcome hand_off_blocked(const Context& ctx, HandoffPlan plan, const state::Stage& stage,
                                const std::string& blocked_path, const FreshMarker& fresh) {
    plan.blocked = true;
    plan.marker_written_ns = fresh.written_ns;
    if (finish_recorded_handoff(ctx, plan.role, blocked_path, plan.done_path, plan.marker_written_ns)) {
        return HandoffOutcome::delivered;
    }
    _notify_terminal_state(ctx, plan.role, blocked_path, "blocked");
    const state::BlockedMarker marker = state::parse_blocked_marker(fresh.text, stage);
    if (!marker.destination) {
        logger().warning(pyfmt::format("Role '%s' has multiple bounce targets %s but '%s' didn't say which via "
                                       "'route: <role>' - skipping handoff",
                                       {plan.role, python_list(stage.bounce_to), blocked_path}));
        return HandoffOutcome::nothing;
    }
    plan.destination_role = *marker.destination;
    plan.artifact = marker.artifact;
    plan.marker_path = blocked_path;
    look_at_workspace(ctx, plan);
    plan.destination_agent = agent_for(config::template_pane_agents(plan.template_name), plan.destination_role);
    plan.intended_role = plan.destination_role;
    return delivery_outcome(_deliver_handoff(ctx, plan));
}

// The new run and new topic of a finishing researcher, conductor or chief: dispatchers store a
// new run id first (after noting whether there was one), then the new-topic handling runs and
// its warning is kept, white space collapsed, for the prompt. Gives the new run id (dispatchers).
std::optional<std::string> open_new_topic(const Context& ctx, HandoffPlan& plan, const AgentsByRole& agents_by_role) {
    const std::string& role = plan.role;
    const bool dispatcher = is_dispatcher(role);
    const bool conductor_driven = role == "conductor" || role == "chief" ||
                                  files::is_file(state::conductor_run_marker_path(ctx.root, ctx.instance));
    bool had_prior_run = false;
    std::optional<std::string> run_id;
    if (dispatcher) {
        had_prior_run = plan.workspace.run_id.has_value();
        run_id = new_run_id();
        ctx.backend.set_run_id(ctx.workspace(), *run_id);
    }
    plan.workspace_changed = true;
    std::vector<std::string> extra_roles;
    if (role == "conductor") extra_roles.push_back(role);
    const std::optional<std::string> warning = _handle_new_topic(ctx, {.stamp_doc = !dispatcher,
                                                                       .doc_artifact = plan.artifact,
                                                                       .agents_by_role = agents_by_role,
                                                                       .force = conductor_driven,
                                                                       .clear_researcher = dispatcher,
                                                                       .extra_roles = extra_roles,
                                                                       .destination_role = plan.destination_role,
                                                                       .had_prior_run = had_prior_run});
    if (warning) plan.new_topic_warning = pyfmt::collapse_whitespace(*warning);
    return run_id;
}

// Whether the record of a new topic found beside the marker still describes this workspace: the
// run it names is the one the terminal holds now. A dispatcher's record names the run it opened. A
// role that opens no run names none: its record stands for the run the work came from, which must
// still be current, and for the document its attempt stamped as the run's, which must still be
// this dispatch's; believed then, it spares only a second stamp of that same document. Anything
// else (a record of another run, a dispatcher's without one) is no attempt at this dispatch in
// this workspace, however it got there.
bool topic_still_current(const HandoffPlan& plan, const OpenedTopic& opened) {
    if (opened.run_id) return opened.run_id == plan.workspace.run_id;
    return !is_dispatcher(plan.role) && opened.item_run_id == plan.workspace.run_id &&
           plan.workspace.run_doc.doc == plan.artifact;
}

// The new topic belongs to the dispatch, not to each attempt at delivering it. The first attempt
// for a marker text opens it and records it (synced) before the delivery; a later one for the same
// text (the next Stop hook, the watchdog's retry after a pane that was not ready) opens no second
// run and clears nothing again: it delivers under the run the first one opened. A record that does
// not describe the workspace as it is now is set aside, and the topic opened as on a first attempt.
// Gives the run the finished work belonged to.
std::optional<std::string> new_topic_once(const Context& ctx, HandoffPlan& plan, const AgentsByRole& agents_by_role) {
    if (const std::optional<OpenedTopic> opened = _opened_topic(plan.marker_path)) {
        if (topic_still_current(plan, *opened)) {
            logger().info(pyfmt::format("The new topic of '%s' was opened by an earlier attempt (run %s) - only "
                                        "delivering",
                                        {plan.role, opened->run_id}));
            // The first attempt's in-flight note told of the run its topic replaced, which the
            // terminal no longer holds: this prompt goes without it, never with text read back
            // from the record.
            return opened->item_run_id;
        }
        logger().info(pyfmt::format("A record of a new topic of '%s' beside its marker is not for the workspace's "
                                    "current run (%s) - opening the topic",
                                    {plan.role, plan.workspace.run_id}));
    }
    const std::optional<std::string> item_run_id = plan.workspace.run_id;
    const std::optional<std::string> run_id = open_new_topic(ctx, plan, agents_by_role);
    // The topic is open and its panes are cleared: the dispatch goes on either way.
    record_for_later_attempts(pyfmt::format("the new topic of '%s' (a retry would open it again)", {plan.role}), [&] {
        _mark_topic_opened(plan.marker_path, plan.marker_written_ns, {.run_id = run_id, .item_run_id = item_run_id});
    });
    return item_run_id;
}

// Phase one of a fresh ".done" marker (destination, directives, new topic, tier and budget),
// then phase two. `nothing` when the marker has no destination (after its terminal-state
// notification).
HandoffOutcome hand_off_done(const Context& ctx, HandoffPlan plan, const state::Stage& stage, const FreshMarker& fresh) {
    plan.marker_written_ns = fresh.written_ns;
    if (finish_recorded_handoff(ctx, plan.role, plan.done_path, plan.done_path, plan.marker_written_ns)) {
        return HandoffOutcome::delivered;
    }
    _notify_terminal_state(ctx, plan.role, plan.done_path, "done");
    const state::DoneMarker marker = state::parse_done_marker(fresh.text, stage);
    if (!marker.destination) {
        logger().warning(pyfmt::format(
            "Role '%s' has no next_role and didn't route via 'route: <role>' - skipping handoff", {plan.role}));
        return HandoffOutcome::nothing;
    }
    plan.destination_role = *marker.destination;
    plan.artifact = marker.artifact;
    const state::Directives directives = state::parse_done_directives(fresh.text);
    plan.expect = directive(directives, "expect");
    plan.marker_path = plan.done_path;
    look_at_workspace(ctx, plan);
    const AgentsByRole agents_by_role = config::template_pane_agents(plan.template_name);
    // The run the finished work belongs to, before a new topic may open another.
    std::optional<std::string> item_run_id = plan.workspace.run_id;
    if (plan.role == "researcher" || plan.role == "conductor" || plan.role == "chief") {
        item_run_id = new_topic_once(ctx, plan, agents_by_role);
    }
    plan.destination_agent = agent_for(agents_by_role, plan.destination_role);
    apply_directives(ctx, plan, directives, item_run_id);
    check_budget(ctx, plan, agents_by_role);
    return delivery_outcome(_deliver_handoff(ctx, plan));
}

bool has_marker_text(const std::optional<FreshMarker>& marker) { return marker && !marker->text.empty(); }

}  // namespace

// One hand-off of the role's fresh marker; `delivered_marker` gets the path of the marker handed off.
HandoffOutcome _send_handoff_locked(const Context& ctx, const std::string& role, const state::Stage& stage,
                                    std::string* delivered_marker) {
    HandoffPlan plan{.role = role};
    const std::string blocked_path = state::blocked_marker_path(ctx.root, role, ctx.instance);
    plan.done_path = state::done_marker_path(ctx.root, role, ctx.instance);
    // A marker kind the stage cannot hand on is not read at all.
    std::optional<FreshMarker> blocked_marker;
    if (!stage.bounce_to.empty()) blocked_marker = _read_fresh_marker_version(blocked_path);
    std::optional<FreshMarker> done_marker;
    if (stage.next_role || !stage.alt_next_roles.empty()) done_marker = _read_fresh_marker_version(plan.done_path);

    // ".blocked" wins; a fresh ".done" beside it waits for a later hand-off.
    if (has_marker_text(blocked_marker)) {
        *delivered_marker = blocked_path;
        return hand_off_blocked(ctx, std::move(plan), stage, blocked_path, *blocked_marker);
    }
    if (!has_marker_text(done_marker)) return HandoffOutcome::nothing;
    *delivered_marker = plan.done_path;
    return hand_off_done(ctx, std::move(plan), stage, *done_marker);
}

namespace {

// The prompt for the destination, with its agent's role prefix; a done hand-off's carries the
// memory pointer clause.
std::string compose_prompt(const Context& ctx, const HandoffPlan& plan) {
    const std::unique_ptr<agents::Agent> destination_agent = agents::get_agent(plan.destination_agent);
    const std::string prefix = backends::common::role_prompt_prefix(*destination_agent, plan.destination_role);
    const std::string memory_clause = plan.blocked ? "" : memory::prefill_pointer(ctx.root);
    return _prompt_text(plan, prefix, memory_clause);
}

// Whether an earlier run, which typed this prompt (its intent left, or the record that the prompt
// left the input), got it taken: the destination's agent took this text since.
bool taken_before_this_run(const Context& ctx, const HandoffPlan& plan, const std::optional<HandoffIntent>& intent,
                           const std::optional<PromptLeft>& left, const std::string& prompt) {
    const std::string text = without_controls(prompt);
    return (intent && intent->destination_role == plan.destination_role &&
            _took_prompt_since(ctx, plan.destination_role, intent->at, text)) ||
           (left && _took_prompt_since(ctx, plan.destination_role, left->sent_at, text));
}

// The record that an earlier attempt's prompt for this marker text left this destination's input.
std::optional<PromptLeft> prompt_left_before(const Context& ctx, const HandoffPlan& plan) {
    std::optional<PromptLeft> left = _prompt_left(plan.marker_path, ctx.clock);
    if (left && left->destination_role != plan.destination_role) left.reset();
    return left;
}

// Remembers, for later attempts at this marker text, that its prompt left the input.
void remember_prompt_left(const HandoffPlan& plan, double sent_at) {
    record_for_later_attempts(
        pyfmt::format("that the prompt for '%s' left its input (a retry may type it again)", {plan.destination_role}),
        [&] {
            _mark_prompt_left(plan.marker_path, plan.marker_written_ns,
                              {.destination_role = plan.destination_role, .sent_at = sent_at});
        });
}

// The destination's pane: its content cleared when the role is revisited, revealed when the
// workspace was built lazily. Neither happens for a prompt taken before, which only looks the pane
// up. Null when there is no pane.
backends::PanePtr destination_pane(const Context& ctx, const HandoffPlan& plan, bool taken_before) {
    if (!taken_before) _clear_pane_if_revisited(ctx, plan.destination_role, plan.destination_agent, plan.artifact);
    backends::PanePtr destination = role_pane(plan.workspace, plan.destination_role);
    if (!destination && !taken_before) {
        destination = _reveal_destination(ctx, plan.role, plan.destination_role, plan.template_name);
    }
    return destination;
}

// Everything before the prompt reaches the pane (plan line, retune, relaunch, the input an
// earlier run left cleared, the intent written), then the delivery. True when the pane took it.
bool type_prompt(const Context& ctx, const HandoffPlan& plan, const backends::PanePtr& destination,
                 bool earlier_intent, const std::string& prompt) {
    // The retune's lines and the prompt, one writer's keys.
    const std::optional<state::PaneWriter> writer = hold_pane(ctx, plan.destination_role, "the prompt");
    if (!writer) return false;
    post_plan_line(ctx, plan);
    retune_destination(ctx, plan, destination);
    _relaunch_for_tier(ctx, {.template_name = plan.template_name,
                             .destination_role = plan.destination_role,
                             .destination = destination,
                             .agent = plan.destination_agent});
    // What an earlier run typed may still sit unsubmitted in the input: typed behind it, the
    // prompt would reach the agent twice in one submission. The send keeps it when it is this
    // prompt, and empties the input of anything else.
    _mark_handing_off(plan.marker_path, plan.destination_role);
    return _deliver_prompt(ctx, {.role = plan.role,
                                 .destination_role = plan.destination_role,
                                 .destination = destination,
                                 .text = prompt,
                                 .submit = plan.submit,
                                 .agent = plan.destination_agent,
                                 .earlier_attempt = earlier_intent,
                                 .left_input = [&plan](double sent_at) { remember_prompt_left(plan, sent_at); }});
}

// No pane for the destination: the log, journal, notification and standard-error notice.
void report_no_pane(const Context& ctx, const HandoffPlan& plan) {
    logger().warning(pyfmt::format("No pane found for role '%s' in workspace '%s' (instance '%s') - skipping handoff",
                                   {plan.destination_role, ctx.root, ctx.instance}));
    append_event(ctx.root, ctx.instance,
                 {.role = plan.role, .event = "handoff_undelivered", .detail = "no pane for " + plan.destination_role},
                 ctx.clock);
    notify(ctx, "zembrel: " + plan.role + " dispatch went nowhere",
           "'" + plan.role + "' handed off to '" + plan.destination_role + "' in " + ctx.root + ", but no '" +
               plan.destination_role +
               "' pane exists and one could not be opened. Nothing is running this item. Rebuild the workspace "
               "to restore the missing panes.");
    _print_undelivered_block(plan.role, plan.destination_role);
}

// The destination's agent is not running in its pane: the log, journal, notification and
// standard-error notice.
void report_agent_not_running(const Context& ctx, const HandoffPlan& plan, const std::exception& error) {
    logger().error(error.what());
    append_event(ctx.root, ctx.instance,
                 {.role = plan.role,
                  .event = "handoff_undelivered",
                  .detail = "agent not running in " + plan.destination_role},
                 ctx.clock);
    notify(ctx, "zembrel: " + plan.destination_role + " is not running",
           "'" + plan.role + "' handed off to '" + plan.destination_role + "' in " + ctx.root + ", but the agent of '" +
               plan.destination_role + "' is not running in its pane. Nothing was typed; start it again there.");
    std::fputs(("\n[zembrel] handoff NOT delivered: the agent of '" + plan.destination_role +
                "' is not running in its pane.\n[zembrel] '" + plan.role +
                "' marker was written, but nothing is running this item. Do not report it as dispatched.\n")
                   .c_str(),
               stderr);
}

// The pane never took the prompt: the log and journal; the marker stays fresh, so the watchdog
// retries it.
void report_not_taken(const Context& ctx, const HandoffPlan& plan) {
    logger().warning(pyfmt::format("Prompt for role '%s' was not delivered - leaving the handoff from '%s' "
                                   "for a retry",
                                   {plan.destination_role, plan.role}));
    append_event(ctx.root, ctx.instance,
                 {.role = plan.role,
                  .event = "handoff_undelivered",
                  .detail = "prompt not delivered to " + plan.destination_role},
                 ctx.clock);
}

// An earlier attempt's prompt left the input and no turn is seen since: it is not typed again (the
// destination may be working on it, and would get it twice). The log and journal say so; the
// first attempt told the user already.
void report_left_before(const Context& ctx, const HandoffPlan& plan, const PromptLeft& left) {
    const std::optional<std::string> unreadable =
        state::panestate::unreadable(ctx.root, ctx.instance, plan.destination_role);
    const std::string unseen = unreadable ? "its turn record cannot be read: " + *unreadable : "no turn has started there";
    logger().warning(pyfmt::format("The prompt from '%s' left the input of '%s' at %s, and %s - not typing it again; "
                                   "re-send it by hand if that pane is idle",
                                   {plan.role, plan.destination_role, pyfmt::float_repr(left.sent_at), unseen}));
    append_event(ctx.root, ctx.instance,
                 {.role = plan.role,
                  .event = "handoff_undelivered",
                  .detail = "prompt left the input of " + plan.destination_role + " before; not typed again"},
                 ctx.clock);
}

// The "tier" event's detail: the finishing role's tier request and its outcome, else the tier the
// destination resolves to.
std::string tier_detail(const Context& ctx, const HandoffPlan& plan) {
    if (!plan.blocked && has_text(plan.tier_note)) {
        std::string detail = plan.role + ":" + plan.requested_selection.value_or("None") + " " + *plan.tier_note;
        if (has_text(plan.why_note)) detail += " " + *plan.why_note;
        return detail;
    }
    return plan.role + ":absent resolved:" +
           _resolved_tier_label(ctx.root, ctx.instance, plan.destination_role, plan.destination_agent);
}

// The "tier" and "handoff" events of a delivered hand-off, in one write, under the run as it is
// now (a new topic may have changed it).
void record_handoff(const Context& ctx, const HandoffPlan& plan) {
    const backends::RunDoc run_doc =
        plan.workspace_changed ? ctx.backend.get_run_doc(ctx.workspace()) : plan.workspace.run_doc;
    const std::optional<std::string> run_id =
        plan.workspace_changed ? ctx.backend.get_run_id(ctx.workspace()) : plan.workspace.run_id;
    const std::string tier = tier_detail(ctx, plan);
    state::journal::append_events_checked(
        ctx.root, ctx.instance,
        {{.role = plan.destination_role, .event = "tier", .detail = tier, .run_id = run_id},
         {.role = plan.destination_role,
          .event = "handoff",
          .item = run_doc.doc,
          .dispatched_by = plan.role,
          .detail = _handoff_detail(plan),
          .run_id = run_id}},
        ctx.clock);
}

}  // namespace

bool _deliver_handoff(const Context& ctx, const HandoffPlan& plan) {
    const std::string prompt = compose_prompt(ctx, plan);
    const std::optional<HandoffIntent> intent = _pending_intent(plan.marker_path);
    const std::optional<PromptLeft> left = prompt_left_before(ctx, plan);
    const bool taken_before = taken_before_this_run(ctx, plan, intent, left, prompt);
    // A prompt that left the input is never typed again, in this run or any later one.
    if (left && !taken_before) {
        report_left_before(ctx, plan, *left);
        return false;
    }
    backends::PanePtr destination;
    bool delivered = false;
    try {
        // The destination's own clear, asked for by its last dispatch, comes before this prompt.
        if (!taken_before) _await_own_clear(ctx, plan.destination_role);
        destination = destination_pane(ctx, plan, taken_before);
        if (!destination) {
            report_no_pane(ctx, plan);
            return false;
        }
        if (taken_before) {
            logger().info(pyfmt::format("The prompt for role '%s' was taken before this run (its turn started) - "
                                        "recording the handoff from '%s' without typing it again",
                                        {plan.destination_role, plan.role}));
            delivered = true;
        } else {
            delivered = type_prompt(ctx, plan, destination, intent.has_value(), prompt);
        }
    } catch (const backends::AgentNotRunningError& error) {
        // Its pane is a shell now: whatever was typed there would run as commands.
        report_agent_not_running(ctx, plan, error);
        return false;
    }
    if (!delivered) {
        report_not_taken(ctx, plan);
        return false;
    }
    ctx.reached("typed");
    // The record first, then the mark: a run killed between the two leaves a record the next run
    // finds (finish_recorded_handoff), never a delivered prompt without its record. A record that
    // could not be written does not undo the delivery: the marker is marked all the same (handed
    // on again, the work would reach the destination twice), and then the failure ends the
    // hand-off as an error, so the hook says so and its status shows it.
    std::optional<OsError> unrecorded;
    try {
        record_handoff(ctx, plan);
    } catch (const OsError& error) {
        unrecorded = error;
    }
    ctx.reached("recorded");
    mark_delivered(ctx, plan.role, plan.destination_role, plan.marker_path, plan.done_path, plan.marker_written_ns);
    ctx.backend.activate_pane(destination);
    if (unrecorded) {
        throw OsError(unrecorded->code(), "append", state::journal_path(ctx.root, ctx.instance),
                      "The handoff from '" + plan.role + "' to '" + plan.destination_role +
                          "' was delivered, but the journal could not record it: " + unrecorded->what());
    }
    logger().info(pyfmt::format("Handed off %s -> %s (submit=%s)", {plan.role, plan.destination_role, plan.submit}));
    return true;
}

}  // namespace zembrel::handoff
