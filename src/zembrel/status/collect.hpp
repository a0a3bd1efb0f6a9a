// Collecting the status board of one workspace session from the files other processes write: the
// agents' hand-off markers and the engine's delivery marks, the operator's pause markers, the
// watchdog's markers, the journal, the guard's denial ledger and the usage ledger (and, for the
// plan line, the configuration). Nothing is written, created or removed, so it can run at any time
// against a live workspace; every file is looked at once, when its check runs, without a lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/paths.hpp"
#include "zembrel/status/board.hpp"
#include "zembrel/status/runs.hpp"

namespace zembrel::status {

inline constexpr std::string_view STALLED_SUFFIX = "stalled";
inline constexpr std::string_view SILENT_SUFFIX = "silent";
inline constexpr std::string_view LIMITED_SUFFIX = "limited";
inline constexpr std::string_view HANDED_OFF_SUFFIX = ".handed-off";

inline constexpr double DEFAULT_UNDELIVERED_AFTER_SECONDS = 300.0;

struct CollectOptions {
    // From this age on, a ".done" marker the hand-off engine never delivered counts as stalled.
    double undelivered_after_seconds = DEFAULT_UNDELIVERED_AFTER_SECONDS;
    // The clock in epoch seconds every age is measured from; none: the current time, read once.
    std::optional<double> now{};
    // The plan line's agent choice and composer; none: the real ones.
    PlanComposer* composer = nullptr;
};

// The board of the session (root, instance). Per role of _roles, in order: paused and blocked
// items (waiting), stall, silent, usage-limit and undelivered items (stalled); then one denied item
// per role of the denial ledger and one unanswered item per "ask_timeout" line (waiting); the runs
// in flight unless the run is complete; the plan line; the saver-mode summaries and the spend line.
// A missing session directory gives an empty board. Throws only when an existing journal cannot
// be read.
Status collect(std::string_view root, const state::Instance& instance, const CollectOptions& options = {});

// The name of the session directory (under the project state directory's "s", then the legacy
// one's) whose newest entry is the newest (an empty directory counts with its own time; equal
// stamps: the first met); none when there is none. Unreadable candidates are skipped.
std::optional<std::string> latest_instance(std::string_view root);

// The pipeline roles and the head (text before the first ".") of every entry of the session
// directory that is not empty and does not begin with "s"; sorted.
std::vector<std::string> _roles(std::string_view root, const state::Instance& instance);

// The denial ledger's lines counted per "role"; blank, non-UTF-8, non-JSON and non-object lines
// and empty roles skipped; an unreadable ledger counts nothing.
std::map<std::string, int> _guard_denial_roles(std::string_view root, const state::Instance& instance);

// "<session directory>/<role>.<suffix>".
std::string _marker(std::string_view root, std::string_view role, const state::Instance& instance,
                    std::string_view suffix);

}  // namespace zembrel::status
