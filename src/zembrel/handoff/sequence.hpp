// The hand-off of one finished role's work to the next role. The Stop hook runs it after every
// turn of the role; the watchdog runs it again for a hand-off left undelivered.
//
// Phase one (choose): the role's fresh ".blocked" (wins) or ".done" marker, its destination from
// the pipeline or an allowed `route:`, the submit flag, a new run and new topic for dispatching
// roles, and the ".done" directives (expect, tier, model, effort, why, size, budget) with the tier
// decision and the saver-mode budget check, which may send the work to the chief instead.
// Phase two (deliver): the prompt, the destination pane (opened when missing), the plan-line
// notification, retune or relaunch, delivery with its turn-start check, and the record: the
// marker's ".handed-off", the destination's ".from" file and the "tier" and "handoff" events.
#pragma once

#include <optional>
#include <string>

#include "zembrel/backends/snapshot.hpp"
#include "zembrel/handoff/context.hpp"
#include "zembrel/tiers/budget_check.hpp"

namespace zembrel::handoff {

// What became of one attempt to hand off a role's work.
enum class HandoffOutcome {
    nothing,      // no fresh marker, a role outside the pipeline, or a marker with no destination
    delivered,    // the prompt reached the destination pane and the hand-off was recorded
    undelivered,  // no pane, no agent running there, or a prompt the pane never took (journalled
                  // "handoff_undelivered"; the marker stays fresh for the watchdog's retry)
    taken,        // another process is handing off this role's work right now
};

// How long a hand-off waits for another process's hand-off of the same role's markers to end.
inline constexpr double HANDOFF_LOCK_WAIT_SECONDS = 20.0;
// How many markers one run hands off at most: the one it found, and those written again while it
// delivered.
inline constexpr int HANDOFFS_PER_RUN = 3;

// The role's hand-off under its hand-off lock. A second process for the same role waits for the
// first (at most HANDOFF_LOCK_WAIT_SECONDS, then it finds the work taken) and then hands off
// whatever is fresh: the first marks only the marker text it delivered. The holder itself hands
// off a marker written again while it delivered, before it lets go. Errors of the backend,
// configuration and state calls pass through.
HandoffOutcome _hand_off(const Context& ctx, const std::string& role);

// _hand_off(ctx, role) == HandoffOutcome::delivered.
bool _send_handoff(const Context& ctx, const std::string& role);

// The working values phase one hands to phase two.
struct HandoffPlan {
    std::string role{};
    bool blocked = false;
    std::string destination_role{};
    std::optional<std::string> destination_agent{};
    bool submit = false;
    std::optional<std::string> template_name{};
    std::string marker_path{};
    long long marker_written_ns = 0;  // the time of the marker text this hand-off delivers
    std::string done_path{};
    std::string artifact{};  // of the ".blocked" or the ".done" marker
    std::optional<std::string> new_topic_warning{};
    std::optional<std::string> expect{};
    std::optional<std::string> requested_selection{};
    std::optional<std::string> tier_note{};
    std::optional<std::string> why_note{};
    std::optional<std::string> budget_note{};
    std::optional<std::string> size_note{};
    std::optional<tiers::budget::Verdict> budget_reroute{};
    std::string intended_role{};
    std::optional<std::string> retune_tier{};
    // The workspace as the hand-off found it, and whether a new topic changed its run since.
    backends::WorkspaceSnapshot workspace{};
    bool workspace_changed = false;
};

// The prompt typed into the destination pane (before control characters are taken out).
std::string _prompt_text(const HandoffPlan& plan, const std::string& prefix, const std::string& memory_clause);

// The "handoff" event's detail: "blocked:<artifact>", or "done:<artifact>" with its notes.
std::string _handoff_detail(const HandoffPlan& plan);

// Phase two; see _send_handoff. A prompt an earlier run typed before it died (its intent left,
// the destination's turn started since) is recorded without typing it again; an intent without
// such a turn start has the destination's input cleared before the prompt is typed anew. The
// journal's "tier" and "handoff" events are written (in one write) before the marker is marked:
// a run killed between the two leaves a record that the next run finds and only marks.
bool _deliver_handoff(const Context& ctx, const HandoffPlan& plan);

// Whether the journal holds a "handoff" event from `role` to `destination_role` written after
// `since`: the record of a hand-off whose run died before it marked the marker.
bool _handoff_recorded_since(const Context& ctx, const std::string& role, const std::string& destination_role,
                             double since);

// The four-line notice on standard error when the hand-off went nowhere.
void _print_undelivered_block(const std::string& role, const std::string& destination_role);

}  // namespace zembrel::handoff
