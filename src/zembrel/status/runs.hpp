// The runs in flight of a session and the plan line of the run dispatched last, read from the
// journal's "handoff" lines. Nothing here writes.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/status/board.hpp"
#include "zembrel/tiers/budget_check.hpp"

namespace zembrel::status {

using state::journal::Entry;

// The ids of the runs that have at least one "handoff" line with a non-empty run id, each once,
// in the order of their first hand-off.
std::vector<std::string> _run_ids(const std::vector<Entry>& entries);

// The artifacts the hand-off lines name, each once, in order of first appearance: the detail's
// text after its first colon, cut before its first blank, stripped; empty ones skipped.
std::vector<std::string> _artifacts(const std::vector<const Entry*>& handoffs);
// The same for one more hand-off line: its artifact appended to `artifacts` unless already there.
void _add_artifact(std::vector<std::string>& artifacts, const Entry& handoff);

// What the plan line needs from outside, so tests can stand in for the agent choice and the
// composer. The default resolves the agent and calls the hand-off engine's composer.
struct PlanComposer {
    virtual ~PlanComposer() = default;
    // The coding agent of this run; "claude" when the configuration cannot decide.
    virtual std::string agent() = 0;
    // The plan text; may throw. `readings`: the session's usage files, shared with the caller.
    virtual std::string compose(std::string_view root, const state::Instance& instance, const std::string& role,
                                const std::string& agent, const std::string& label,
                                tiers::budget::UsageReadings* readings) = 0;
};
PlanComposer& default_plan_composer();

// The plan line of the run with the smallest age (none counting as 0; the first of equals), or none
// with no run or when anything fails.
std::optional<std::string> _compose_plan_line(std::string_view root, const state::Instance& instance,
                                              const std::deque<Run>& working,
                                              PlanComposer& composer = default_plan_composer(),
                                              tiers::budget::UsageReadings* readings = nullptr);

}  // namespace zembrel::status
