/*
 * Closes out a run from the watchdog's side: it passes the deferrals on once the run-complete
 * marker exists, and writes that marker for a reviewer who went idle without it. Both steps decide
 * from files on disk and the idle verdict passed in, and keep nothing in memory between passes.
 */
#include "zembrel/watchdog/backstop.hpp"

#include "zembrel/handoff/run_complete.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::watchdog {

std::string _run_complete_finishing_role(std::string_view root, const state::Instance& instance) {
    return files::is_file(state::conductor_run_marker_path(root, instance)) ? "conductor" : "reviewer";
}

void _check_run_complete_backstop(const Watch& watch) {
    if (!files::is_file(state::run_complete_marker_path(watch.root, watch.instance))) return;
    handoff::_surface_deferrals(watch.handoff(), _run_complete_finishing_role(watch.root, watch.instance));
}

void _maybe_write_missing_run_complete(const Watch& watch, std::string_view role, bool is_idle) {
    if (role != "reviewer" || !is_idle) return;
    if (files::is_file(state::conductor_run_marker_path(watch.root, watch.instance))) return;
    const std::string marker = state::run_complete_marker_path(watch.root, watch.instance);
    if (files::is_file(marker)) return;
    if (files::is_file(state::blocked_marker_path(watch.root, "reviewer", watch.instance))) return;
    if (state::deferrals::read_ledger(watch.root, watch.instance).empty()) return;
    // The marker goes to disk before the report: a write that throws leaves nothing surfaced, and
    // once it succeeds the marker test above ends later calls early.
    state::write_state_file(marker, std::string(BACKSTOP_LINE) + "\n");
    handoff::_surface_deferrals(watch.handoff(), "reviewer");
}

}  // namespace zembrel::watchdog
