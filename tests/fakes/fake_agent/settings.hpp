// The fake's own controls, read once from its environment at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent.hpp"

namespace fake_agent {

enum class Mode { normal, never_ready, ignore_enter };

struct Settings {
    Mode mode = Mode::normal;
    double busy_seconds = 0.3;
    double ready_delay = 0.0;
    std::int64_t ignore_enters = 0;
    std::int64_t lose_pastes = 0;  // the first pastes, never drawn
    bool interrupt_restores = false;  // an interrupted turn's prompt goes back into the input
    // Claude Code's full-screen layout (FAKE_AGENT_FULL_SCREEN=1): the screen ends at the input's
    // last text row once the rows down to it fill the terminal.
    bool full_screen = false;
    double hook_timeout = 60.0;
    int max_stop_blocks = 3;
    std::string log_path;           // empty: no log
    std::string script;             // commands added to every prompt
    std::vector<std::string> models;  // the model catalogue
    std::string default_model;
    std::string role;               // empty when the pane has none
    std::string marker_dir;
};

// Reads the FAKE_AGENT_* controls for a pane of `role` (empty: none); the per-role forms
// (FAKE_AGENT_MODE_<role>, FAKE_AGENT_SCRIPT_<role>, FAKE_AGENT_LOSE_PASTES_<role>) win over the plain ones.
// Throws std::invalid_argument for a value it cannot read.
Settings read_settings(AgentKind kind, const std::string& role);

// The role of the pane: ZEMBREL_ROLE, else the part of a "--name" value after its last "-".
// Only lower-case letters form a role; anything else reads as no role.
std::string pane_role(const std::optional<std::string>& session_name);

}  // namespace fake_agent
