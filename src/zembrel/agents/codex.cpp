#include "zembrel/agents/codex.hpp"

#include "zembrel/support/process.hpp"

namespace zembrel::agents {

bool CodexAgent::is_installed() const { return process::which("codex").has_value(); }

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
