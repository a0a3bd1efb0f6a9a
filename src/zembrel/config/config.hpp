// The user's settings: where config.toml and templates.toml live, the readers of config.toml's
// single settings (terminal backend, tmux viewer and persistence, launch isolation, autocompact,
// the implementer's design paths), and the choice of the coding agent of a run.
//
// Nothing is cached: every call reads the file again, so an edit takes effect at the next call,
// also in long-running processes such as the watchdog. A missing file, table or key means the
// default; a level that holds something other than a table counts as missing.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/config/records.hpp"
#include "zembrel/platform/os.hpp"

namespace zembrel::config {

// ~/.config/zembrel/config.toml and ~/.config/zembrel/templates.toml, from HOME as it is now
// (XDG_CONFIG_HOME does not move them).
std::string config_path();
std::string user_templates_path();

// While one lives, the settings files (config.toml, templates.toml) are read and parsed once per
// version: the many steps of one build that each consult the settings share the first reading and
// see one version of them, and a file rewritten meanwhile (another inode, size or modification
// time, as the tool's own atomic writes always give) is read afresh. A build holds one for its
// whole run; other processes hold none and read the files at every call. Scopes may nest; the
// readings are dropped when the outermost ends.
class SettingsSnapshot {
public:
    SettingsSnapshot();
    ~SettingsSnapshot();
    SettingsSnapshot(const SettingsSnapshot&) = delete;
    SettingsSnapshot& operator=(const SettingsSnapshot&) = delete;
};

// The terminal backends a workspace is built on, in the order backend selection names them; the
// command line chooses one with "--<name>" (the watchdog's argv included).
inline constexpr std::array<std::string_view, 2> TERMINAL_BACKENDS{"tmux", "cmux"};
// The same names sorted, as the configuration's messages list them.
inline constexpr std::array<std::string_view, 2> KNOWN_TERMINAL_BACKENDS = [] {
    auto names = TERMINAL_BACKENDS;
    std::sort(names.begin(), names.end());
    return names;
}();
// cmux is a macOS application; elsewhere the built-in choice is the backend that can run.
inline constexpr std::string_view DEFAULT_TERMINAL_BACKEND = platform::ON_MACOS ? "cmux" : "tmux";
inline constexpr std::string_view DEFAULT_TMUX_VIEWER = "ghostty";
inline constexpr bool DEFAULT_TMUX_PERSIST = true;
inline constexpr long long DEFAULT_TMUX_PERSIST_INTERVAL_MINUTES = 15;
inline constexpr bool DEFAULT_LAUNCH_ISOLATE = true;
inline constexpr long long DEFAULT_AUTOCOMPACT_TOKENS = 200000;
inline constexpr long long EXECUTION_AUTOCOMPACT_TOKENS = 250000;
inline constexpr std::array<std::string_view, 3> EXECUTION_HEAVY_ROLES{"conductor", "implementer", "analyst"};
inline constexpr long long MIN_AUTOCOMPACT_TOKENS = 100000;
inline constexpr long long MAX_AUTOCOMPACT_TOKENS = 1000000;

// Environment variables by name, standing in for the process environment in tests.
using Env = std::map<std::string, std::string, std::less<>>;

struct ReadOptions {
    std::optional<std::string> path{};  // none: config_path()
    const Env* env = nullptr;           // none: the process environment
};

// "cmux" or "tmux": a non-empty ZEMBREL_TERMINAL (which keeps the file unread), else
// [terminal] backend, else DEFAULT_TERMINAL_BACKEND ("cmux" on macOS, "tmux" elsewhere). Throws InvalidValue "Unknown ZEMBREL_TERMINAL 'x'. Known
// backends: cmux, tmux", "Unknown terminal backend 'x' in '<path>'. Known backends: cmux, tmux",
// or "Invalid TOML in '<path>': ...".
std::string load_terminal_backend(const ReadOptions& options = {});

// [terminal.tmux] viewer when it is set and not empty, else "ghostty". Not checked here.
std::string load_tmux_viewer(const ReadOptions& options = {});

struct TmuxPersistence {
    bool persist = DEFAULT_TMUX_PERSIST;
    long long interval_minutes = DEFAULT_TMUX_PERSIST_INTERVAL_MINUTES;
    bool operator==(const TmuxPersistence&) const = default;
};

// [terminal.tmux] persist by its truth value, and persist_interval_minutes as a whole number.
// Throws InvalidValue for an interval that is no whole number.
TmuxPersistence load_tmux_persistence(const ReadOptions& options = {});

// Whether agents are launched isolated: ZEMBREL_ISOLATE when set (even empty; the file is then
// not read), else [launch] isolate, else true. A text counts as false when, stripped and
// lower-cased, it is "0", "false" or empty; any other value counts by its truth value.
bool load_launch_isolate(const ReadOptions& options = {});

// "auto" or the digits of a token count from 100000 to 1000000: [roles.<role>] autocompact, or
// [claude] autocompact when the role's own key is absent; anything invalid gives the role's
// default ("250000" for conductor, implementer and analyst, "200000" otherwise), silently.
std::string load_autocompact_tokens(std::string_view role, const ReadOptions& options = {});

// [roles.implementer] design_paths: the non-empty texts among them, each joined to `root` and
// normalised lexically, in order.
std::vector<std::string> load_implementer_design_paths(std::string_view root, const ReadOptions& options = {});

// ---- the agent of a run ----

// Lists the installed agents in priority order.
using DetectAgents = std::function<std::vector<std::string>()>;

struct AgentOptions {
    std::optional<std::string> cli_override{};  // the main command's agent option
    std::optional<std::string> path{};          // none: config_path()
    const Env* env = nullptr;                   // none: the process environment
    // The installed agents; none: ask `detect` (the adapters, agents::detect_usable_agents, when empty), at most once
    // and only when nothing earlier decided.
    std::optional<std::vector<std::string>> detected{};
    DetectAgents detect{};
};

// Throws InvalidValue "Unknown agent 'x'. Known agents: claude, cursor, codex" unless `name` is
// one of the known agents (exact, case-sensitive).
void _validate_agent_name(std::string_view name);

// The agent of this run: a non-empty cli_override, else a non-empty ZEMBREL_AGENT, else a set
// [agent] default (the file is read only then), each checked by name; else the only installed
// agent. Throws InvalidValue for an unknown name, invalid TOML, no agent installed, or several
// installed and none configured.
std::string load_agent(const AgentOptions& options = {});

// The agent and what decided it, for listings: like load_agent, but unknown names and a file
// that does not parse are passed over, and "no agent" and "several agents" are answers (agent
// none). Throws only OsError.
AgentResolution resolve_agent_status(const AgentOptions& options = {});

}  // namespace zembrel::config
