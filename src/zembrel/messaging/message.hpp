// `zembrel-msg ROLE TEXT`: the helper an agent runs in its own pane to type a one-off message
// into another role's pane of the same workspace ("[msg from <sender>] <text> "), revealing that
// pane first when a lazily built workspace has not shown it yet. Short-lived; writes no files;
// everything it says goes to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/messaging/services.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::messaging::msg {

// "zembrel.messaging".
const log::Logger& logger();

// The process entry of the "msg" token; argv[0] is the program name. Returns the exit status: 0
// when the target's agent took the message, 1 for a refusal, a missing pane, a message the agent
// never took, or an error; a usage error ends with ExitRequest{2}, and a backend that cannot run
// here with its own ExitRequest.
int main(const std::vector<std::string>& argv, const Services& services = default_services());

struct SendArgs {
    std::string root;
    std::optional<std::string> instance;
    std::string sender_role;
    std::string target_role;
    std::string text;
};

// Delivers one message: true when the target's agent took it. False (logged) when no pane could
// be found or opened for the target, or when its agent did not take the text even once more
// after its input was cleared. Backend errors pass through.
bool _send(backends::TerminalBackend& backend, const SendArgs& args);

struct FindOrRevealArgs {
    std::string root;
    std::optional<std::string> instance;
    std::string sender_role;
    std::string target_role;
    std::optional<std::string> template_name;
};

// The target role's pane; when it has none, a canonical role is revealed by splitting the
// sender's pane with the workspace's template (the default template when none is recorded),
// under the role's reveal lock, so a pane another process opened meanwhile is found instead.
// Null when the sender's pane is missing, the backend opened none, or another process kept
// opening it past the lock's wait without a pane to show. An unknown template name throws
// LookupFailure, but only when a reveal is needed.
backends::PanePtr find_or_reveal(backends::TerminalBackend& backend, const FindOrRevealArgs& args);

}  // namespace zembrel::messaging::msg
