// The text the tool seeds templates.toml with (the commented tier preamble and [roles] table,
// the default and blend templates, one command and tier table per agent), the seeding steps that
// add a missing block without touching what the file holds, and the rewrite of retired role
// commands.
//
// Seed text is TOML written line by line: each table's "=" signs aligned, values as TOML basic
// strings (built-in values need no escaping; values from the user's model manifest may), every
// block ending with exactly one line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/config/config.hpp"

namespace zembrel::config {

// The 25 comment lines that open a seeded templates.toml, each ending with a line feed.
extern const std::string_view PREAMBLE_HEADER;

// One line per pair: the key padded to the longest key's length, " = ", the quoted value.
// Throws InvalidValue for an empty list.
std::vector<std::string> _aligned_table(const std::vector<std::pair<std::string, std::string>>& pairs);

// "[templates.<name>]", the aligned layout (and entry_role when non-empty) lines, and the roles
// array padded to the same width.
std::string _template_toml(std::string_view name, std::string_view layout, const std::vector<std::string>& roles,
                           std::string_view entry_role = "");

// The "blend" template with researcher and reviewer pinned to `secondary`.
std::string _blend_template_toml(std::string_view secondary);

// "[roles]" and each role's built-in tier.
std::string _roles_toml();

// [agents.<name>] with its command (and common flags) and [agents.<name>.tiers] with its flags.
// Throws MissingKey for an agent without built-in tables.
std::string _agent_toml(std::string_view name);

// PREAMBLE_HEADER, an empty line, and the [roles] block.
std::string preamble_toml();
// The default template block.
std::string default_template_toml();

// Replaces every quoted retired role command ("zembrel-<role>" or "zembrel:<role>", in double or
// single quotes) by the role's built-in command in double quotes. When the text changed, writes
// it back after a backup and returns true; false (nothing written) otherwise or without a file.
bool migrate_role_commands(const std::optional<std::string>& path = std::nullopt);

// Each adds its block when templates.toml lacks it (judged on the parsed file; a file that is not
// TOML is left alone) and returns true when it wrote. A missing file is created with the block.
// The default template and the preamble go in front, the blend and agent blocks at the end.
bool ensure_default_template_seeded(const std::optional<std::string>& path = std::nullopt);
// Only with two or more usable agents and a primary agent that load_agent can name (from
// `installed` when nothing configures one); the blend pins go to the first other usable agent.
bool ensure_blend_template_seeded(const std::vector<std::string>& installed,
                                  const std::optional<std::string>& path = std::nullopt,
                                  const std::optional<std::string>& config_file = std::nullopt);
bool ensure_preamble_seeded(const std::optional<std::string>& path = std::nullopt);
bool ensure_agent_seeded(std::string_view name, const std::optional<std::string>& path = std::nullopt);

}  // namespace zembrel::config
