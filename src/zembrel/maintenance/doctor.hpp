// `zembrel doctor`: checks, and where it can repairs, everything a workspace needs, in order: the
// copies of the tool on PATH, the claude program, the coding agents and the default agent, the
// templates' agent pins, the user's model manifest override, a usable terminal setup (installing
// cmux through Homebrew on macOS when there is none), cmux's automation socket, and the tool's own
// MCP server. Every step catches the errors of what it calls, logs them as ERROR and makes the
// verdict false; the sequence goes on. Logs on "zembrel.environment".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/maintenance/doctor_agents.hpp"
#include "zembrel/maintenance/questions.hpp"
#include "zembrel/platform/os.hpp"

namespace zembrel::maintenance::environment {

inline constexpr std::string_view CLAUDE_CODE_PAGE = "https://docs.anthropic.com/en/docs/claude-code";

struct DoctorOptions {
    bool assume_yes = false;  // ask nothing; repairs that would ask go ahead
    bool launch = true;       // may start the cmux application
    Questions questions{};
    bool macos = platform::ON_MACOS;  // which platform's terminal setups count (tests name the other)
    // Stand-ins for tests; the real ones when empty.
    std::function<bool(const agents::Agent&)> hooks_trusted{};
    std::vector<std::string> brew_locations{};  // none: BREW_LOCATIONS
    std::function<std::pair<bool, std::string>()> verify_server{};  // none: mcp::verify_server
};

// Runs every step once; true when every required check passed.
bool run_doctor_checks(const DoctorOptions& options = {});

// Whether a "claude" program is on PATH (Claude Code's adapter answers).
bool is_claude_installed();

// The MCP server's self-test: one INFO line when it answers, one WARNING with the reason when not.
void check_mcp_server();
void check_mcp_server(const std::function<std::pair<bool, std::string>()>& verify_server);

}  // namespace zembrel::maintenance::environment
