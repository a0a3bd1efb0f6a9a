// The spend size of a saver session ("small", "medium" or "large": the bucket whose budget its
// projected spend is held against) and the marker that the budget check already reported the
// crossing of that budget, both in the session directory.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/tiers/tiers.hpp"

namespace zembrel::tiers::budget {

using tiers::SessionRef;

inline constexpr std::array<std::string_view, 3> SIZE_NAMES{"small", "medium", "large"};

// `size` when it is exactly one of SIZE_NAMES, else none (no trimming, no case folding).
std::optional<std::string> normalize_size(const std::optional<std::string>& size);

// The session's size word; none outside saver mode or when the file is missing, unreadable or
// holds no size word. Throws InvalidValue for a file that is not UTF-8.
std::optional<std::string> read_size(const SessionRef& session);

// Stores `size` verbatim (atomically) and deletes the crossing marker, re-arming the check.
// Failures are logged as warnings on "zembrel.budget" and not raised.
void set_size(const SessionRef& session, const std::string& size);

// Whether the crossing marker exists as a regular file.
bool is_crossed(const SessionRef& session);

// Creates the crossing marker with O_CREAT|O_EXCL, so exactly one process wins a crossing.
// False only when the marker already existed; any other failure is logged as a warning and
// counts as won (the next check may report the crossing again).
bool mark_crossed(const SessionRef& session);

}  // namespace zembrel::tiers::budget
