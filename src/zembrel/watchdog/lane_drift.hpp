// Lane drift: roles that keep running into the guard or keep asking other roles for help. Once
// per session, when some role has reached a threshold, a one-line note naming the roles is left
// unsubmitted in the conductor's pane; "lane-drift.notified" records that the note was offered
// (typed, no conductor pane, or failed alike; a pane another writer kept is offered it next pass).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

inline constexpr int LANE_DRIFT_DENIAL_THRESHOLD = 3;
inline constexpr int LANE_DRIFT_ASK_THRESHOLD = 3;

using RoleCounts = std::map<std::string, int>;

// Over the lines of a JSON Lines file: how often each non-empty text stands under `key`. Blank,
// malformed and non-object lines are skipped; an unreadable or missing file counts nothing.
RoleCounts _count_by_role(const std::string& path, std::string_view key);

// The session's ".question" files in "asks/" counted by their "asker".
RoleCounts _ask_counts_by_asker(std::string_view root, const state::Instance& instance);

// "Possible lane drift this run: <role> (<n> guard denial(s), <m> ask(s)); ...." over the flagged
// roles in name order, or none when no role reaches a threshold.
std::optional<std::string> lane_drift_summary(std::string_view root, const state::Instance& instance);

std::string _lane_drift_notified_path(std::string_view root, const state::Instance& instance);

// Failures to find the conductor's pane or to type the note are logged and absorbed; a failure
// to write the notified file passes to the caller.
void _check_lane_drift(const Watch& watch);

}  // namespace zembrel::watchdog
