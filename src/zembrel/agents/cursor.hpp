// The adapter for Cursor's agent (`cursor-agent`). What detection, the agent listing and the
// guard need is in place: its name, capabilities, install check, write tools and path, the
// denial answer and degradation note. Its launch line, persona prefix, hook file and model list
// are not available in this build yet and throw NotImplemented.
#pragma once

#include "zembrel/agents/pending.hpp"

namespace zembrel::agents {

inline constexpr AgentCapabilities CURSOR_CAPABILITIES{
    .persona_injection = "prefill",
    .read_only_enforcement = "sandbox",
    .stop_hook = true,
    .pre_tool_use_hook = true,
    .session_naming = false,
    .ready_marker = "\u2192",
    .submit_settle_seconds = 0.3,
    .external_inbox = "none",
    .launch_isolation = false,
    .retune = true,
};

class CursorAgent : public PendingAgent {
public:
    static constexpr std::string_view AGENT_NAME = "cursor";

    std::string_view name() const override { return AGENT_NAME; }
    const AgentCapabilities& capabilities() const override { return CURSOR_CAPABILITIES; }
    // True when an executable named "cursor-agent" is on the search path.
    bool is_installed() const override;
    std::set<std::string> write_tools() const override { return {"Edit", "Write"}; }
    // The tool input's "file_path", as Claude's adapter reads it ("" when it names none).
    std::string write_path(const Json& tool_input) const override;
    // The reason and a line feed on `err`; returns 2, the status Cursor's agent reads as a denial.
    int emit_denial(std::string_view reason, std::ostream& out, std::ostream& err) const override;
    std::vector<std::string> extra_degradations() const override;
};

}  // namespace zembrel::agents
