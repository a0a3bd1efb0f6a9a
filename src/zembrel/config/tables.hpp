// The built-in tables of the configuration layer: the roles and their default tiers, how each
// agent program is started and which flags select each tier on it, the tools each role may use,
// the templates' role lists, and the names that seeding, reset and `config set` work from.
//
// Claude's tier flags come from the presets of the model manifest (tiers::models::load(), which caches
// the manifest and reloads it when the user's override changes); every other table is fixed.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/tiers/models.hpp"

namespace zembrel::config {

// The template used when none is named.
inline constexpr std::string_view DEFAULT_TEMPLATE = "default";

// The built-in tier names every agent knows, lowest first (the manifest's preset names).
inline constexpr const std::array<std::string_view, 4>& TIER_NAMES = tiers::models::PRESET_NAMES;

struct RoleTier {
    std::string_view role;
    std::string_view tier;
};
// Each role's built-in tier, in the line order of a seeded [roles] table.
inline constexpr std::array<RoleTier, 8> ROLE_TIERS{{
    {"chief", "standard"},
    {"analyst", "max"},
    {"conductor", "deep"},
    {"principal", "standard"},
    {"planner", "standard"},
    {"implementer", "standard"},
    {"reviewer", "standard"},
    {"researcher", "light"},
}};
std::optional<std::string_view> role_tier(std::string_view role);

struct AgentDefaults {
    std::string_view agent;
    std::string_view command;  // the program that starts the agent
    std::string_view common;   // flags every role gets on it
};
inline constexpr std::array<AgentDefaults, 3> AGENT_DEFAULTS{{
    {"claude", "claude", "--permission-mode auto"},
    {"codex", "codex", "--sandbox workspace-write -a never"},
    {"cursor", "cursor-agent", "--force"},
}};
const AgentDefaults* agent_defaults(std::string_view agent);

// The tier order of an agent's row of tier flags (and of a seeded [agents.<a>.tiers] table).
inline constexpr std::array<std::string_view, 4> TIER_ROW_ORDER{"max", "deep", "standard", "light"};

// One agent's built-in tier flags (TIERS), in TIER_ROW_ORDER; none for an agent without a row.
// Claude's row holds the flags of the manifest's presets; loading the manifest may throw.
using TierRow = std::vector<std::pair<std::string, std::string>>;
std::optional<TierRow> tiers_row(std::string_view agent);
// The built-in flags of one tier on one agent; none when the row or the tier is missing.
std::optional<std::string> builtin_tier_flags(std::string_view agent, std::string_view tier);

// The command line of `tier` on `agent` from the built-in tables alone: the agent's command,
// the tier's flags and the common flags, the empty ones left out, joined by single blanks.
// Throws MissingKey for an agent or tier missing from the tables.
std::string _assemble(std::string_view agent, std::string_view tier);

// ROLE_COMMANDS: each role of ROLE_TIERS with its built-in command line on claude, in order.
std::vector<std::pair<std::string, std::string>> role_commands();
std::optional<std::string> role_command(std::string_view role);

// Roles whose agents must not edit the project.
inline constexpr std::array<std::string_view, 5> READ_ONLY_ROLES{"researcher", "reviewer", "principal", "planner", "chief"};

inline constexpr std::array<std::string_view, 5> PIPELINE_ROLES{"principal", "implementer", "reviewer", "planner",
                                                               "researcher"};
// The panes of the built-in templates, of the seeded default template and of a reset, in order.
inline constexpr std::array<std::string_view, 8> DEFAULT_ROLES{
    "chief", "conductor", "analyst", "principal", "implementer", "reviewer", "planner", "researcher"};

inline constexpr std::array<std::string_view, 6> DEFAULT_ROLE_TOOLS{"Bash", "Read", "Edit", "Write", "Grep", "Glob"};
// ROLE_TOOLS: a canonical role's tools (WebFetch and WebSearch added for researcher and analyst);
// none for any other name.
std::optional<std::vector<std::string>> role_tools(std::string_view role);
// The role's tools, else DEFAULT_ROLE_TOOLS.
std::vector<std::string> tools_for(std::string_view role);

// The seeded "blend" template's panes, and the two of them pinned to the second agent.
inline constexpr std::array<std::string_view, 5> BLEND_ROLES{"researcher", "planner", "principal", "implementer",
                                                            "reviewer"};
inline constexpr std::array<std::string_view, 2> BLEND_PINNED_ROLES{"researcher", "reviewer"};

struct StaleTier {
    std::string_view agent;
    std::string_view tier;
    std::string_view flags;
};
// Flags that earlier versions seeded and that now count as absent.
inline constexpr std::array<StaleTier, 1> STALE_SEEDED_TIERS{{{"claude", "max", "--model claude-opus-5 --effort high"}}};

// Template names whose `commands` literal a reset takes as a role's old command, in order.
inline constexpr std::array<std::string_view, 4> RESET_SURVIVING_NAMES{"default", "supervised", "native", "agentic"};

// Retired role commands and their replacements: "zembrel-<role>" and "zembrel:<role>" for each
// role of ROLE_COMMANDS, in that order, both mapping to the role's command.
std::vector<std::pair<std::string, std::string>> legacy_role_commands();

struct KeyRoute {
    std::string_view segment;
    std::string_view file;  // "config" (config.toml) or "templates" (templates.toml)
};
// Which file a dotted configuration key is written to, by its first segment (sorted).
inline constexpr std::array<KeyRoute, 6> KEY_ROUTES{{
    {"agent", "config"},
    {"agents", "templates"},
    {"launch", "config"},
    {"roles", "templates"},
    {"templates", "templates"},
    {"terminal", "config"},
}};

// The tables of the two configuration files, as dotted paths ("*" stands for any one name). A
// key naming one of them is refused by `config set`: a text there would hide the whole table.
inline constexpr std::array<std::string_view, 14> CONFIG_TABLES{
    // config.toml
    "agent", "launch", "terminal", "terminal.tmux",
    // templates.toml
    "roles", "agents", "agents.*", "agents.*.tiers", "agents.*.roles", "templates", "templates.*",
    "templates.*.commands", "templates.*.tools", "templates.*.agents"};

}  // namespace zembrel::config
