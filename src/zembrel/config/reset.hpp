// Resetting templates.toml to what a fresh install would seed for the agents usable now. The
// reset is three steps so that the operator sees what it destroys before anything is written:
// compute the plan (new text, templates dropped, role commands changed), back the file up, apply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zembrel/config/records.hpp"

namespace zembrel::config {

struct ResetOptions {
    std::optional<std::string> path{};                       // none: user_templates_path()
    std::optional<std::vector<std::string>> installed{};     // none: agents::detect_usable_agents()
    std::optional<AgentResolution> agent_resolution{};       // none: resolve_agent_status over `installed`
};

// The plan; writes nothing. Throws InvalidValue for a current file that is not TOML, or when
// composing a role's current command fails (an unknown tier in its role tables).
ResetPlan compute_reset(const ResetOptions& options = {});

// The backup's path, or none when the file does not exist.
std::optional<std::string> backup_templates_toml(const std::optional<std::string>& path = std::nullopt);

// Writes the plan's text as the whole file, atomically. No backup: that is the caller's step.
void apply_reset(const ResetPlan& plan, const std::optional<std::string>& path = std::nullopt);

}  // namespace zembrel::config
