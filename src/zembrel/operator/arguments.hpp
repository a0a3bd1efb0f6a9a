// What every operator subcommand does with its arguments before it acts: the logger its
// refusals go to, the project folder made the workspace key, and the instance and role names
// from the command line or the pane environment checked before they become path components.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::operator_ {

// "zembrel.cli": the operator subcommands report through the main command's logger.
const log::Logger& logger();

// A folder argument as the workspace key: `~` expanded, made absolute, normalised lexically
// (symbolic links are not followed).
std::string resolve_root(std::string_view root);

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_value(const char* name);

// An instance name from outside: none or empty is the flat session (none); anything else must be
// one plain path component (state::is_valid_instance), else the error is logged and the command
// ends with ExitRequest{1} before any file is touched.
state::Instance checked_instance(const std::optional<std::string>& instance);

// A headless worker's role name from the command line: refused like a bad instance unless it may
// name the worker's files (headless::is_worker_role_name).
void check_worker_role(std::string_view role);

}  // namespace zembrel::operator_
