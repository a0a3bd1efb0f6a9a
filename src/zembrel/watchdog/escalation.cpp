#include "zembrel/watchdog/escalation.hpp"

#include <algorithm>

#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/handoff/sequence.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/watchdog/markers.hpp"

namespace zembrel::watchdog {

namespace {

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

void journal(const Watch& watch, const std::string& role, std::string_view event) {
    state::journal::append_event(watch.root, watch.instance, {.role = role, .event = std::string(event)}, watch.clock);
}

// The dispatcher when there is one and its pane had the text; otherwise (no pane, or one another
// writer kept) the notification.
void escalate(const Watch& watch, const Escalation& escalation, const std::string& prompt, std::string_view title,
              std::string_view message) {
    if (escalation.dispatcher) {
        const std::optional<Notice> woken =
            _wake_dispatcher(watch, *escalation.dispatcher, prompt, escalation.agents_by_role, escalation.auto_handoff);
        if (woken && *woken != Notice::pane_busy) return;
    }
    notify(watch, title, message);
}

}  // namespace

std::optional<Notice> _wake_dispatcher(const Watch& watch, const std::string& dispatcher, const std::string& text,
                                       const AgentsByRole& agents_by_role, bool auto_handoff) {
    const backends::PanePtr pane =
        watch.backend.find_role_pane({.marker = watch.root, .role = dispatcher, .instance = watch.instance});
    if (!pane) return std::nullopt;
    // The root and role names in these texts come from outside; nothing in them may act as a key.
    return send_notice(watch, dispatcher, pane,
                       {.text = handoff::without_controls(text),
                        .submit = auto_handoff,
                        .agent = agent_for(agents_by_role, dispatcher)});
}

void _handle_stall(const Watch& watch, const std::string& role, const Escalation& escalation) {
    const std::string marker = _marker_path(watch.root, role, watch.instance, STALLED_SUFFIX);
    const bool already_stalled = files::is_file(marker);
    logger().warning("Pane " + in_quotes(role) + " in workspace " + in_quotes(watch.root) +
                     " looks stalled or crashed - see " + marker + " for details");
    _write_marker(watch.root, role, watch.instance, STALLED_SUFFIX, watch.clock);
    if (already_stalled) return;
    journal(watch, role, "stalled");
    escalate(watch, escalation,
             "[supervision] " + in_quotes(role) +
                 " looks stalled or has crashed - you dispatched this item to it. Check on it: ping it, bounce it "
                 "formally, escalate to the user, or decide to wait.",
             "zembrel: possible stall", in_quotes(role) + " pane in " + watch.root + " looks stalled or has crashed.");
}

void _handle_idle_completion(const Watch& watch, const std::string& role, const backends::PanePtr& pane,
                             const Escalation& escalation) {
    const std::string silent = _marker_path(watch.root, role, watch.instance, SILENT_SUFFIX);
    const std::string nudged = _marker_path(watch.root, role, watch.instance, SILENT_NUDGED_SUFFIX);
    const std::string escalated = _marker_path(watch.root, role, watch.instance, SILENT_ESCALATED_SUFFIX);
    const bool already_flagged = files::is_file(silent);
    logger().warning("Pane " + in_quotes(role) + " in workspace " + in_quotes(watch.root) +
                     " finished and is idle at the prompt with no handoff marker - the pipeline is stalled behind "
                     "it. See " + silent);
    _write_marker(watch.root, role, watch.instance, SILENT_SUFFIX, watch.clock);
    if (already_flagged) return;
    journal(watch, role, "idle");
    if (pane && !files::is_file(nudged)) {
        const Notice nudge = send_notice(watch, role, pane,
                                         {.text = std::string(IDLE_NUDGE),
                                          .submit = escalation.auto_handoff,
                                          .agent = agent_for(escalation.agents_by_role, role)});
        // Nothing was typed: the episode is not handled yet, and the next pass nudges again.
        if (nudge == Notice::pane_busy) {
            _clear_marker(watch.root, role, watch.instance, SILENT_SUFFIX);
            return;
        }
        _write_marker(watch.root, role, watch.instance, SILENT_NUDGED_SUFFIX, watch.clock);
        return;
    }
    if (files::is_file(escalated)) return;
    // Written before the attempt: a failed escalation is not repeated every pass.
    _write_marker(watch.root, role, watch.instance, SILENT_ESCALATED_SUFFIX, watch.clock);
    escalate(watch, escalation,
             "[supervision] " + in_quotes(role) +
                 " finished and is idle with no handoff - you dispatched this item to it. Check on it: ping it, "
                 "bounce it formally, escalate to the user, or decide to wait.",
             "zembrel: no handoff",
             in_quotes(role) + " pane in " + watch.root +
                 " finished but handed nothing off - it may have skipped its completion marker.");
}

std::optional<double> _undelivered_marker_time(std::string_view root, std::string_view role,
                                               const state::Instance& instance) {
    std::optional<double> newest;
    for (const std::string& marker :
         {state::done_marker_path(root, role, instance), state::blocked_marker_path(root, role, instance)}) {
        const std::optional<double> written = handoff::file_mtime(marker);
        if (!written || handoff::file_mtime(marker + std::string(handoff::HANDOFF_STATE_SUFFIX))) continue;
        newest = newest ? std::max(*newest, *written) : *written;
    }
    return newest;
}

namespace {

// Why the retry did not deliver. A prompt that already left the destination's input is never typed
// again, so the retry could only look for its turn: the pane is what to look at then, not the
// workspace.
std::string undelivered_message(const Watch& watch, const std::string& role) {
    for (const std::string& marker : {state::blocked_marker_path(watch.root, role, watch.instance),
                                      state::done_marker_path(watch.root, role, watch.instance)}) {
        const std::optional<handoff::PromptLeft> left = handoff::_prompt_left(marker, watch.clock);
        if (!left) continue;
        const std::optional<std::string> unreadable =
            state::panestate::unreadable(watch.root, watch.instance, left->destination_role);
        return in_quotes(role) + " in " + watch.root + " wrote its completion marker, and its prompt left the input of " +
               in_quotes(left->destination_role) + ", but no turn was seen starting there" +
               (unreadable ? " (its turn record cannot be read: " + *unreadable + ")" : "") +
               ". It is not typed again: look at that pane, and re-send the prompt by hand if it is idle.";
    }
    return in_quotes(role) + " in " + watch.root +
           " wrote its completion marker, but the handoff never went out and retrying it failed. Nothing is running "
           "this item - the run is stalled. Rebuild the workspace to restore its panes.";
}

// Whether the role has a ".done" or ".blocked" that is not handed off.
bool has_fresh_marker(const Watch& watch, const std::string& role) {
    for (const std::string& marker : {state::done_marker_path(watch.root, role, watch.instance),
                                      state::blocked_marker_path(watch.root, role, watch.instance)}) {
        if (handoff::file_mtime(marker) && !handoff::_marker_present_and_handed(marker)) return true;
    }
    return false;
}

}  // namespace

void _handle_undelivered_handoff(const Watch& watch, const std::string& role, const Escalation& escalation) {
    const std::string retried = _marker_path(watch.root, role, watch.instance, HANDOFF_RETRIED_SUFFIX);
    // One retry per write of the marker: a retry file at least as new as the marker covers it,
    // and a marker the role writes again afterwards is a new hand-off that may get stuck anew.
    const std::optional<double> retried_at = handoff::file_mtime(retried);
    const std::optional<double> written = _undelivered_marker_time(watch.root, role, watch.instance);
    if (retried_at && (!written || *written <= *retried_at)) return;
    state::make_state_dirs(state::session_marker_dir(watch.root, watch.instance));
    logger().warning(in_quotes(role) + " in workspace " + in_quotes(watch.root) + " (instance " +
                     in_quotes(watch.instance.value_or("None")) +
                     ") wrote a completion marker that was never handed off - retrying the handoff.");
    handoff::HandoffOutcome outcome = handoff::HandoffOutcome::undelivered;
    try {
        outcome = handoff::_hand_off(watch.handoff(), role);
    } catch (const std::exception& error) {
        logger().error_with_traceback("Retrying " + in_quotes(role) + "\u2019s handoff failed", error);
    }
    // Another process is handing it off right now: its record decides; the next pass looks again.
    if (outcome == handoff::HandoffOutcome::taken) return;
    handoff::_touch_state(retried);
    if (outcome == handoff::HandoffOutcome::delivered) return;
    // A Stop hook that held the hand-off lock while this retry waited on it delivered the marker
    // meanwhile: nothing is stalled, and nothing is said.
    if (outcome == handoff::HandoffOutcome::nothing && !has_fresh_marker(watch, role)) return;
    const std::string message = undelivered_message(watch, role);
    escalate(watch, escalation, "[supervision] " + message, "zembrel: " + role + " handoff stalled", message);
}

}  // namespace zembrel::watchdog
