// The pieces of template loading that work on parsed templates.toml tables, published for
// config/templates.cpp, config/user_templates.cpp and their tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "zembrel/config/records.hpp"
#include "zembrel/tiers/tiers.hpp"

namespace zembrel::config {

// The tools of one pane of a user template: the template's `tools` entry for the role when it is
// a non-empty array of texts, else (with a warning when the entry is malformed) the role's
// built-in tools.
std::vector<std::string> _resolve_tools(std::string_view role, const toml::table& table);

// The agent of one pane: the role's pin in the template's [agents], else the template's `agent`,
// else the run's agent (empty values fall through).
std::string _pane_agent(std::string_view role, const toml::table& table, std::string_view process_agent,
                        std::string_view template_name);

// One template table of templates.toml, composed for `process_agent`, its claude panes started by
// `claude_binary` when one is given (none: ZEMBREL_CLAUDE_BINARY).
Template _parse_template(std::string_view name, const toml::table& table, const toml::table& doc,
                         std::string_view process_agent, const tiers::SessionRef* session = nullptr,
                         const std::optional<std::string>& claude_binary = std::nullopt);

}  // namespace zembrel::config
