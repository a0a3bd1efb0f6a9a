// The adapter for OpenAI's Codex (`codex`). Only what detection and the agent listing need is in
// place: its name, capabilities, install check, write tools and degradation notes. Its launch
// line, persona prefix, hook file, patch paths, usage-limit banner, model list and denial answer
// are not available in this build yet and throw NotImplemented.
#pragma once

#include "zembrel/agents/pending.hpp"

namespace zembrel::agents {

inline constexpr AgentCapabilities CODEX_CAPABILITIES{
    .persona_injection = "prefill",
    .read_only_enforcement = "hook",
    .stop_hook = true,
    .pre_tool_use_hook = true,
    .session_naming = false,
    .ready_marker = "\u203a",
    .submit_settle_seconds = 0.3,
    .external_inbox = "none",
    .launch_isolation = false,
};

class CodexAgent : public PendingAgent {
public:
    static constexpr std::string_view AGENT_NAME = "codex";

    std::string_view name() const override { return AGENT_NAME; }
    const AgentCapabilities& capabilities() const override { return CODEX_CAPABILITIES; }
    // True when an executable named "codex" is on the search path.
    bool is_installed() const override;
    std::set<std::string> write_tools() const override { return {"apply_patch"}; }
    std::vector<std::string> extra_degradations() const override;
};

}  // namespace zembrel::agents
