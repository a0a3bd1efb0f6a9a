/*
 * Turns raw command-line and environment strings into values the operator subcommands can build
 * paths from. The folder is only normalised, while instance and role names are tested: a bad one
 * is logged and ends the command by exception, so callers need no error branch of their own.
 */
#include "zembrel/operator/arguments.hpp"

#include <cstdlib>

#include "zembrel/headless/state.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::operator_ {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.cli");
    return instance;
}

// `~` is expanded first: abspath would put it below the working directory, where it no longer
// stands at the front to be expanded.
std::string resolve_root(std::string_view root) { return paths::abspath(paths::expanduser(root)); }

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

state::Instance checked_instance(const std::optional<std::string>& instance) {
    // Empty becomes none, so later code sees a single spelling of the flat session.
    if (!instance || instance->empty()) return std::nullopt;
    // The name becomes a directory below the project's state: "..", a "/" or a control character
    // would lead the command's reads and writes somewhere else.
    if (!state::is_valid_instance(*instance)) {
        logger().error("Invalid instance name " + pyfmt::repr(*instance) +
                       ": an instance is a letter or digit followed by letters, digits, '.', '_' or '-'.");
        throw ExitRequest{1};
    }
    return instance;
}

void check_worker_role(std::string_view role) {
    if (headless::is_worker_role_name(role)) return;
    logger().error("Invalid role name " + pyfmt::repr(std::string(role)) +
                   ": a role is a lowercase letter followed by at most 31 lowercase letters, digits, '_' or '-'.");
    throw ExitRequest{1};
}

}  // namespace zembrel::operator_
