// Recording one agent turn in the usage ledger: the Stop hook asks the agent for the model calls
// its transcript gained since the previous turn, groups them by model, prices them, and appends one
// row per model to the session ledger and the project history. How far each transcript has been
// accounted for is kept per role in "usage-offsets-<role>.json", stored before the rows are
// written, so a call is counted at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zembrel/agents/usage_records.hpp"
#include "zembrel/tiers/models.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/tiers/session.hpp"
#include "zembrel/tiers/usage.hpp"

namespace zembrel::tiers::usage {

// The current agent's transcript reader (its adapter's `usage_since`): the calls after `offset`
// and where to continue, or none when the agent keeps no transcript or it cannot be read.
using UsageSince = std::function<std::optional<agents::UsageSlice>(
    const std::optional<std::string>& session_id, const std::optional<std::string>& transcript_path,
    std::int64_t offset)>;

// One ended turn as the Stop hook sees it.
struct Turn {
    std::string role{};
    nlohmann::ordered_json payload{};  // the hook input ("session_id", "transcript_path")
    UsageSince usage_since{};          // called inside, so an unknown agent is caught like any failure
    clock::Clock* clock = nullptr;   // the rows' "ts"; the real clock when null
};

// Records the turn and returns the rows written; empty when nothing was recorded. Never throws:
// a failure is logged as "Could not record usage for '<role>'" with its trace on "zembrel.usage".
Rows record_turn(std::string_view root, const std::optional<std::string>& instance, const Turn& turn);

// As record_turn, but failures reach the caller.
Rows _record_turn(std::string_view root, const std::optional<std::string>& instance, const Turn& turn);

// The row context of one turn.
struct RowContext {
    std::string role{};
    std::optional<std::string> instance{};
    std::optional<std::string> session_id{};
    tiers::PaneTune tune{};
    std::optional<std::string> size{};
    const tiers::models::Manifest* manifest = nullptr;  // the loaded one when null
    double ts = 0.0;
};

// One row per model (matched to the manifest), in the order models first appear in `calls`.
Rows _rows_for_turn(const std::vector<agents::Usage>& calls, const RowContext& context);

// The stored offset of a transcript key; 0 for anything but a non-negative integer.
std::int64_t _read_offset(const std::string& path, const std::string& transcript);

// Stores the offset of a transcript key, keeping the other keys, atomically under a lock.
void _write_offset(const std::string& path, const std::string& transcript, std::int64_t offset);

// Appends the rows as compact JSON lines in one write.
void _append(const std::string& path, const Rows& rows);

}  // namespace zembrel::tiers::usage
