/*
 * Reads a pane's identity through the injected Services and turns it into usable values or a
 * one-line refusal. read_pane_env fills a PaneEnv without judging it; refuse_exchange then tests
 * presence and target and ends in refuse_unknown_sender, which a caller without a target can use
 * directly. Refusals are returned, not printed, so the caller picks the stream and the exit
 * status.
 */
#include "zembrel/messaging/services.hpp"

#include <cstdlib>
#include <iostream>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/backends/selection/selection.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::messaging {

namespace {

std::optional<std::string> non_empty(std::optional<std::string> value) {
    return value && !value->empty() ? value : std::nullopt;
}

}  // namespace

Services default_services() {
    // The value is copied at once, because a later change to the environment may invalidate the
    // pointer std::getenv returned.
    return {.getenv = [](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                return value ? std::optional<std::string>(value) : std::nullopt;
            },
            .get_backend = [] { return backends::get_backend(); },
            .clock = &clock::real(),
            .out = &std::cout,
            .err = &std::cerr};
}

// Nothing is validated here: the role and the instance may hold any text until
// refuse_unknown_sender has passed them.
PaneEnv read_pane_env(const Services& services) {
    PaneEnv env;
    env.role = non_empty(services.getenv(backends::common::ENV_ROLE));
    env.root = backends::common::pane_state_root(services.getenv);
    env.instance = services.getenv(backends::common::ENV_INSTANCE);
    return env;
}

std::string role_list() { return pyfmt::list_repr(state::CANONICAL_ROLES); }

std::string unknown_role_line(std::string_view program, std::string_view role) {
    return std::string(program) + ": unknown role '" + std::string(role) + "' - expected one of " + role_list();
}

std::optional<std::string> refuse_unknown_sender(std::string_view program, const PaneEnv& env) {
    // The role is tested before the instance, so when both are bad only the role is reported.
    if (env.role && !state::is_canonical_role(*env.role)) {
        return std::string(program) + ": unknown role '" + *env.role + "' in ZEMBREL_ROLE - expected one of " +
               role_list();
    }
    if (env.instance && !env.instance->empty() && !state::is_valid_instance(*env.instance)) {
        return std::string(program) + ": ZEMBREL_INSTANCE " + pyfmt::repr(*env.instance) +
               " is not a workspace instance";
    }
    return std::nullopt;
}

std::optional<std::string> refuse_exchange(std::string_view program, const PaneEnv& env, const std::string& target) {
    // Presence comes first, so the sender check at the end has a role to look at. The target is
    // judged before the sender: with both unknown, the line names the target.
    if (!env.role || !env.root) {
        return std::string(program) + ": not running inside a zembrel pane (ZEMBREL_ROLE/ZEMBREL_ROOT unset)";
    }
    if (!state::is_canonical_role(target)) return unknown_role_line(program, target);
    return refuse_unknown_sender(program, env);
}

std::string error_representation(const std::exception& error) {
    return log::error_type_name(error) + "(" + pyfmt::repr(std::string(error.what())) + ")";
}

}  // namespace zembrel::messaging
