// The run-complete backstop: a "run.complete" marker is reported to the chief through the
// hand-off engine on every pass (the engine reports each marker once, whichever process gets there
// first), and a reviewer sitting idle at the end of a run not led by the conductor, not blocked
// and with deferrals on record, gets the marker it forgot written for it.
#pragma once

#include <string>
#include <string_view>

#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

inline constexpr std::string_view BACKSTOP_LINE = "(watchdog backstop - reviewer forgot to write this marker)";

// "conductor" when the run is led by the conductor ("conductor-run" is a file), else "reviewer".
std::string _run_complete_finishing_role(std::string_view root, const state::Instance& instance);

void _check_run_complete_backstop(const Watch& watch);

// `is_idle`: the pass's idle verdict for the role's pane. A failed write of the marker passes to
// the caller and is tried again on a later pass.
void _maybe_write_missing_run_complete(const Watch& watch, std::string_view role, bool is_idle);

}  // namespace zembrel::watchdog
