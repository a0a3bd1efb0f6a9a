// The whole launch of a role into a terminal pane, in the order every backend takes it: the
// template's model and effort recorded as the role's pane tune, the persona baked into the agent's
// command line, the launch line composed (banner, exported pane environment, the agent recording
// its process id), the pane left to settle, then the launch script written. What remains for the
// backend is typing the returned source line into the pane the way its terminal takes input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/tunables.hpp"

namespace zembrel::backends::common {

struct RoleLaunchArgs {
    PaneEnvironmentArgs pane;  // `agent_name` is the pane's configured agent
    std::string command;  // the template's command line
    std::optional<std::vector<std::string>> tools{};  // the template's tool list; none: no list
    bool isolate = true;
};

struct PreparedLaunch {
    std::string command;  // the agent's complete command line, persona baked in
    std::string script;  // the launch script's path
    std::string source_line;  // what the pane's shell is given to run the script
};

// Launches nothing by itself: records the tune, bakes the persona with the pane's agent (a tool
// list gains "AskUserQuestion" unless the session thinks on its own), composes the launch line
// with the role's banner when it has a theme, waits for `capture` to settle, writes the script.
// Refused launches (launch_command_text) throw after the tune is recorded and before the pane is
// waited for or the script written.
PreparedLaunch prepare_pane_launch(const RoleLaunchArgs& args, const Capture& capture, const Pacing& pacing);

}  // namespace zembrel::backends::common
