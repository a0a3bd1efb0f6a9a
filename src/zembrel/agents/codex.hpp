// The adapter for OpenAI's Codex (`codex`). What detection, the agent listing and the guard need
// is in place: its name, capabilities, install check, write tools, the paths an apply_patch call
// writes, the denial answer and degradation notes. Its launch line, persona prefix, hook file,
// usage-limit banner and model list are not available in this build yet and throw NotImplemented.
#pragma once

#include <array>
#include <optional>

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

class CodexAgent : public PendingAgent {
public:
    static constexpr std::string_view AGENT_NAME = "codex";

    std::string_view name() const override { return AGENT_NAME; }
    const AgentCapabilities& capabilities() const override { return CODEX_CAPABILITIES; }
    // True when an executable named "codex" is on the search path.
    bool is_installed() const override;
    std::set<std::string> write_tools() const override { return {"apply_patch"}; }
    // The first path write_paths gives.
    std::string write_path(const Json& tool_input) const override;
    // Every file the patch adds, updates, deletes or moves to, in the order of its lines; never
    // empty: a patch that names no file gives UNPARSEABLE_PATCH_PATH alone.
    std::vector<std::string> write_paths(const Json& tool_input) const override;
    // The same JSON denial line on `out` as Claude's; returns 0.
    int emit_denial(std::string_view reason, std::ostream& out, std::ostream& err) const override;
    std::vector<std::string> extra_degradations() const override;
};

}  // namespace zembrel::agents
