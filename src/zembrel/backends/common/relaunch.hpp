// Moving a live agent to another model or effort: retuning it in place with typed lines, or
// quitting it and launching the role again in the same pane. The backend binds the callables to
// one pane and resolves the agent's adapter before the call. Each way of giving up is logged once
// (logger "zembrel.backends.common", messages ending in "(<backend name>)") and answered false;
// nothing is undone. Errors of the callables and of launch() pass through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/agents/base.hpp"
#include "zembrel/backends/common/screen.hpp"

namespace zembrel::backends::common {

struct RetuneArgs {
    std::string role;
    std::vector<std::string> lines;  // typed in order
    std::string backend_name;        // for the log messages only
    // The backend's readiness wait: true once the agent shows its prompt.
    std::function<bool()> wait_ready;
    Capture capture;
    TypeLine type_line;
    PressEnter press_enter;
    // The backend's check that the submitted text registered in the agent.
    std::function<bool(const std::string& text)> confirm_submitted;
};

// Types each line at the ready prompt, presses Enter up to SUBMIT_MAX_ATTEMPTS times until
// confirm_submitted agrees, waits for the agent's confirmation pattern to show once more than
// before (when the agent has one) and for the screen to settle; finally waits for the prompt.
// True when every line took and the pane is ready again; false at the first failed step, the
// remaining lines untyped.
bool run_retune(const agents::Agent& agent, const RetuneArgs& args, const Pacing& pacing = {});

struct RelaunchArgs {
    std::string role;
    std::string root;      // the workspace's project folder
    std::string instance;  // the workspace instance
    std::string backend_name;
    Capture capture;
    TypeLine type_line;
    PressEnter press_enter;
    // Launches the role's agent in the same pane again.
    std::function<void()> launch;
};

// Types the agent's exit text, waits up to RELAUNCH_EXIT_TIMEOUT_SECONDS for the agent's turn
// hook to record the end of its session (a "SessionEnd" turn record newer than the typing),
// probes the pane until a shell echoes, then calls launch(). True when launch() was called.
// False at once, typing nothing and logging nothing, for an agent without exit text or without
// turn-lifecycle hooks: nothing would tell when it has quit.
bool relaunch_agent(const agents::Agent& agent, const RelaunchArgs& args, const Pacing& pacing = {});

// Both procedures for an agent given by name (none: the default agent). The adapter is resolved
// first, so an unknown name throws InvalidValue before anything is typed.
bool run_retune(const AgentName& agent, const RetuneArgs& args, const Pacing& pacing = {});
bool relaunch_agent(const AgentName& agent, const RelaunchArgs& args, const Pacing& pacing = {});

}  // namespace zembrel::backends::common
