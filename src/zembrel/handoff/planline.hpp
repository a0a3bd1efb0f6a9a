// The plan line: where a dispatched piece of work is going, which roles are expected to follow
// along the pipeline, the model and effort each runs at, and in saver mode how the spend budget
// stands. Shown in hand-off notifications; the MCP server and the status board build it too.
//
//   [plan] docs/design/x.md -> principal
//          principal    opus-4/high
//          implementer  sonnet-4/medium
//          reviewer     sonnet-4/medium
//          roles after the first are projections - the chain is not fixed
//          spend $1.25 of $8.00 medium (binding), projected $6.40
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/paths.hpp"
#include "zembrel/tiers/tiers.hpp"

namespace zembrel::tiers::budget {
class UsageReadings;
}

namespace zembrel::handoff::planline {

struct PlanRequest {
    std::string root{};
    state::Instance instance{};
    std::string dispatch_role{};
    std::string agent{};
    std::string label{};
    // The session's usage files when the caller has them (read here otherwise).
    tiers::budget::UsageReadings* readings = nullptr;
};

// Lines joined by "\n", none at the end. Errors of the configuration layer pass through; an
// error of the budget projection only leaves the spend line out.
std::string compose(const PlanRequest& request);

// The roles met walking next_role from `dispatch_role` (itself first), each once, at most
// eight; a role outside the pipeline gives itself alone, "" gives nothing.
std::vector<std::string> _projected_chain(std::string_view dispatch_role);
// The tier's "--model" value without a leading "claude-", with "/<effort>" when "--effort" is
// given; the tier name itself without a model.
std::string _display_tier(const std::string& agent, const std::string& tier);
// The spend line, or none without a projection.
std::optional<std::string> _projection(const tiers::SessionRef& session, const std::string& agent,
                                       const std::string& dispatch_role,
                                       tiers::budget::UsageReadings* readings = nullptr);
// White space collapsed; longer than `max_len` characters: the first max_len - 1, trimmed, and "…".
std::string _label(std::string_view text, std::size_t max_len = 60);

}  // namespace zembrel::handoff::planline
