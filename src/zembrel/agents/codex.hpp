// The adapter for OpenAI's Codex (`codex`): an interactive program started in a pane with its
// configured command line, the persona typed in front of the first prompt, the hand-off and guard
// hooks in its own hook file (codex_hooks), a usage-limit banner read off the screen and the
// model catalogue of `codex debug models`. Until the user has trusted the hooks in Codex, a
// read-only role is held by Codex's own read-only sandbox instead of the guard.
#pragma once

#include <array>
#include <optional>

#include "zembrel/agents/base.hpp"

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

// What Codex (0.177.3) draws, faint, behind the glyph of its empty input box: at its start, once
// the input was emptied and in a new conversation alike. A screen captured as plain text shows
// no faintness, so a box that holds this text alone reads as empty. A pane too narrow for it gets
// it cut off at the box's width: the pane's (which its rules span) less CODEX_HINT_MARGIN columns.
inline constexpr std::string_view CODEX_EMPTY_INPUT_HINT = "Ask Codex to do anything";
// The columns of the hint's row it does not get: the glyph, the blank after it and the last one.
inline constexpr std::size_t CODEX_HINT_MARGIN = 3;

// The lines of a patch that name a file, in the order they are tried.
inline constexpr std::array<std::string_view, 4> PATCH_PATH_PREFIXES{
    "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
// Stands for the files of a patch that names none, so a write-restricted role is refused it.
inline constexpr std::string_view UNPARSEABLE_PATCH_PATH = "<unparseable-apply_patch-payload>";

// The patch an apply_patch tool input carries: the input when it is text, its "command" text, or
// the elements after a leading "apply_patch" of its "command" list joined by line feeds; none
// for any other shape.
std::optional<std::string> _patch_text(const Json& tool_input);

// The path after each path prefix that starts a line of `patch` (Unicode line ends, white space
// stripped), in order, duplicates and empty paths kept.
std::vector<std::string> _paths_from_patch(std::string_view patch);

// The paths one call of `tool_name` writes: empty for any tool but "apply_patch".
std::vector<std::string> patch_write_paths(const Json& tool_input, std::string_view tool_name = "apply_patch");

// Seconds `codex debug models` may take before it is killed and no catalogue is assumed.
inline constexpr double LIST_MODELS_TIMEOUT_SECONDS = 5.0;

// The reset time of a usage-limit banner ("Sep 25th, 2025 3:14 PM", "2025-09-25 15:14",
// "2025-09-25T15:14:30"), read as local time; none for any other form.
std::optional<double> _parse_reset_time(std::string_view raw);

// A read-only role's command line without trusted hooks: at the first sandbox option, the value
// after a "--sandbox" or "-s" word becomes "read-only", and a word with the value attached
// ("--sandbox=<mode>", "-s<mode>", "-s=<mode>") becomes "--sandbox read-only" (Codex refuses a
// second sandbox option); without one "--sandbox read-only" is appended. The words come back
// shell-quoted. Throws InvalidValue when `base_command` cannot be split.
std::string read_only_sandbox_command(std::string_view base_command);

class CodexAgent : public Agent {
public:
    static constexpr std::string_view AGENT_NAME = "codex";

    std::string_view name() const override { return AGENT_NAME; }
    const AgentCapabilities& capabilities() const override { return CODEX_CAPABILITIES; }
    // True when an executable named "codex" is on the search path.
    bool is_installed() const override;
    // `base_command` unchanged, except for a read-only role while the hooks are not trusted:
    // then with Codex's read-only sandbox (read_only_sandbox_command).
    std::string launch_command(std::string_view role, std::string_view base_command,
                               const LaunchOptions& options) const override;
    // "Read <prompt_file> completely. ... Apply it to the following request: "; "" without a file.
    std::string prompt_prefix(std::string_view role, const std::optional<std::string>& prompt_file) const override;
    std::set<std::string> write_tools() const override { return {"apply_patch"}; }
    // The first path write_paths gives.
    std::string write_path(const Json& tool_input) const override;
    // Every file the patch adds, updates, deletes or moves to, in the order of its lines; never
    // empty: a patch that names no file gives UNPARSEABLE_PATCH_PATH alone.
    std::vector<std::string> write_paths(const Json& tool_input) const override;
    // The hand-off and guard entries of Codex's hook file (codex_hooks).
    std::vector<std::string> install_hooks() const override;
    std::vector<std::string> uninstall_hooks() const override;
    std::vector<std::string> hook_files() const override;
    // Whether Codex has recorded the user's trust in both installed hooks (Codex asks its user
    // once, in its own interface, before it runs them). Codex's own: no other agent keeps such a
    // record.
    bool hooks_trusted() const;
    // The same JSON denial line on `out` as Claude's; returns 0.
    int emit_denial(std::string_view reason, std::ostream& out, std::ostream& err) const override;
    std::vector<std::string> extra_degradations() const override;
    // The "slug" of every model `codex debug models` lists, in order; none when it cannot be
    // run, fails, overruns LIST_MODELS_TIMEOUT_SECONDS or lists none.
    std::optional<std::vector<std::string>> list_models() const override;
    // The box between its two rule lines; a long text scrolls inside it, the glyph kept on its top
    // row and "↑"/"↓" in its last column (read_framed_input, then without_scroll_marks). A box
    // whose one line is CODEX_EMPTY_INPUT_HINT, whole or cut off at the pane's width, is empty.
    InputBox input_box(std::string_view screen) const override;
    // A "hit your usage limit" banner, with the reset time of a "try again at ..." anywhere on
    // the screen.
    std::optional<UsageLimit> usage_limit(std::string_view screen) const override;
};

}  // namespace zembrel::agents
