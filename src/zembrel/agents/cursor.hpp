// The adapter for Cursor's agent (`cursor-agent`): an interactive program started in a pane with
// its configured command line unchanged, the persona typed in front of the first prompt, the
// hand-off and guard hooks in the user's Cursor hook file (cursor_hooks), a running agent
// switched to another model by typing "/model <id>", and the models `cursor-agent --list-models`
// names.
#pragma once

#include "zembrel/agents/base.hpp"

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

// Seconds `cursor-agent --list-models` may take before it is killed and no catalogue is assumed.
inline constexpr double CURSOR_LIST_MODELS_TIMEOUT_SECONDS = 5.0;

class CursorAgent : public Agent {
public:
    static constexpr std::string_view AGENT_NAME = "cursor";

    std::string_view name() const override { return AGENT_NAME; }
    const AgentCapabilities& capabilities() const override { return CURSOR_CAPABILITIES; }
    // True when an executable named "cursor-agent" is on the search path.
    bool is_installed() const override;
    // `base_command` exactly as configured, whatever the options.
    std::string launch_command(std::string_view role, std::string_view base_command,
                               const LaunchOptions& options) const override;
    // "Read <prompt_file> completely. ... Apply it to the following request: "; "" without a file.
    std::string prompt_prefix(std::string_view role, const std::optional<std::string>& prompt_file) const override;
    std::set<std::string> write_tools() const override { return {"Edit", "Write"}; }
    // The tool input's "file_path", as Claude's adapter reads it ("" when it names none).
    std::string write_path(const Json& tool_input) const override;
    // The "stop" and "preToolUse" entries of the user's Cursor hook file (cursor_hooks); the
    // guard's matcher is the write tools, sorted and joined by "|".
    std::vector<std::string> install_hooks() const override;
    std::vector<std::string> uninstall_hooks() const override;
    std::vector<std::string> hook_files() const override;
    // The reason and a line feed on `err`; returns 2, the status Cursor's agent reads as a denial.
    int emit_denial(std::string_view reason, std::ostream& out, std::ostream& err) const override;
    std::vector<std::string> extra_degradations() const override;
    // The non-blank lines of `cursor-agent --list-models`, trimmed, in order; none when it cannot
    // be run, fails, overruns CURSOR_LIST_MODELS_TIMEOUT_SECONDS or lists nothing.
    std::optional<std::vector<std::string>> list_models() const override;
    // One line "/model <model>"; nothing without a model (effort is not switchable in place).
    std::vector<std::string> retune_text(const std::optional<std::string>& model,
                                         const std::optional<std::string>& effort) const override;
};

}  // namespace zembrel::agents
