// The adapter for Claude Code (`claude`), the default agent: its capabilities, the command lines
// that start it in a pane, as a headless worker and as a hub entry pane, the prefix of a role's
// prompts, its write and ask-user tools, its PreToolUse denial answer and turn verdicts. Screen
// reading lives in claude_screen, hook installation in claude_hooks, the files it writes for a
// launch in claude_settings, its configuration directories in claude_config.
#pragma once

#include "zembrel/agents/base.hpp"

namespace zembrel::agents {

inline constexpr AgentCapabilities CLAUDE_CAPABILITIES{
    .persona_injection = "flag",  // the persona file is named on the command line
    .read_only_enforcement = "hook",
    .stop_hook = true,
    .pre_tool_use_hook = true,
    .session_naming = true,
    .ready_marker = "\u276f",  // the prompt glyph the backends wait for after a launch
    .submit_settle_seconds = 0.3,
    .external_inbox = "none",
    .launch_isolation = true,
    .headless = true,
    .turn_lifecycle = true,
    .inline_progress = true,
    .retune = false,
};

// The shipped Claude Code plugin ("claude-plugin" in the asset tree: the roles' commands as
// skills), when that directory exists.
std::optional<std::string> claude_plugin_dir();

class ClaudeAgent : public Agent {
public:
    static constexpr std::string_view AGENT_NAME = "claude";

    std::string_view name() const override { return AGENT_NAME; }
    const AgentCapabilities& capabilities() const override { return CLAUDE_CAPABILITIES; }
    // True when an executable named "claude" is on the search path.
    bool is_installed() const override;

    // `base_command` followed, each after one blank, by: when both root and instance are given,
    // either (with `isolate`) the isolation flags, the session's role settings file (written
    // here) and "--plugin-dir <claude_plugin_dir()>" when that exists, or (without) "--settings"
    // and the session's marker access file (written here);
    // "--tools=<names joined by ,>" as one shell word; "--autocompact <value>"; and, when a prompt
    // file is given, "--append-system-prompt-file <file> --name <session name>". Every value is
    // shell-quoted. Throws OsError when the role settings file cannot be written.
    std::string launch_command(std::string_view role, std::string_view base_command,
                               const LaunchOptions& options) const override;
    // "/<role> " (the role's slash command) without a prompt file; "" with one, since the
    // persona already reached the agent on its command line.
    std::string prompt_prefix(std::string_view role, const std::optional<std::string>& prompt_file) const override;
    // The launch line, then " -p ", "--resume <id>" or "--session-id <id>",
    // " --output-format stream-json --verbose " and the quoted prompt `text`, last.
    std::string headless_command(std::string_view role, std::string_view base_command, std::string_view text,
                                 const HeadlessOptions& options) const override;
    // Writes the project's MCP configuration and answers "--mcp-config <path>" with
    // CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1. Throws OsError when the file cannot be written.
    HubEntryLaunch hub_entry_launch(std::string_view root,
                                    const std::optional<std::string>& instance = std::nullopt) const override;

    std::set<std::string> write_tools() const override;
    // The tool input's "file_path" when present and not empty, else "".
    std::string write_path(const Json& tool_input) const override;
    std::set<std::string> ask_user_tools() const override;

    std::vector<std::string> install_hooks() const override;
    std::vector<std::string> uninstall_hooks() const override;
    std::vector<std::string> hook_files() const override;
    // One line {"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision":
    // "deny", "permissionDecisionReason": <reason>}} on `out`, ASCII only; returns 0.
    int emit_denial(std::string_view reason, std::ostream& out, std::ostream& err) const override;

    // The "commands" directory of every Claude configuration directory (neither made nor tested).
    std::vector<std::string> command_dirs() const override;

    // The box between its two rule lines, scrolled or not (read_framed_input).
    InputBox input_box(std::string_view screen) const override;
    std::optional<UsageLimit> usage_limit(std::string_view screen) const override;
    bool is_busy(std::string_view screen) const override;
    // "busy" for UserPromptSubmit, "idle" for Stop and SessionEnd, none for anything else.
    std::optional<std::string> turn_verdict(std::string_view event) const override;
    std::optional<std::string> interrupt_key() const override { return "escape"; }
    // Escape leaves typed text where it is, and an interrupted turn puts its prompt back into the
    // input; one Ctrl-C empties the input whole (on an empty one it only shows a hint: the
    // program exits on a second press).
    std::optional<std::string> clear_input_key() const override { return "C-c"; }
    bool user_interrupted(std::string_view screen) const override;
    std::optional<std::string> exit_text() const override { return "/exit"; }

    // The calls the session transcript gained after `query.offset` (claude_usage_since).
    std::optional<UsageSlice> usage_since(const UsageQuery& query) const override;

    // The PreToolUse matcher of the guard hook: the write and ask-user tools, sorted, joined by "|".
    std::string guard_hook_matcher() const;
};

}  // namespace zembrel::agents
