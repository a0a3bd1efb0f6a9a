/*
 * Turns a planned dispatch into the text shown in notifications. The pipeline is walked first to
 * get the expected roles, then each role becomes one indented row showing its tier as a model and
 * effort, and a spend row is added when the budget layer gives a projection. One configuration
 * document is loaded per call and shared by the rows, while the budget projection works through
 * its own tier resolver. Nothing is kept between calls.
 */
#include "zembrel/handoff/planline.hpp"

#include <algorithm>
#include <set>

#include "zembrel/config/tiers.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/tiers/budget_check.hpp"

namespace zembrel::handoff::planline {

namespace {

// A second bound on the walk in _projected_chain, beside its set of visited roles: a chain is
// never longer than the pipeline has stages.
constexpr std::size_t MAX_CHAIN_LEN = state::PIPELINE.size();
constexpr std::string_view INDENT = "       ";

// Pads to 12 characters as pyfmt::length counts them, so "principal" (9) gets three spaces. A
// longer role is left whole and pushes its own row to the right.
std::string padded(const std::string& role) {
    std::string text = role;
    const std::size_t width = pyfmt::length(role);
    if (width < 12) text.append(12 - width, ' ');
    return text;
}

// When a flag is repeated the last value wins. The loop stops one token early, so a flag at the
// very end with no value is ignored instead of read past the list. An effort without a model is
// dropped, because the tier name is then shown.
std::string display_from_flags(const std::string& flags, const std::string& tier) {
    const std::vector<std::string> tokens = pyfmt::split(flags);
    std::optional<std::string> model;
    std::optional<std::string> effort;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] == "--model") model = tokens[i + 1];
        if (tokens[i] == "--effort") effort = tokens[i + 1];
    }
    if (!model) return tier;
    // 7 is the length of "claude-": "--model claude-opus-4 --effort high" shows as "opus-4/high".
    std::string shown = model->rfind("claude-", 0) == 0 ? model->substr(7) : *model;
    return effort ? shown + "/" + *effort : shown;
}

}  // namespace

std::vector<std::string> _projected_chain(std::string_view dispatch_role) {
    std::vector<std::string> chain;
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> current = dispatch_role.empty() ? std::nullopt : std::optional<std::string>(dispatch_role);
    // The visited check ends the walk if next_role leads back to an earlier role; without it a
    // loop would fill the chain with repeats up to the cap.
    while (current && !current->empty() && !seen.contains(*current) && chain.size() < MAX_CHAIN_LEN) {
        seen.insert(*current);
        chain.push_back(*current);
        const state::Stage* stage = state::find_stage(*current);
        if (stage == nullptr || !stage->next_role) break;
        current = std::string(*stage->next_role);
    }
    return chain;
}

std::string _display_tier(const std::string& agent, const std::string& tier) {
    return display_from_flags(config::tier_flags(agent, tier), tier);
}

std::optional<std::string> _projection(const tiers::SessionRef& session, const std::string& agent,
                                       const std::string& dispatch_role, tiers::budget::UsageReadings* readings) {
    std::optional<tiers::budget::Projection> projection;
    // Caught here and not in compose, so a failing projection looks the same as an absent one and
    // the rows already built survive.
    try {
        projection = tiers::budget::project(session, agent, dispatch_role, config::tier_resolver(), readings);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!projection) return std::nullopt;
    return std::string(INDENT) + "spend $" + pyfmt::fixed(projection->spent, 2) + " of $" +
           pyfmt::fixed(projection->budget, 2) + " " + projection->size + " (" +
           (projection->enforced() ? "binding" : "advisory") + "), projected $" + pyfmt::fixed(projection->projected, 2);
}

// Length is counted in code points, not bytes, so a cut never lands inside a multi-byte character.
// With max_len 5, "abc defg" is cut to "abc ", trimmed, and becomes "abc…".
std::string _label(std::string_view text, std::size_t max_len) {
    const std::string collapsed = pyfmt::collapse_whitespace(text);
    const std::u32string points = pyfmt::decode_utf8(collapsed);
    if (points.size() <= max_len) return collapsed;
    // The size is unsigned: without the test for 0, max_len - 1 would wrap to a huge count and
    // keep the whole text.
    const std::u32string cut = points.substr(0, max_len == 0 ? 0 : max_len - 1);
    return pyfmt::rstrip(pyfmt::encode_utf8(cut)) + "\u2026";
}

std::string compose(const PlanRequest& request) {
    const tiers::SessionRef session{.root = request.root, .instance = request.instance};
    const toml::table doc = config::_load_templates_dict();
    const std::vector<std::string> chain = _projected_chain(request.dispatch_role);
    std::vector<std::string> lines{"[plan] " + _label(request.label) + " -> " + request.dispatch_role};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // Only the first role is resolved with the session, so only its row can follow session
        // state; the later rows are resolved from configuration without it.
        const std::string tier = i == 0 ? config::_resolve_tier(chain[i], request.agent, doc, {.session = &session})
                                        : config::_resolve_configured_tier(chain[i], request.agent, doc);
        // The document read above serves every role, so the file is parsed once per plan line.
        const std::string shown = display_from_flags(config::_tier_flags(request.agent, doc, tier), tier);
        lines.push_back(std::string(INDENT) + padded(chain[i]) + " " + shown);
    }
    if (chain.size() > 1) lines.push_back(std::string(INDENT) + "roles after the first are projections - the chain is not fixed");
    // Asked for the dispatched role alone, not for each role in the chain.
    if (std::optional<std::string> spend = _projection(session, request.agent, request.dispatch_role, request.readings)) {
        lines.push_back(std::move(*spend));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

}  // namespace zembrel::handoff::planline
