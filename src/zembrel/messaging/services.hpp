// What `zembrel-msg` and `zembrel-ask` take from outside: the pane's environment, a backend,
// the clock and the two standard streams. default_services() is the real world; tests hand in
// their own.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/backends/base.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::messaging {

struct Services {
    std::function<std::optional<std::string>(const char* name)> getenv;
    std::function<std::unique_ptr<backends::TerminalBackend>()> get_backend;
    clock::Clock* clock = nullptr;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;

    clock::Clock& clock_ref() const { return clock ? *clock : clock::real(); }
};

// The process environment, backends::get_backend(), the real clock, std::cout and std::cerr.
Services default_services();

// Who is speaking and where, as the pane's environment says.
struct PaneEnv {
    // ZEMBREL_ROLE; none when unset or empty.
    std::optional<std::string> role;
    // ZEMBREL_ORIGIN_ROOT when set and not empty, else ZEMBREL_ROOT; none when that is unset or empty.
    std::optional<std::string> root;
    // ZEMBREL_INSTANCE unchanged: unset is none, empty stays empty (both the flat session).
    state::Instance instance;
};

PaneEnv read_pane_env(const Services& services);

// The role names as a list: "['analyst', 'chief', ..., 'reviewer']".
std::string role_list();

// "<program>: unknown role '<role>' - expected one of <role_list>", no line feed.
std::string unknown_role_line(std::string_view program, std::string_view role);

// The refusal of the environment's role or instance when the tool does not know it (a name from
// outside never becomes part of a path or a pane's text); none when both are usable. Call only
// with a role present.
std::optional<std::string> refuse_unknown_sender(std::string_view program, const PaneEnv& env);

// Why a message or question from this pane to `target` cannot be sent: not inside a pane (no role
// or root in the environment), a target that is no role, or an unknown sender; none when it can.
// One line, no line feed.
std::optional<std::string> refuse_exchange(std::string_view program, const PaneEnv& env, const std::string& target);

// "<TypeName>('<message>')", the way an error is shown in a failure line.
std::string error_representation(const std::exception& error);

}  // namespace zembrel::messaging
