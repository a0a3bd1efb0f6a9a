// The saver-mode budget of a session with a spend size: what it will have spent once the work
// handed to a role has run through the rest of the pipeline (the projection), whether a hand-off
// stays within the budget or crosses it (the verdict), and the highest ladder position the money
// left still pays for at every remaining hop (the ceiling of a tier request).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "zembrel/tiers/budget.hpp"
#include "zembrel/tiers/budget_estimate.hpp"
#include "zembrel/tiers/models.hpp"

namespace zembrel::tiers::budget {

struct Projection {
    std::string size;    // the session's spend size
    double budget = 0.0;  // the estimate's amount for that size
    std::string source;  // "history" or "default"
    double spent = 0.0;  // the session ledger's total
    double projected = 0.0;  // spent plus every hop ahead, rounded to 6 places
    int hops_left = 0;       // roles in the chain from the destination, the destination included

    // A budget from history binds; one from the manifest's defaults is advisory.
    bool enforced() const { return source == "history"; }
    bool crossed() const { return projected > budget; }
    bool operator==(const Projection&) const = default;
};

// "none", "ok", "advisory", "hold" (crossed, enforced, first report, think mode) or "escalate".
struct Verdict {
    std::string kind;
    std::optional<Projection> projection;

    // One line for the journal: the kind alone, or
    // "<kind> size=<size> budget=$<b>(<source>) spent=$<s> projected=$<p>" with two decimals.
    std::string detail() const;
    bool operator==(const Verdict&) const = default;
};

// How a role's rung is resolved in a session: the tier the role runs at (session overrides
// included) and the rung that tier's flags select for the agent. The configuration layer supplies
// both; errors they raise make the role count without a cost.
struct TierResolver {
    std::function<std::string(const std::string& role, const std::string& agent, const SessionRef& session)>
        resolved_tier;
    std::function<std::optional<tiers::models::Rung>(const std::string& agent, const std::string& tier)> tier_rung;
};

// The rung `role` runs at in the session, or none (also when resolving fails: logged at debug).
std::optional<tiers::models::Rung> _rung_of(const std::string& role, const std::string& agent, const SessionRef& session,
                                     const TierResolver& resolver);

// The session's usage files as the budget reads them, each read at its first use and then kept:
// a caller that needs them for several figures (the status board's spend and plan lines) reads
// each once.
class UsageReadings {
public:
    explicit UsageReadings(SessionRef session) : session_(std::move(session)) {}
    // The project's usage history.
    const SpendHistory& history();
    // The session's ledger totals.
    const tiers::usage::LedgerTotals& ledger();

private:
    SessionRef session_;
    std::optional<SpendHistory> history_{};
    std::optional<tiers::usage::LedgerTotals> ledger_{};
};

// None unless the agent is "claude" and the session has a spend size. The usage files come from
// `readings` when given (for the same session), else are read here.
std::optional<Projection> project(const SessionRef& session, const std::string& agent,
                                  const std::string& destination_role, const TierResolver& resolver,
                                  UsageReadings* readings = nullptr);

// The verdict of a hand-off to `destination_role`. An enforced crossing is reported once per size:
// only the process that creates the crossing marker gets "hold" or "escalate".
Verdict check(const SessionRef& session, const std::string& agent, const std::string& destination_role,
              bool think, const TierResolver& resolver);

// The highest affordable ladder position for `role` (never below its floor preset's position);
// none without an enforced projection.
std::optional<int> ceiling_position(const SessionRef& session, const std::string& role, const std::string& agent,
                                    const TierResolver& resolver);

}  // namespace zembrel::tiers::budget
