// `config set <key> <value>`: one dotted key written into config.toml or templates.toml (by the
// key's first segment), as a TOML string, with everything else in the file kept as it was.
#pragma once

#include <string>
#include <string_view>

namespace zembrel::config {

// Writes the key. Refused before any file is read: an unknown first segment ("Unknown config key
// 'x'. Settable namespaces: agent, agents, launch, roles, templates, terminal") and a value that
// fails _validate_config_value. Refused before any file is read: a key that names one of the
// configuration's tables, whether the file holds it or not ("Cannot set 'k' in '<path>': it names
// a whole table; set one of its keys instead"). Refused before anything is written: a key that
// names a table the file holds or runs through a value that is not a table ("Cannot set 'k' in
// '<path>': ..."), and a file that is not TOML. The file is read, edited and replaced under its
// lock (config::writer::edit_document), so concurrent calls for different keys all land, and it
// ends with a line feed. All refusals are InvalidValue; file-system failures are OsError.
void set_config_value(std::string_view key, std::string_view value);

// True when `key` names one of the tables of the configuration (CONFIG_TABLES), existing or not.
bool names_config_table(std::string_view key);

// Checks agent.default (a known agent), terminal.backend (a known backend), launch.isolate
// ("true" or "false") and every roles.* key (a built-in tier name); other keys pass.
void _validate_config_value(std::string_view key, std::string_view value);

// config_path() or user_templates_path() for a first segment of KEY_ROUTES; throws MissingKey
// for any other.
std::string _route_path(std::string_view segment);

}  // namespace zembrel::config
