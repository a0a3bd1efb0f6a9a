// The hook commands an agent program runs, read from the files that program reads them from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent.hpp"
#include "options.hpp"

namespace fake_agent {

struct Hook {
    std::string command;
    std::string matcher;  // tool names joined by "|"; empty or "*" matches every tool
    double timeout = 0;   // seconds; 0 for the fake's default
    std::string source;   // the file it came from, for the log
};

// Event name (as the agent spells it) -> hooks in file order, identical commands once.
using HookTable = std::map<std::string, std::vector<Hook>>;

struct LoadedHooks {
    HookTable table;
    std::vector<std::string> problems;        // unreadable files, shown and logged, never fatal
    std::vector<std::string> untrusted_keys;  // codex: trust keys still missing from config.toml
    std::string codex_config;                 // codex: the config.toml that records trust
};

// claude: the --settings document (a path, or JSON text), plus settings.json of the user's config
// directory ($CLAUDE_CONFIG_DIR, else ~/.claude), <cwd>/.claude/settings.json and
// settings.local.json as --setting-sources allows. codex: hooks.json in $CODEX_HOME (else
// ~/.codex), only the entries whose trust key config.toml's [hooks.state] holds. cursor:
// ~/.cursor/hooks.json. Throws UsageError when the --settings file does not exist.
LoadedHooks load_hooks(AgentKind kind, const Options& options, const std::string& cwd);

// The hooks of `event` that apply; `tool` empty for events that are not about a tool.
std::vector<Hook> hooks_for(const HookTable& table, const std::string& event, const std::string& tool);

// How a hook answered: refused (a blocked stop or prompt, a denied tool use) with its reason.
struct HookAnswer {
    bool refused = false;
    std::string reason;
};

HookAnswer read_answer(int exit_status, const std::string& out, const std::string& err);

// Records trust for every key in codex's config.toml (the user choosing "Trust all and continue").
void trust_codex_hooks(const std::string& config_path, const std::vector<std::string>& keys);

}  // namespace fake_agent
