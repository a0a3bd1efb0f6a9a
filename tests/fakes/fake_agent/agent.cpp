/*
 * Turns a program name into an AgentKind and supplies the per-agent text that goes with it: hook
 * event names, screen strings and the usage-limit banner. The kind is settled once at startup from
 * the name the process was started under, and the other functions take it as their argument. They
 * are pure lookups with no mutable state, so call order does not matter. An empty event name means
 * the agent has no such hook.
 */
#include "agent.hpp"

#include <stdexcept>

namespace fake_agent {

namespace {

struct Names {
    AgentKind kind;
    std::string_view program;
};

// Read in both directions, by name and by kind. A kind without a row here would be reported by
// program_name as "claude".
constexpr Names kPrograms[] = {
    {AgentKind::claude, "claude"},
    {AgentKind::codex, "codex"},
    {AgentKind::cursor, "cursor-agent"},
};

}  // namespace

// The program name wins over the fallback: started as "codex" with fallback "claude", the result
// is codex. Matching is exact, so the caller strips the directory first.
AgentKind kind_from_program(std::string_view program, std::string_view fallback) {
    for (const auto& names : kPrograms) {
        if (names.program == program) return names.kind;
    }
    if (fallback.empty()) return AgentKind::claude;
    for (const auto& names : kPrograms) {
        if (names.program == fallback) return names.kind;
    }
    // run() calls this before it builds its event log, so main() prints the message and exits with
    // 1, and nothing is logged.
    throw std::invalid_argument("FAKE_AGENT_AS names no agent program: " + std::string(fallback));
}

std::string_view program_name(AgentKind kind) {
    for (const auto& names : kPrograms) {
        if (names.kind == kind) return names.program;
    }
    return "claude";
}

std::string_view hook_event_name(AgentKind kind, HookEvent event) {
    if (kind == AgentKind::cursor) {
        switch (event) {
            case HookEvent::session_start: return "sessionStart";
            case HookEvent::user_prompt_submit: return "beforeSubmitPrompt";
            case HookEvent::pre_tool_use: return "preToolUse";
            case HookEvent::stop: return "stop";
            // Empty because cursor has no event for a failed stop; codex gets the same answer
            // below.
            case HookEvent::stop_failure: return "";
            case HookEvent::session_end: return "sessionEnd";
        }
    }
    switch (event) {
        case HookEvent::session_start: return "SessionStart";
        case HookEvent::user_prompt_submit: return "UserPromptSubmit";
        case HookEvent::pre_tool_use: return "PreToolUse";
        case HookEvent::stop: return "Stop";
        case HookEvent::stop_failure: return kind == AgentKind::claude ? "StopFailure" : "";
        case HookEvent::session_end: return "SessionEnd";
    }
    return "";
}

// The statics live until the program ends, so callers may keep the reference.
const Look& look(AgentKind kind) {
    static const Look claude{
        .title = "\u273b Claude Code (fake)",
        .glyph = "\u276f",
        .reply_bullet = "\u23fa",
        .busy = "\u273b Working\u2026",
        .interrupted = "  \u23bf  Interrupted by user \u00b7 What should Claude do instead?",
        // The permission mode the tool starts it in; claude_status_line adds the hints.
        .footer = "  \u23f5\u23f5 auto mode on",
    };
    static const Look codex{
        .title = ">_ OpenAI Codex (fake)",
        .glyph = "\u203a",
        .reply_bullet = "\u2022",
        .busy = "\u2022 Working (esc to interrupt)",
        .interrupted = "\u25a0 Interrupted by user - tell the model what to do differently.",
        .footer = "  \u23ce send",
    };
    static const Look cursor{
        .title = "Cursor Agent (fake)",
        .glyph = "\u2192",
        .reply_bullet = "\u2b22",
        .busy = "\u2b21 Generating\u2026 (esc to interrupt)",
        .interrupted = "Interrupted by user.",
        .footer = "  / commands \u00b7 @ files",
    };
    switch (kind) {
        case AgentKind::claude: return claude;
        case AgentKind::codex: return codex;
        case AgentKind::cursor: return cursor;
    }
    return claude;
}

// An empty reset gives claude and codex a default time, while cursor drops the clause: "5pm" ends
// its banner in "· resets 5pm", empty ends it in "period.".
std::string limit_banner(AgentKind kind, std::string_view reset) {
    switch (kind) {
        case AgentKind::claude:
            return "You've hit your limit \u00b7 resets " + std::string(reset.empty() ? "3pm (UTC)" : reset);
        case AgentKind::codex:
            // The full stop is added here, so reset should come without one.
            return "You've hit your usage limit. Upgrade to Pro or try again at " +
                   std::string(reset.empty() ? "Sep 25th, 2030 3:14 PM" : reset) + ".";
        case AgentKind::cursor:
            return "You've hit your usage limit for this billing period" +
                   (reset.empty() ? std::string(".") : " \u00b7 resets " + std::string(reset));
    }
    return "";
}

}  // namespace fake_agent
