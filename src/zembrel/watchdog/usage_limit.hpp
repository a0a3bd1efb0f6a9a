// A pane whose agent ran out of its usage allowance: recorded in the role's limited marker on
// the first sighting (journal "usage_limited", a notification), sent the resume prompt once the
// limit has reset, and judged again a minute later (the banner gone ends the episode; still
// there starts a new one). The episode lives only in the marker; all times are wall-clock epoch
// seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zembrel/agents/base.hpp"
#include "zembrel/backends/base.hpp"
#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

// From the sighting to the resume when the banner gave no reset time.
inline constexpr double RESUME_FALLBACK_SECONDS = 3600.0;
// From a delivered resume prompt to the next judgement of the limit.
inline constexpr double RESUME_COOLDOWN_SECONDS = 60.0;
inline constexpr std::string_view NUDGE = "Your usage limit has reset. Please continue exactly where you left off.";

// The reset time plus the extra delay; with no reset time, an hour after the sighting (no delay).
double _compute_resume_at(double detected_at, std::optional<double> reset_at, double resume_after_seconds);

// "zembrel: usage limit", first sighting or still limited after a resume.
void _notify_usage_limit(const Watch& watch, const std::string& role, bool still_limited);

struct UsageLimitCheck {
    std::string role;
    backends::PanePtr pane;
    std::optional<agents::UsageLimit> limit;            // this pass's reading of the screen
    std::optional<nlohmann::ordered_json> marker;       // the role's limited marker as read
    double now = 0.0;                                   // wall-clock epoch seconds
    bool auto_resume = true;
    double resume_after_seconds = 0.0;
    bool auto_handoff = true;
    backends::AgentName agent_name{};
};

// One pass of the episode's state machine (see the header). Without automatic resume an episode
// ends once its resume time has passed and the screen no longer shows the limit, so the pane is
// supervised again. A failed resume delivery is logged and tried again next pass; marker and
// notification errors pass to the caller.
void _handle_usage_limit(const Watch& watch, const UsageLimitCheck& check);

}  // namespace zembrel::watchdog
