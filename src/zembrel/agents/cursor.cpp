#include "zembrel/agents/cursor.hpp"

#include "zembrel/support/process.hpp"

namespace zembrel::agents {

bool CursorAgent::is_installed() const { return process::which("cursor-agent").has_value(); }

std::vector<std::string> CursorAgent::extra_degradations() const {
    return {"cursor: the Stop hook only fires in the interactive TUI - a headless run would not hand off."};
}

}  // namespace zembrel::agents
