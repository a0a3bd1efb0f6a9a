// Which agent program the fake answers as, and how that program looks and names its hooks.
#pragma once

#include <string>
#include <string_view>

namespace fake_agent {

enum class AgentKind { claude, codex, cursor };

// Hook events the fake raises, in the agent-neutral form; each agent spells them its own way.
enum class HookEvent { session_start, user_prompt_submit, pre_tool_use, stop, stop_failure, session_end };

// The agent answering to a program name ("claude", "codex", "cursor-agent"); a name that is none
// of them (the fake's own "fake_agent") falls back to `fallback`, itself such a program name or
// empty for claude. Throws std::invalid_argument for a fallback that names no agent.
AgentKind kind_from_program(std::string_view program, std::string_view fallback);

std::string_view program_name(AgentKind kind);

// The event's name in the agent's hook files and payloads; empty when the agent has no such event.
std::string_view hook_event_name(AgentKind kind, HookEvent event);

// Screen texts of one agent program. The glyph begins the input line exactly while the program
// waits for input; `busy` is shown while a turn runs.
struct Look {
    std::string_view title;
    std::string_view glyph;
    std::string_view reply_bullet;
    std::string_view busy;
    std::string_view interrupted;
    std::string_view footer;
};

const Look& look(AgentKind kind);

// The usage-limit banner the agent shows; `reset` replaces the default reset phrase when not empty.
std::string limit_banner(AgentKind kind, std::string_view reset);

}  // namespace fake_agent
