// Reading a Claude pane's captured screen: is a turn running, did the user interrupt it, has the
// account hit a usage limit and when does it lift. Pure functions of the text (the reset time
// also reads the given time and the time-zone database); the patterns are compiled once. The
// input box is found as input_box reads it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "zembrel/agents/base.hpp"

namespace zembrel::agents::claude_screen {

// "esc to interrupt" (or "escape"), any case, any white space between the words. Or, where the
// input box is drawn, what a narrow pane leaves of it: the hint cut short with "…" at the end of
// the status line under the box ("⏵⏵ auto mode on · esc to…"), or the spinner line of a running
// turn above the box ("✻ Proofing…", only indented and blank rows between them).
bool is_busy(std::string_view screen);

// "Interrupted" as a word, then at most 40 characters (line breaks included), then "What should
// Claude do instead", any case.
bool user_interrupted(std::string_view screen);

// The usage-limit notice on the screen, or none. `raw` runs from the notice to the end of its
// line; `reset_at` comes from the first reset phrase anywhere on the screen ("resets [Jan 5 at]
// 3:30pm (Zone/Name)"), resolved against `now` (epoch seconds), and is none without a zone name,
// with a zone that is not a well-formed key the database holds, or with a time or date that does
// not exist.
std::optional<UsageLimit> usage_limit(std::string_view screen, double now);

// A 12-hour clock time ("3:45 p.m.", "11am") as (hour, minute) on the 24-hour clock, or none.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view time);

// The instant a reset phrase names: the next `time` (or the next `mday` at `time`) in zone
// `zone`, counted from `now`. None without a zone or when any part does not resolve.
std::optional<double> resolve_reset_at(const std::optional<std::string>& mday, std::string_view time,
                                       const std::optional<std::string>& zone, double now);

}  // namespace zembrel::agents::claude_screen
