// The environment an agent runs with in a workspace pane or as a headless worker: the names of the
// ZEMBREL_* variables, the values a launch exports under them, and the rule every command started
// by the agent follows to find its session's state again (ZEMBREL_ORIGIN_ROOT, else ZEMBREL_ROOT).
// Stateless; reading the process environment is the only outside access.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/backends/common/tunables.hpp"

namespace zembrel::backends::common {

// The tree the agent works in: the session's worktree when one is recorded, else the project folder.
inline constexpr const char* ENV_ROOT = "ZEMBREL_ROOT";
// The project folder that keys the workspace and holds the session's state.
inline constexpr const char* ENV_ORIGIN_ROOT = "ZEMBREL_ORIGIN_ROOT";
inline constexpr const char* ENV_ROLE = "ZEMBREL_ROLE";
inline constexpr const char* ENV_INSTANCE = "ZEMBREL_INSTANCE";
inline constexpr const char* ENV_MARKER_DIR = "ZEMBREL_MARKER_DIR";
inline constexpr const char* ENV_MAX_ITEMS = "ZEMBREL_MAX_ITEMS";
inline constexpr const char* ENV_THINK = "ZEMBREL_THINK";
inline constexpr const char* ENV_SAVER = "ZEMBREL_SAVER";
inline constexpr const char* ENV_TERMINAL = "ZEMBREL_TERMINAL";
inline constexpr const char* ENV_HUB_BACKEND = "ZEMBREL_HUB_BACKEND";
inline constexpr const char* ENV_AGENT = "ZEMBREL_AGENT";
// A hub's headless worker only, never a pane: the agent session the worker was started with.
// With ZEMBREL_MARKER_DIR and ZEMBREL_ROLE it shows a process to be the worker its state file
// records before the tool signals it (headless/liveness).
inline constexpr const char* ENV_WORKER_SESSION = "ZEMBREL_WORKER_SESSION";

// Name and value pairs in export order.
using PaneEnvironment = std::vector<std::pair<std::string, std::string>>;

struct PaneEnvironmentArgs {
    std::string root;  // the project folder that keys the workspace
    std::string role;
    std::string instance;  // "" for none
    bool think = false;
    bool saver = false;
    int max_items = DEFAULT_MAX_ITEMS;
    std::string backend_name;  // "tmux", "cmux", "hub"
    std::optional<std::string> agent_name{};  // none or "": the default agent's name
    std::optional<std::string> hub_backend{};  // a hub's worker: the backend of the hub's own pane
};

// ZEMBREL_ROOT (the session's worktree when one is recorded, else root), ZEMBREL_ORIGIN_ROOT,
// ZEMBREL_ROLE, ZEMBREL_INSTANCE, ZEMBREL_MARKER_DIR (the session state directory),
// ZEMBREL_MAX_ITEMS, ZEMBREL_THINK and ZEMBREL_SAVER ("1"/"0"), ZEMBREL_TERMINAL,
// ZEMBREL_HUB_BACKEND (only when `hub_backend` is given), ZEMBREL_AGENT.
// The registry is asked for the default agent's name only when no agent name is given (and then
// throws InvalidValue when $ZEMBREL_AGENT names no agent).
PaneEnvironment pane_variables(const PaneEnvironmentArgs& args);

// pane_variables, then PATH (pane_search_path of this process's PATH and the launchers' directory).
PaneEnvironment pane_environment(const PaneEnvironmentArgs& args);

// The search path a pane's agent runs with: `current` (the PATH of the process that builds the
// workspace; "/usr/bin:/bin" when empty) with `launcher_dir` put first unless one of its entries
// already names that directory. Panes start login shells, whose profile may set PATH afresh; the
// agent and the hook launchers it runs by bare name must resolve as they did for the user.
std::string pane_search_path(const std::string& current, const std::string& launcher_dir);

// A variable's value as an environment gives it; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The project folder whose state a command run by a pane's agent reads and writes:
// ZEMBREL_ORIGIN_ROOT when set and not empty, else ZEMBREL_ROOT when set and not empty, else none.
// The origin comes first: in a session with a worktree ZEMBREL_ROOT is the worktree, which holds
// no state.
std::optional<std::string> pane_state_root(const EnvLookup& getenv);

// The same from this process's environment.
std::optional<std::string> pane_state_root();

}  // namespace zembrel::backends::common
