// What one watchdog works with: the workspace's backend, the project root (also the workspace
// marker of every backend call), the instance and the clock that every stored time, wall-clock
// comparison and sleep goes through. One Watch per watchdog process, handed to every handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/ordered_map.hpp>

#include "zembrel/backends/base.hpp"
#include "zembrel/handoff/context.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::watchdog {

// Role to agent name for the panes of the workspace's template; a role missing from it runs the
// default agent.
using AgentsByRole = nlohmann::ordered_map<std::string, std::string>;

struct Watch {
    backends::TerminalBackend& backend;
    std::string root;  // as the watchdog was given it; shown in messages exactly so
    state::Instance instance{};
    clock::Clock& clock = clock::real();

    backends::WorkspaceRef workspace() const { return {.marker = root, .instance = instance}; }
    // The hand-off engine's view of the same workspace, for its retry and run-complete report.
    handoff::Context handoff() const {
        return {.backend = backend, .root = root, .instance = instance, .clock = clock};
    }
};

// How a finding about one role is escalated: to the role that dispatched its item (none: the
// user, by a desktop notification), typed with the workspace's automatic hand-off as the submit
// flag, naming the template's agent of the pane it is typed into.
struct Escalation {
    std::optional<std::string> dispatcher{};
    AgentsByRole agents_by_role{};
    bool auto_handoff = true;
};

// What became of a notice typed into a pane.
enum class Notice {
    taken,      // the send answered that the agent took it
    not_taken,  // the send ran and answered false (an agent that never became ready, say)
    pane_busy,  // another of the tool's writers kept the pane's writer lock: nothing was typed
};

// Types a notice into the role's pane (the backend's send_role_prompt) with the pane's writer lock
// held, waited for on the watchdog's clock. A notice the pane was too busy for is not typed at
// all: its caller handles it as one that has not happened yet (tried again, or told another way),
// never as done.
Notice send_notice(const Watch& watch, const std::string& role, const backends::PanePtr& pane,
                   const backends::SendRolePromptArgs& args);

// The watchdog's logger, "zembrel.watchdog".
const log::Logger& logger();

// The template's agent for `role`, or none (the default agent).
backends::AgentName agent_for(const AgentsByRole& agents_by_role, std::string_view role);

// Posts a desktop notification for the workspace (control characters taken out).
void notify(const Watch& watch, std::string_view title, std::string_view message);

}  // namespace zembrel::watchdog
