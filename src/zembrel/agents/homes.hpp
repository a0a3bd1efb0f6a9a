// The agents' default configuration homes under the user's home directory ("~/.claude",
// "~/.codex", "~/.cursor"): each is taken once, when its adapter first asks for it, and kept for
// the rest of the process. The environment variables that name another home (CLAUDE_CONFIG_DIR,
// CODEX_HOME, ...) are still read on every call by their readers.
#pragma once

#include <string>

namespace zembrel::agents {

enum class AgentHome { claude, codex, cursor };

// The home's path: the user's home directory, as it was when first asked for, joined with
// ".claude", ".codex" or ".cursor". Throws Error when no home directory can be determined (and
// keeps nothing then, so a later call tries again).
std::string default_home(AgentHome which);

// Makes the next default_home() take the user's home directory again: for a process that changed
// its environment on purpose (a test's sandbox).
void forget_homes();

}  // namespace zembrel::agents
