// The watchdog: one long-lived process per workspace session (`zembrel watchdog`), spawned when
// the workspace is built. Every interval it runs one pass: the workspace as a whole first (run
// completion, lane drift, the item under supervision), then every pane in the backend's order,
// each decided in a fixed order: paused or interrupted by the user, usage-limited, stalled, a
// hand-off left undelivered, a silent completion, and the missing run-complete marker.
//
// What a pass remembers of the panes (the stall and idle clocks) lives in `Memory`, on the
// monotonic clock; what it has reported lives in marker files, so a restarted watchdog does not
// report an episode twice. A pass never ends the process: an error of one pane is logged and the
// pass goes on with the next; an error of the workspace-level steps ends that pass only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

// The command line's defaults.
inline constexpr int DEFAULT_INTERVAL_SECONDS = 300;
inline constexpr int DEFAULT_STALL_AFTER_SECONDS = 600;

// Per-process memory of the panes, by role; never pruned, never persisted.
struct Memory {
    std::map<std::string, backends::StallRecord> last_seen{};
    std::map<std::string, backends::common::IdleRecord> last_idle{};
};

struct PassOptions {
    double stall_after_seconds = DEFAULT_STALL_AFTER_SECONDS;
    double idle_after_seconds = DEFAULT_STALL_AFTER_SECONDS;
    bool auto_resume = true;
    double resume_after_seconds = 0.0;
};

struct WatchOptions {
    double interval_seconds = DEFAULT_INTERVAL_SECONDS;
    double stall_after_seconds = DEFAULT_STALL_AFTER_SECONDS;
    // None: the stall threshold.
    std::optional<double> idle_after_seconds{};
    bool auto_resume = true;
    double resume_after_seconds = 0.0;
    // How many passes to run; none runs until the process is interrupted (tests stop early).
    std::optional<long> passes{};
};

// Logs what it watches, then runs a pass, sleeps the interval on the watch's clock, and again.
// Errors of a pass are logged ("Watchdog poll failed - continuing") and never end the loop; a
// pass that finds the workspace gone (no pane left, on a second look too) ends it.
void run_watchdog(const Watch& watch, const WatchOptions& options);

// One pass. Errors of the workspace-level steps pass to the caller; a pane whose probe or
// handler fails is logged on its own and the pass goes on with the next pane. False when the
// terminal program showed the workspace without a pane (nothing was checked).
bool _check_once(const Watch& watch, Memory& memory, const PassOptions& options);

}  // namespace zembrel::watchdog
