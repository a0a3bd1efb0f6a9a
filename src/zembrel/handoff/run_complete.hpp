// Telling the chief, once per run-complete marker, that a run is over: a notice typed into the
// chief's pane and left unsubmitted (the review, who dispatched the run and, unless the user opted
// out, the open deferrals with an instruction to triage them), and a desktop notification with the
// ledger's counts. The Stop hook and the watchdog both call this; the ".notified" sibling of the
// marker and a non-blocking lock on "run.complete.lock" make one of them report, once.
#pragma once

#include <string>
#include <vector>

#include "zembrel/handoff/context.hpp"
#include "zembrel/state/deferrals.hpp"

namespace zembrel::handoff {

inline constexpr std::string_view RUN_COMPLETE_LOCK_FILE = "run.complete.lock";

inline constexpr std::string_view TRIAGE_INSTRUCTION =
    "Triage before routing: for each open item, confirm from the pointer that it is real work nobody did, not "
    "something the run already handled or a speculative nice-to-have. Drop the ones that don't hold up. Route what "
    "survives - to conductor if it owns this backlog, otherwise dispatch or raise it yourself. Nothing else was told "
    "about these items.";

// Reports the run when its marker was not reported yet; `finishing_role`'s pane is split when the
// chief's pane has to be opened. Failures of the notice and of the notification are logged, never
// raised; the marker is marked reported in every case that got past the once-only test but one:
// a chief's pane that another of the tool's writers kept has had nothing typed, and then nothing
// is posted or marked either, so the next caller (the watchdog's next pass) reports the run.
void _surface_deferrals(const Context& ctx, const std::string& finishing_role);

struct ChiefNotice {
    std::string marker_path{};
    std::vector<state::deferrals::Entry> entries{};
    std::string finishing_role{};
    bool ledger_suppressed = false;
};

// Composes the notice and types it into the chief's pane (revealed when missing) without
// submitting. Never lets an ordinary error escape. False only when another writer kept the chief's
// pane, so that nothing was typed; true when the notice was typed, dropped or failed.
bool _notify_chief(const Context& ctx, const ChiefNotice& notice);

// "Reviewer PASSed the run you dispatched" / "... a run dispatched by <role>" / "... a run".
std::string _opener(const std::optional<std::string>& dispatcher);

}  // namespace zembrel::handoff
