// Rung capability and hop cost, and the ladder of rungs that the tier scale and the budget
// ceiling walk: every rung sorted by capability, less those another rung beats on both counts.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zembrel/tiers/models.hpp"

namespace zembrel::tiers::models {

// Which volume multiplier of an effort a cost uses: the expected, lowest or highest.
enum class Which { volume, volume_min, volume_max };

// Every operation taking `const Manifest* manifest` uses the loaded manifest when it is null.
bool is_legal(const Rung& rung, const Manifest* manifest = nullptr);
double capability(const Rung& rung, const Manifest* manifest = nullptr);
double price_per_token(std::string_view model_id, const Manifest* manifest = nullptr);
double _volume(const Rung& rung, const Manifest& manifest, Which which = Which::volume);
// Dollars for one hop on the rung.
double expected_cost(const Rung& rung, const Manifest* manifest = nullptr, Which which = Which::volume);
std::vector<Rung> all_rungs(const Manifest* manifest = nullptr);
bool _dominated(const Rung& a, const std::vector<Rung>& others, const Manifest& manifest);
Manifest _derive(const Manifest& manifest);
const std::vector<Rung>& ladder(const Manifest& manifest);
const std::vector<Rung>& full_ladder(const Manifest& manifest);
// Index of the first ladder rung equal to `rung`; none when it is not on the ladder.
std::optional<int> position(const Rung& rung, const Manifest* manifest = nullptr);
// The lowest position a non-privileged dispatcher may demote the rung to; none off the ladder.
std::optional<int> demote_floor(const Rung& rung, const Manifest* manifest = nullptr);

}  // namespace zembrel::tiers::models
