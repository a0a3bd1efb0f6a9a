/*
 * Tells an agent that is gone for good from one caught between two launches, by comparing the
 * write time of the exited pid record with the one the previous pass left in `seen`. A confirmed
 * exit goes to the turn record, the not-running marker, the log and the desktop. The marker's
 * modification time then keeps later passes quiet, even when `seen` starts out empty again.
 */
#include "zembrel/watchdog/exited_agent.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>

#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/start_check.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::watchdog {

namespace {

// The not-running marker already tells of this launch's end (it is newer than the pid record).
bool reported(const Watch& watch, const std::string& role, double record_written_at) {
    struct stat info {};
    const std::string marker = backends::common::not_running_marker_path(watch.root, role, watch.instance);
    // A marker left by an earlier launch is older than the current pid record and does not count:
    // with a record written at 200, a marker from 150 gives false and one from 230 gives true.
    return ::stat(marker.c_str(), &info) == 0 && files::modified_seconds(info) >= record_written_at;
}

}  // namespace

bool _check_exited_agent(const Watch& watch, ExitedAgents& seen, const std::string& role) {
    const std::string pid_path = backends::common::agent_pid_path(watch.root, watch.instance, role);
    const std::optional<double> exited = backends::common::exited_agent_record(pid_path);
    if (!exited) {
        // Forgetting the role breaks the row, so a later exit needs two fresh sightings.
        seen.erase(role);
        return false;
    }
    const auto before = seen.find(role);
    // Compared before `seen` is updated, because `before` points into the same map and would
    // otherwise always match. If one pass stores 100 and the next finds 100, the exit is
    // confirmed; if it finds 140, a newer launch has exited and the count starts again.
    const bool confirmed = before != seen.end() && before->second == *exited;
    seen[role] = *exited;
    // A first sighting also returns true, so the caller leaves the pane alone before anything is
    // reported.
    if (!confirmed || reported(watch, role, *exited)) return true;

    // The turn record first: the status board shows the marker only while no turn record is newer.
    state::panestate::record(watch.root, watch.instance,
                             {.role = role, .verdict = "dead", .source = "screen", .detail = "agent exited"},
                             watch.clock);
    const std::string reason = "its agent exited - the pane takes no prompts until it is started again";
    // A failed marker write must not cost the user the warning and the notification below.
    try {
        backends::common::record_not_running(watch.root, watch.instance, role, reason);
    } catch (const std::exception& error) {
        logger().warning_with_traceback("Could not record that role '" + role + "' is not running (non-fatal)", error);
    }
    logger().warning("The agent of role '" + role + "' in " + watch.root + " has exited - " +
                     "its pane takes no prompts until the agent is started again");
    notify(watch, "zembrel: agent exited", "'" + role + "' agent in " + watch.root + " has exited.");
    return true;
}

}  // namespace zembrel::watchdog
