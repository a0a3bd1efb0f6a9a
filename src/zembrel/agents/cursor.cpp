#include "zembrel/agents/cursor.hpp"

#include "zembrel/agents/pending.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::agents {

bool CursorAgent::is_installed() const { return process::which("cursor-agent").has_value(); }

std::string CursorAgent::launch_command(std::string_view, std::string_view, const LaunchOptions&) const {
    not_available_yet(AGENT_NAME, "launch_command");
}

std::string CursorAgent::prompt_prefix(std::string_view, const std::optional<std::string>&) const {
    not_available_yet(AGENT_NAME, "prompt_prefix");
}

std::string CursorAgent::write_path(const Json&) const { not_available_yet(AGENT_NAME, "write_path"); }

std::vector<std::string> CursorAgent::install_hooks() const { not_available_yet(AGENT_NAME, "install_hooks"); }

std::vector<std::string> CursorAgent::uninstall_hooks() const { not_available_yet(AGENT_NAME, "uninstall_hooks"); }

int CursorAgent::emit_denial(std::string_view, std::ostream&, std::ostream&) const {
    not_available_yet(AGENT_NAME, "emit_denial");
}

std::vector<std::string> CursorAgent::extra_degradations() const {
    return {"cursor: the Stop hook only fires in the interactive TUI - a headless run would not hand off."};
}

}  // namespace zembrel::agents
