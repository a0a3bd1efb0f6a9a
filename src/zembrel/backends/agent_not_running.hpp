// The refusal every operation that types into a pane raises when the pane's agent program is not
// running there (its shell, or whatever else, holds the terminal): a shell would run the text as
// commands, so nothing is typed.
#pragma once

#include <string>

#include "zembrel/support/errors.hpp"

namespace zembrel::backends {

// what(): "The agent of role '<role>' is not running in its pane - nothing was typed." (the pane
// id stands in for a pane that carries no role).
class AgentNotRunningError : public Error {
public:
    explicit AgentNotRunningError(const std::string& role)
        : Error("The agent of role '" + role + "' is not running in its pane - nothing was typed."), role_(role) {}
    const std::string& role() const { return role_; }

private:
    std::string role_;
};

}  // namespace zembrel::backends
