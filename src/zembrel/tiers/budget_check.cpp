/*
 * Works out whether the remaining steps of a session fit its budget. The projection adds the
 * estimated cost of each role still ahead to what the ledger shows as spent, and carries the
 * budget and its source along. check turns it into a verdict, while ceiling_position splits the
 * unspent money over the remaining hops and looks for rungs that fit. Only a budget from history
 * can hold, escalate or set a ceiling. check also writes the session's crossing marker, so asking
 * twice can give two different answers.
 */
#include "zembrel/tiers/budget_check.hpp"

#include <algorithm>

#include "zembrel/tiers/budget_estimate.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/tiers/tiers.hpp"
#include "zembrel/tiers/usage.hpp"

namespace zembrel::tiers::budget {

namespace {

log::Logger check_logger() { return log::Logger("zembrel.budget"); }

// The projection from the usage files in `readings`, which the ceiling then reads again without
// rereading the files.
std::optional<Projection> projection_of(const SessionRef& session, const std::string& agent,
                                        const std::string& destination_role, const TierResolver& resolver,
                                        UsageReadings& readings) {
    if (agent != "claude") return std::nullopt;
    const std::optional<std::string> size = read_size(session);
    if (!size) return std::nullopt;
    const SpendHistory& history = readings.history();
    // The session's own rows are left out so that its spending cannot raise its own budget. The
    // history goes in by pointer, so the file is not read a second time.
    const Estimate budget = estimate(session.root, *size, {.exclude_instance = session.instance, .history = &history});
    const double spent = readings.ledger().spend();
    const std::vector<std::string> roles = chain(destination_role);
    double ahead = 0.0;
    for (const std::string& role : roles) {
        // A role without a rung adds no cost but still counts in hops_left.
        if (const std::optional<tiers::models::Rung> rung = _rung_of(role, agent, session, resolver)) {
            ahead += hop_cost(*rung, history);
        }
    }
    // Rounding removes floating-point noise before crossed() compares: 0.1 spent plus 0.2 ahead
    // sums to slightly more than 0.3, and would otherwise cross a budget of 0.3.
    return Projection{*size, budget.amount, budget.source, spent, pyfmt::round(spent + ahead, 6),
                      static_cast<int>(roles.size())};
}

}  // namespace

// The reference points into this object and must not outlive it. Later calls return the same
// snapshot, without rows written to the file since.
const SpendHistory& UsageReadings::history() {
    if (!history_) history_ = SpendHistory::read(session_.root);
    return *history_;
}

const tiers::usage::LedgerTotals& UsageReadings::ledger() {
    if (!ledger_) ledger_ = tiers::usage::read_ledger_totals(session_.root, session_.instance);
    return *ledger_;
}

std::string Verdict::detail() const {
    if (!projection) return kind;
    const Projection& p = *projection;
    return kind + " size=" + p.size + " budget=$" + pyfmt::fixed(p.budget, 2) + "(" + p.source + ") spent=$" +
           pyfmt::fixed(p.spent, 2) + " projected=$" + pyfmt::fixed(p.projected, 2);
}

std::optional<tiers::models::Rung> _rung_of(const std::string& role, const std::string& agent, const SessionRef& session,
                                     const TierResolver& resolver) {
    // Both callbacks run inside the try. An empty std::function throws std::bad_function_call,
    // which ends up here too.
    try {
        const std::string tier = resolver.resolved_tier(role, agent, session);
        return resolver.tier_rung(agent, tier);
    } catch (const std::exception& error) {
        check_logger().log_with_traceback(log::Level::debug,
                                    pyfmt::format("Could not resolve '%s' to a rung for the budget", {role}), error);
        return std::nullopt;
    }
}

std::optional<Projection> project(const SessionRef& session, const std::string& agent,
                                  const std::string& destination_role, const TierResolver& resolver,
                                  UsageReadings* readings) {
    if (readings) return projection_of(session, agent, destination_role, resolver, *readings);
    UsageReadings own(session);
    return projection_of(session, agent, destination_role, resolver, own);
}

Verdict check(const SessionRef& session, const std::string& agent, const std::string& destination_role,
              bool think, const TierResolver& resolver) {
    const std::optional<Projection> projection = project(session, agent, destination_role, resolver);
    if (!projection) return Verdict{"none", std::nullopt};
    // Landing exactly on the budget is not a crossing.
    if (!projection->crossed()) return Verdict{"ok", projection};
    // Tested before the marker is touched, so an advisory crossing does not use up the single
    // report.
    if (!projection->enforced()) return Verdict{"advisory", projection};
    // A crossing already reported, or one whose marker this call did not create, gives "ok"
    // although the attached projection still exceeds the budget.
    if (is_crossed(session) || !mark_crossed(session)) return Verdict{"ok", projection};
    return Verdict{think ? "hold" : "escalate", projection};
}

std::optional<int> ceiling_position(const SessionRef& session, const std::string& role, const std::string& agent,
                                    const TierResolver& resolver) {
    UsageReadings readings(session);
    const std::optional<Projection> projected = projection_of(session, agent, role, resolver, readings);
    if (!projected || !projected->enforced()) return std::nullopt;
    const Projection& p = *projected;
    // The money left, shared evenly: a budget of 6 with 1.5 spent and 3 hops left allows 1.5 per
    // hop. Overspending counts as nothing left, and the lower bound of 1 prevents a division by
    // zero.
    const double allowance = std::max(p.budget - p.spent, 0.0) / static_cast<double>(std::max(p.hops_left, 1));

    // One manifest serves the ladder, the costs and the floor, so the positions compared below
    // belong to the same ladder.
    const tiers::models::ManifestPtr manifest = tiers::models::load();
    int ceiling = 0;
    const std::vector<tiers::models::Rung>& rungs = tiers::models::ladder(*manifest);
    for (std::size_t position = 0; position < rungs.size(); ++position) {
        // The scan does not stop at the first rung that is too dear, because recorded means need
        // not rise with the ladder. With costs 0.5, 2.0 and 1.2 and an allowance of 1.5, the
        // ceiling is 2. If nothing fits, it stays 0.
        if (hop_cost(rungs[position], readings.history(), manifest.get()) <= allowance) ceiling = static_cast<int>(position);
    }
    // The floor wins over the money: a ceiling of 1 with a floor at position 3 gives 3.
    if (const std::optional<tiers::models::Rung> floor = tiers::models::preset_rung(tiers::role_floor(role), manifest.get())) {
        if (const std::optional<int> at = tiers::models::position(*floor, manifest.get())) return std::max(ceiling, *at);
    }
    return ceiling;
}

}  // namespace zembrel::tiers::budget
