// In saver mode a role's model and effort can change between hand-offs (session tier overrides
// change the role's command line in the session's view of the template). When the destination
// pane's recorded tune no longer matches that command line, the hand-off restarts the agent on the
// new model, but only in a pane that holds no conversation worth keeping and is not mid-turn.
#pragma once

#include <optional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/handoff/context.hpp"

namespace zembrel::handoff {

struct RelaunchTarget {
    std::optional<std::string> template_name;
    std::string destination_role{};
    backends::PanePtr destination{};
    backends::AgentName agent{};
};

// Restarts the destination's agent when saver mode is on, the agent can be relaunched (an exit
// text and turn-lifecycle hooks), the template has the role, a tune is recorded and differs from
// the command line's. Journals every decision past that point as a "relaunch" event.
void _relaunch_for_tier(const Context& ctx, const RelaunchTarget& target);

// The role has never been handed work in this session's journal, or its pane was cleared since.
bool _pane_is_pristine(std::string_view root, const state::Instance& instance, std::string_view role);

// The tier the role runs at in the session for the agent (the default agent when none or empty);
// "unknown", with a warning, when that cannot be resolved.
std::string _resolved_tier_label(std::string_view root, const state::Instance& instance, const std::string& role,
                                 const backends::AgentName& agent);

}  // namespace zembrel::handoff
