/*
 * Reads run ids and artifact names out of hand-off journal lines, and turns the youngest run in
 * flight into a plan line. The first two are pure reads over entries the caller owns. The plan
 * line goes through a PlanComposer, whose default implementation asks the configuration for the
 * agent and then passes everything to the hand-off composer. A std::exception on that path costs
 * the plan line and nothing else.
 */
#include "zembrel/status/runs.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "zembrel/agents/registry.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/handoff/planline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::status {

namespace {

constexpr std::string_view kNoItem = "(no item recorded)";

class RealPlanComposer final : public PlanComposer {
public:
    std::string agent() override {
        // Only a configuration error (no agent, several, an unknown name, broken TOML) falls back
        // to "claude"; any other failure drops the plan line with the rest of the guard.
        try {
            return config::load_agent({.detected = agents::detect_usable_agents()});
        } catch (const InvalidValue&) {
            return "claude";
        }
    }
    std::string compose(std::string_view root, const state::Instance& instance, const std::string& role,
                        const std::string& agent, const std::string& label,
                        tiers::budget::UsageReadings* readings) override {
        return handoff::planline::compose({.root = std::string(root),
                                           .instance = instance,
                                           .dispatch_role = role,
                                           .agent = agent,
                                           .label = label,
                                           .readings = readings});
    }
};

}  // namespace

PlanComposer& default_plan_composer() {
    // Built at the first call and alive until the program ends, so the reference can serve as a
    // default argument without an owner.
    static RealPlanComposer composer;
    return composer;
}

std::vector<std::string> _run_ids(const std::vector<Entry>& entries) {
    std::vector<std::string> ids;
    // The views point into the run ids inside `entries`, not into `ids`, whose short strings would
    // move when the vector grows.
    std::unordered_set<std::string_view> seen;
    for (const Entry& entry : entries) {
        if (entry.event != "handoff" || !entry.run_id || entry.run_id->empty()) continue;
        if (seen.insert(*entry.run_id).second) ids.push_back(*entry.run_id);
    }
    return ids;
}

std::vector<std::string> _artifacts(const std::vector<const Entry*>& handoffs) {
    std::vector<std::string> artifacts;
    for (const Entry* entry : handoffs) _add_artifact(artifacts, *entry);
    return artifacts;
}

void _add_artifact(std::vector<std::string>& artifacts, const Entry& handoff) {
    const std::string_view detail = handoff.detail ? std::string_view(*handoff.detail) : std::string_view();
    const std::size_t colon = detail.find(':');
    // A detail without a colon names no artifact. "done:docs/a.md 3 files" gives "docs/a.md";
    // "done: a.md" gives an empty piece, because the cut falls on the blank right after the colon.
    if (colon == std::string_view::npos) return;
    std::string_view piece = detail.substr(colon + 1);
    piece = piece.substr(0, piece.find(' '));
    // Nearly every artifact is a path with printable ASCII at both ends, which strip leaves as it
    // is: such a one is looked up in place, and copied only when it is new.
    const auto printable = [](char c) { return c > ' ' && c < '\x7f'; };
    if (!piece.empty() && printable(piece.front()) && printable(piece.back())) {
        if (std::ranges::find(artifacts, piece) == artifacts.end()) artifacts.emplace_back(piece);
        return;
    }
    // An end that is a control character or a byte outside ASCII may be white space, so the text
    // is stripped before the lookup; otherwise "a.md" followed by a tab would be listed beside
    // "a.md".
    std::string artifact = pyfmt::strip(piece);
    if (artifact.empty() || std::ranges::find(artifacts, artifact) != artifacts.end()) return;
    artifacts.push_back(std::move(artifact));
}

std::optional<std::string> _compose_plan_line(std::string_view root, const state::Instance& instance,
                                              const std::deque<Run>& working, PlanComposer& composer,
                                              tiers::budget::UsageReadings* readings) {
    if (working.empty()) return std::nullopt;
    const Run* youngest = &working.front();
    for (const Run& run : working) {
        // With ages 40, none and 0 the second run wins: none counts as 0, and the strict
        // comparison keeps it against the third.
        if (run.age_seconds.value_or(0.0) < youngest->age_seconds.value_or(0.0)) youngest = &run;
    }
    // The agent choice sits inside the guard too, since it can throw errors other than
    // InvalidValue.
    try {
        const std::string agent = composer.agent();
        const std::string label = youngest->item && !youngest->item->empty() ? *youngest->item : std::string(kNoItem);
        return composer.compose(root, instance, youngest->holder.value_or(""), agent, label, readings);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zembrel::status
