/*
 * Answers questions about the built-in roles, tiers and agents, and composes command lines from
 * them. A role leads to a tier, the tier to an agent's flags, and _assemble joins these with the
 * agent's command and common flags. The flags for claude are loaded from the model manifest, those
 * for codex and cursor are fixed here. The lookups report an unknown name with none or null,
 * whereas _assemble throws MissingKey.
 */
#include "zembrel/config/tables.hpp"

#include <algorithm>

#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {

namespace {

// Flags are matched to tiers by position alone, so a change to TIER_ROW_ORDER means reordering
// every row below.
struct FixedRow {
    std::string_view agent;
    std::array<std::string_view, 4> flags;  // in TIER_ROW_ORDER
};

// The agents whose tier flags do not come from the model manifest.
constexpr std::array<FixedRow, 2> FIXED_TIERS{{
    {"codex",
     {"--model gpt-5.6-terra -c model_reasoning_effort=high", "--model gpt-5.6-terra -c model_reasoning_effort=high",
      "--model gpt-5.6-terra -c model_reasoning_effort=medium", "--model gpt-5.5 -c model_reasoning_effort=low"}},
    {"cursor",
     {"--model claude-opus-5-thinking-high", "--model claude-opus-5-thinking-high",
      "--model claude-sonnet-5-thinking-medium", "--model composer-2.5"}},
}};

}  // namespace

std::optional<std::string_view> role_tier(std::string_view role) {
    for (const RoleTier& entry : ROLE_TIERS) {
        if (entry.role == role) return entry.tier;
    }
    return std::nullopt;
}

// The pointer refers to the entry in AGENT_DEFAULTS itself; null stands for an agent without
// built-in defaults.
const AgentDefaults* agent_defaults(std::string_view agent) {
    for (const AgentDefaults& entry : AGENT_DEFAULTS) {
        if (entry.agent == agent) return &entry;
    }
    return nullptr;
}

std::optional<TierRow> tiers_row(std::string_view agent) {
    TierRow row;
    if (agent == "claude") {
        // Held for the whole loop, since preset_rung is given only the raw pointer.
        const tiers::models::ManifestPtr manifest = tiers::models::load();
        for (const std::string_view tier : TIER_ROW_ORDER) {
            const std::optional<tiers::models::Rung> rung = tiers::models::preset_rung(tier, manifest.get());
            // One missing tier fails the whole row, so callers never see a partial one, even if
            // they wanted a different tier.
            if (!rung) throw MissingKey(std::string(tier));
            row.emplace_back(tier, tiers::models::flags_for(*rung));
        }
        return row;
    }
    for (const FixedRow& fixed : FIXED_TIERS) {
        if (fixed.agent != agent) continue;
        for (std::size_t i = 0; i < TIER_ROW_ORDER.size(); ++i) row.emplace_back(TIER_ROW_ORDER[i], fixed.flags[i]);
        return row;
    }
    return std::nullopt;
}

// None covers both an unknown agent and an unknown tier. For claude it can also throw, because the
// full row is built first.
std::optional<std::string> builtin_tier_flags(std::string_view agent, std::string_view tier) {
    const std::optional<TierRow> row = tiers_row(agent);
    if (!row) return std::nullopt;
    for (const auto& [name, flags] : *row) {
        if (name == tier) return flags;
    }
    return std::nullopt;
}

std::string _assemble(std::string_view agent, std::string_view tier) {
    const AgentDefaults* defaults = agent_defaults(agent);
    if (defaults == nullptr) throw MissingKey(std::string(agent));
    // Must stay alive until the line is joined: `found` and the view of its flags point into it.
    const std::optional<TierRow> row = tiers_row(agent);
    if (!row) throw MissingKey(std::string(agent));
    const auto found = std::find_if(row->begin(), row->end(), [&](const auto& entry) { return entry.first == tier; });
    if (found == row->end()) throw MissingKey(std::string(tier));
    std::string line;
    for (const std::string_view part : {defaults->command, std::string_view(found->second), defaults->common}) {
        // Skipping empty parts avoids stray spaces: command "x", flags "--model composer-2.5" and
        // no common flags give "x --model composer-2.5".
        if (part.empty()) continue;
        if (!line.empty()) line += ' ';
        line += part;
    }
    return line;
}

// Composed for claude whatever agent is configured; migrate_role_commands writes these commands in
// place of the retired ones.
std::vector<std::pair<std::string, std::string>> role_commands() {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const RoleTier& entry : ROLE_TIERS) commands.emplace_back(entry.role, _assemble("claude", entry.tier));
    return commands;
}

std::optional<std::string> role_command(std::string_view role) {
    const std::optional<std::string_view> tier = role_tier(role);
    if (!tier) return std::nullopt;
    return _assemble("claude", *tier);
}

std::optional<std::vector<std::string>> role_tools(std::string_view role) {
    // None means that no list is imposed, which is not the same as an empty list. Since this test
    // comes first, the web tools below are added only for roles in DEFAULT_ROLES.
    if (std::find(DEFAULT_ROLES.begin(), DEFAULT_ROLES.end(), role) == DEFAULT_ROLES.end()) return std::nullopt;
    std::vector<std::string> tools(DEFAULT_ROLE_TOOLS.begin(), DEFAULT_ROLE_TOOLS.end());
    if (role == "researcher" || role == "analyst") {
        tools.emplace_back("WebFetch");
        tools.emplace_back("WebSearch");
    }
    return tools;
}

// Unlike role_tools it has a list for any role: one outside DEFAULT_ROLES gets the default tools.
std::vector<std::string> tools_for(std::string_view role) {
    if (std::optional<std::vector<std::string>> tools = role_tools(role)) return *tools;
    return {DEFAULT_ROLE_TOOLS.begin(), DEFAULT_ROLE_TOOLS.end()};
}

// Each role yields two entries with the same command: for `reviewer` these are "zembrel-reviewer"
// and "zembrel:reviewer". They carry no quotes; the caller adds both kinds.
std::vector<std::pair<std::string, std::string>> legacy_role_commands() {
    std::vector<std::pair<std::string, std::string>> legacy;
    for (const auto& [role, command] : role_commands()) {
        legacy.emplace_back("zembrel-" + role, command);
        legacy.emplace_back("zembrel:" + role, command);
    }
    return legacy;
}

}  // namespace zembrel::config
