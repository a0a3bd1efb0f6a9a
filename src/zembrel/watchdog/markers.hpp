// The files by which the watchdog remembers what it already flagged for a role, one per role and
// kind of flag, `<session directory>/<role>.<suffix>`: "stalled", "silent", "silent-nudged",
// "silent-escalated" (each a time line: the wall-clock epoch seconds of the write and a line
// feed; only their presence is read) and "limited" (one JSON object, no line feed). They outlive
// the watchdog process; the status board reads them as files.
//
// Every write replaces the whole file atomically (owner-only, never through a link), so a reader
// sees the old file or the new one. Writers and removers throw OsError; removing a missing marker
// is not an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::watchdog {

inline constexpr std::string_view STALLED_SUFFIX = "stalled";
inline constexpr std::string_view SILENT_SUFFIX = "silent";
inline constexpr std::string_view SILENT_NUDGED_SUFFIX = "silent-nudged";
inline constexpr std::string_view SILENT_ESCALATED_SUFFIX = "silent-escalated";
inline constexpr std::string_view LIMITED_SUFFIX = "limited";

using state::Instance;

std::string _marker_path(std::string_view root, std::string_view role, const Instance& instance,
                         std::string_view suffix);
// The time line of `clock`'s wall time, the session directory made when missing.
void _write_marker(std::string_view root, std::string_view role, const Instance& instance, std::string_view suffix,
                   clock::Clock& clock = clock::real());
void _clear_marker(std::string_view root, std::string_view role, const Instance& instance, std::string_view suffix);

// Removes "silent-nudged", then "silent-escalated"; "silent" stays. Stops at the first error.
void _clear_idle_escalation(std::string_view root, std::string_view role, const Instance& instance);

// Writes `payload` as one line with ", " and ": ", ASCII only, members in their order, no line
// feed.
void _write_limited_marker(std::string_view root, std::string_view role, const Instance& instance,
                           const nlohmann::ordered_json& payload);
// The limited marker's object as written (member order kept), or none when there is no file or
// it holds no JSON object (empty, half-written, not UTF-8, an array...) or is a pipe or device,
// which would block the pass. Throws OsError when a path that exists cannot be read (a directory
// in its place, no permission).
std::optional<nlohmann::ordered_json> _read_limited_marker(std::string_view root, std::string_view role,
                                                           const Instance& instance);

}  // namespace zembrel::watchdog
