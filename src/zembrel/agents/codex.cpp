#include "zembrel/agents/codex.hpp"

#include "zembrel/agents/pending.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::agents {

bool CodexAgent::is_installed() const { return process::which("codex").has_value(); }

std::string CodexAgent::launch_command(std::string_view, std::string_view, const LaunchOptions&) const {
    not_available_yet(AGENT_NAME, "launch_command");
}

std::string CodexAgent::prompt_prefix(std::string_view, const std::optional<std::string>&) const {
    not_available_yet(AGENT_NAME, "prompt_prefix");
}

std::string CodexAgent::write_path(const Json&) const { not_available_yet(AGENT_NAME, "write_path"); }

std::vector<std::string> CodexAgent::install_hooks() const { not_available_yet(AGENT_NAME, "install_hooks"); }

std::vector<std::string> CodexAgent::uninstall_hooks() const { not_available_yet(AGENT_NAME, "uninstall_hooks"); }

int CodexAgent::emit_denial(std::string_view, std::ostream&, std::ostream&) const {
    not_available_yet(AGENT_NAME, "emit_denial");
}

std::vector<std::string> CodexAgent::extra_degradations() const {
    return {
        "codex: shell_command/exec_command writes are not guarded by the PreToolUse hook - only apply_patch is "
        "(AD-1).",
        "codex: read-only enforcement needs a one-time hook-trust ceremony ('zembrel doctor') - until it's "
        "completed, read-only roles launch with --sandbox read-only instead.",
        "codex: apply_patch's PreToolUse payload shape is confirmed from the shipped binary's schema and model "
        "instructions, not a live capture - re-verify after 2026-09-25 (spike S2).",
    };
}

}  // namespace zembrel::agents
