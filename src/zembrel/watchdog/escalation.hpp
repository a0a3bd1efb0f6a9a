// The watchdog's pane findings and the one road by which they reach a role: a stalled pane, a
// role that finished silently without a completion marker, and a completion marker whose
// hand-off never went out. Each handler acts once per episode, kept in the role's marker files,
// and tells the dispatching role with a prompt that begins "[supervision]", else the user by a
// desktop notification. Errors of the backend and of the marker writes pass to the caller (the
// pass logs them); a lost journal event does not stop an escalation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/backends/base.hpp"
#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

// Typed into a silent role's own pane on its first silent episode.
inline constexpr std::string_view IDLE_NUDGE =
    "Your turn ended without a completion marker, so nothing was handed off and the pipeline is stalled behind "
    "this pane. If your task is finished, write your completion marker now, exactly as the Completion section of "
    "your instructions describes - that is what hands your work to the next role, and reporting what you did is not "
    "a substitute for it. If work remains, continue it now and write the marker when it is done. If you are "
    "blocked on someone else's decision, write the .blocked marker with its `gap:` line instead. Do not stop to "
    "report to the user.";

// The retry file beside a role's markers; it covers the role's undelivered marker while it is at
// least as new as that marker.
inline constexpr std::string_view HANDOFF_RETRIED_SUFFIX = "handoff-retried";

// Types `text` into the dispatcher's pane (submitted when `auto_handoff`). None when the role has
// no pane; else what became of the notice. The escalations count it delivered once the backend had
// it, whether or not the agent became ready; a pane too busy to type into is not a delivery.
std::optional<Notice> _wake_dispatcher(const Watch& watch, const std::string& dispatcher, const std::string& text,
                                       const AgentsByRole& agents_by_role, bool auto_handoff);

// A pane judged stalled: the stalled marker is (re)written on every call; the first call of an
// episode also journals "stalled" and tells the dispatcher, else the user.
void _handle_stall(const Watch& watch, const std::string& role, const Escalation& escalation);

// A role idle without a completion marker while it has work to pass on. First episode: the nudge
// typed into its own pane (`pane`; none skips this stage); second: the dispatcher, else the user;
// later ones: only the "idle" journal event. A nudge the pane was too busy for leaves the episode
// unhandled, so the next pass takes it up again.
void _handle_idle_completion(const Watch& watch, const std::string& role, const backends::PanePtr& pane,
                             const Escalation& escalation);

// A completion marker left without its hand-off: the hand-off engine runs it once more for this
// write of the marker; when that delivers nothing (or fails) the dispatcher, else the user, hears
// that the run is stalled. A marker written again later gets a retry of its own.
void _handle_undelivered_handoff(const Watch& watch, const std::string& role, const Escalation& escalation);

// The newest write time of the role's ".done"/".blocked" markers that have no ".handed-off", or
// none.
std::optional<double> _undelivered_marker_time(std::string_view root, std::string_view role,
                                               const state::Instance& instance);

}  // namespace zembrel::watchdog
