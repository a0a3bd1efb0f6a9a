// Driving the agent in a cmux surface beyond typing prompts: interrupting its turn, clearing
// half-typed input, retuning it in place, quitting and relaunching it, and the watchdog's stall
// probe. The waits and retries belong to the shared pane procedures (common_screen,
// common_relaunch); this module binds them to one surface through the command layer. The agent
// is named as in cmux/delivery. Every wait sleeps on `pacing`'s clock.
//
// A screen cmux cannot capture is never read as an idle agent: that answer would report a stopped
// agent that may be running on. Every operation that presses or types raises AgentNotRunningError,
// sending nothing, when the surface's agent is not there (`check`). Errors of the typing commands
// and time-outs pass.
#pragma once

#include <functional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/cmux/cli.hpp"
#include "zembrel/backends/cmux/delivery.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/config/records.hpp"

namespace zembrel::backends::cmux {

// Stops the agent's running turn (its interrupt key, up to three times): true when the screen
// then shows no turn, or showed none to begin with. False when the agent has no interrupt key,
// stays busy, or cmux could not capture the screen (logged).
bool interrupt_pane(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
                    const common::Pacing& pacing = {});

// Clears text typed at an idle agent's prompt with its interrupt key. False, pressing nothing,
// when the agent has no such key, a turn runs, or cmux could not capture the screen (logged).
bool reset_input(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
                 const common::Pacing& pacing = {});

// Switches the live agent's model and effort with its retune lines, each typed at the ready
// prompt and confirmed. False at once, issuing no command, when the agent has no line for the
// request; false when a step gave up (logged by the shared procedure, ending in "(cmux)").
bool retune_role(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                 const RetuneRoleArgs& args,
                 const common::Pacing& pacing = {});

// The relaunch of a role: `prepare` runs before anything is typed and answers the launch to run
// once the old agent has quit (it raises for a launch that would be refused, so a predictable
// error never leaves the role without its agent); `launch` runs it in the shell the agent left.
// False, issuing no command, when the template has no pane for the role; false, typing nothing,
// for an agent that cannot report quitting; false when the agent never quit or no shell showed.
bool relaunch_role(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                   const RelaunchRoleArgs& args,
                   const std::function<std::function<void()>(const config::PaneConfig&)>& prepare,
                   const common::Pacing& pacing = {});

// Captures the screen once and hands it to the shared stall decision: stalled when the same
// screen, not at the agent's prompt, has stood for args.stall_after_seconds. A refused capture
// reads as an empty screen.
StallCheck check_pane_stall(const cli::SurfaceTarget& target, const CheckPaneStallArgs& args);

}  // namespace zembrel::backends::cmux
