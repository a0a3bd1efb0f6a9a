// Item supervision: every pass folds the current run from the journal and watches its item. An
// item that keeps bouncing back blocked is reported to the chief once per new bounce count (the
// bounce breaker); an item held longer than its dispatcher's stated expectation is reported to
// that dispatcher once per dispatch (the overrun trigger). What was reported is kept in
// "supervision/<key>.breaker-notified" and "<key>.timing-notified" under the session directory,
// keyed by the item's text, or by "run:" and the run id for a run without an item. These reports
// go only to panes: a missing pane gets nothing, and no notification stands in for it; a pane
// another of the tool's writers kept is not reported to, and the next pass tries again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/state/journal_fold.hpp"
#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

inline constexpr int BOUNCE_BREAKER_THRESHOLD = 2;

// The current run's item as the pass supervises it.
struct Supervised {
    state::journal::ItemState state;
    std::string run_id;
    bool operator==(const Supervised&) const = default;

    // The text the notified files are keyed by.
    std::string key_text() const { return state.item ? *state.item : "run:" + run_id; }
};

// Seconds of an expectation such as "90", "10m", "1.5h", "2 D"; none for anything else
// ("1h30m", "-5m", "1e3", empty).
std::optional<double> parse_expect_seconds(const std::optional<std::string>& expect);

std::string _supervision_dir(std::string_view root, const state::Instance& instance);
// The first 16 hexadecimal digits of the SHA-1 of the text.
std::string _item_key(std::string_view item);
std::string _timing_notified_path(std::string_view root, const state::Instance& instance, std::string_view item);
std::string _breaker_notified_path(std::string_view root, const state::Instance& instance, std::string_view item);

// The run `run_id` (the one stored with the workspace) folded from the journal; none without a
// run id or when no dispatcher role has dispatched in that run. Journal errors pass to the caller.
std::optional<Supervised> _resolve_supervision_state(const Watch& watch, const std::optional<std::string>& run_id);

// Nothing for no state or a completed run; otherwise the bounce breaker, then the overrun
// trigger, their errors logged ("Supervision pass failed (non-fatal)") and absorbed.
void _check_supervision(const Watch& watch, const std::optional<Supervised>& supervised,
                        const AgentsByRole& agents_by_role, bool auto_handoff);

void _check_bounce_breaker(const Watch& watch, const Supervised& supervised, const AgentsByRole& agents_by_role,
                           bool auto_handoff);
void _check_timing_trigger(const Watch& watch, const Supervised& supervised, const AgentsByRole& agents_by_role,
                           bool auto_handoff);

}  // namespace zembrel::watchdog
