// An agent that exited after its pane was built: the pane shows a shell (or whatever the user runs
// there) and takes no prompt, so nothing the pipeline hands the role arrives. The watchdog's pass
// finds it by the process id the launch recorded (backends/common/presence), never by the screen.
#pragma once

#include <map>
#include <string>

#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

// What the previous pass saw: role to the write time of the pid record whose agent had exited.
using ExitedAgents = std::map<std::string, double>;

// True when the role's recorded agent has exited (the caller then leaves the pane alone for this
// pass). The exit is reported once per launch, on the second pass in a row that finds it (a
// relaunch leaves the pane without its agent for a moment): the role's turn record gets the
// "dead" verdict (source "screen", detail "agent exited"), its "<role>.not-running" marker the
// reason the status board shows, a warning is logged and the user notified. A launch that
// recorded no process id (a headless worker, a workspace from before) is never judged.
bool _check_exited_agent(const Watch& watch, ExitedAgents& seen, const std::string& role);

}  // namespace zembrel::watchdog
