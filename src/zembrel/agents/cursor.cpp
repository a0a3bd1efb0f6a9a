#include "zembrel/agents/cursor.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "zembrel/support/process.hpp"

namespace zembrel::agents {

bool CursorAgent::is_installed() const { return process::which("cursor-agent").has_value(); }

std::string CursorAgent::write_path(const Json& tool_input) const { return file_path_member(tool_input); }

int CursorAgent::emit_denial(std::string_view reason, std::ostream&, std::ostream& err) const {
    err << reason << '\n';
    err.flush();
    return 2;
}

std::vector<std::string> CursorAgent::extra_degradations() const {
    return {"cursor: the Stop hook only fires in the interactive TUI - a headless run would not hand off."};
}

}  // namespace zembrel::agents
