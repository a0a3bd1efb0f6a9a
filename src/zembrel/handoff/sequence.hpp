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

#include "zembrel/handoff/context.hpp"
#include "zembrel/tiers/budget_check.hpp"

namespace zembrel::handoff {

// True when the prompt reached the destination pane and the hand-off was recorded. False for a
// role outside the pipeline, no fresh marker, no destination, no pane, or a prompt the pane never
// took (journalled "handoff_undelivered"; the marker stays fresh for the watchdog's retry).
// Errors of the backend, configuration and state calls pass through.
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
};

// The prompt typed into the destination pane (before control characters are taken out).
std::string _prompt_text(const HandoffPlan& plan, const std::string& prefix, const std::string& memory_clause);

// The "handoff" event's detail: "blocked:<artifact>", or "done:<artifact>" with its notes.
std::string _handoff_detail(const HandoffPlan& plan);

// Phase two; see _send_handoff.
bool _deliver_handoff(const Context& ctx, const HandoffPlan& plan);

// The four-line notice on standard error when the hand-off went nowhere.
void _print_undelivered_block(const std::string& role, const std::string& destination_role);

}  // namespace zembrel::handoff
