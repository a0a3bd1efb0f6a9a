// Rungs as spec texts ("model/effort") and as agent flags ("--model m --effort e"), preset
// lookup, the recommended effort of a model, and the check of a launch command's model flags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/tiers/models.hpp"

namespace zembrel::tiers::models {

// "model/effort", or the bare model id for a rung without effort.
std::string spec_for(const Rung& rung);
// The legal rung a spec text names (trimmed, split at the first "/"), or none.
std::optional<Rung> parse_spec(std::string_view value, const Manifest* manifest = nullptr);
// "--model <id>", then " --effort <name>" when the effort is non-empty.
std::string flags_for(const Rung& rung);
std::optional<Rung> preset_rung(std::string_view name, const Manifest* manifest = nullptr);
// The flag string for a preset name or a legal spec text of the loaded manifest, or none.
std::optional<std::string> tier_flags(std::string_view value);
// The legal rung that a flag string selects with "--model" and "--effort", or none.
std::optional<Rung> rung_of_flags(std::string_view flags, const Manifest* manifest = nullptr);
// The word after the first word equal to `flag`, or none.
std::optional<std::string> _after(const std::vector<std::string>& tokens, std::string_view flag);
// The effort to use for a model when none was asked for, or none.
std::optional<std::string> effort_recommendation(std::string_view model_id, const Manifest* manifest = nullptr);
// The problem with a launch command's "--model"/"--effort" values against the loaded manifest,
// or none when there is nothing to report.
std::optional<std::string> check_command(std::string_view command);

}  // namespace zembrel::tiers::models
