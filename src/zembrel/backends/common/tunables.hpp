// The waits, poll intervals and attempt counts of the shared pane procedures, and the pacing
// record that carries them with the clock every one of those waits goes through. The constants
// are the defaults; tests pass a FakeClock, so no test waits for real.
#pragma once

#include "zembrel/backends/base.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::backends::common {

using backends::DEFAULT_MAX_ITEMS;

// Readiness wait of the tmux and cmux backends: how long, and how often to capture.
inline constexpr double CLAUDE_READY_TIMEOUT_SECONDS = 15;
inline constexpr double CLAUDE_READY_POLL_INTERVAL_SECONDS = 0.25;
// Submit confirmation of a typed prompt. The agent clears its input within tens of milliseconds
// of the Enter; the hand-off's hook waits on this before it can end.
inline constexpr double SUBMIT_CONFIRM_TIMEOUT_SECONDS = 3;
inline constexpr double SUBMIT_CONFIRM_POLL_INTERVAL_SECONDS = 0.05;
// How long a prompt pasted without Enter is given to show in the agent's input: an agent still
// starting a new session may never draw what reached it.
inline constexpr double PREFILL_SHOWN_TIMEOUT_SECONDS = 5;
// Most Enter presses for one prompt or one retune line.
inline constexpr int SUBMIT_MAX_ATTEMPTS = 3;
// A retune line's on-screen confirmation.
inline constexpr double RETUNE_EFFECT_TIMEOUT_SECONDS = 6.0;
inline constexpr double RETUNE_EFFECT_POLL_INTERVAL_SECONDS = 0.25;
// A relaunch: the agent's session-end record, then the shell probe.
inline constexpr double RELAUNCH_EXIT_TIMEOUT_SECONDS = 15.0;
inline constexpr double RELAUNCH_EXIT_POLL_INTERVAL_SECONDS = 0.25;
inline constexpr double RELAUNCH_SHELL_PROBE_INTERVAL_SECONDS = 0.5;
inline constexpr double RELAUNCH_SHELL_TIMEOUT_SECONDS = 10.0;
// One interrupt press is given this long to take effect; at most this many presses.
inline constexpr double INTERRUPT_CONFIRM_TIMEOUT_SECONDS = 4.0;
inline constexpr double INTERRUPT_CONFIRM_POLL_INTERVAL_SECONDS = 0.25;
inline constexpr int INTERRUPT_MAX_ATTEMPTS = 3;
// Claude Code quits on a second press of its clear key (Ctrl-C) within about a second of the
// first, the press that emptied a text included: nothing presses it again before this has passed.
inline constexpr double CLEAR_KEY_EXIT_WINDOW_SECONDS = 1.5;
// The settle wait of a fresh pane.
inline constexpr double PANE_SETTLE_POLL_INTERVAL_SECONDS = 0.1;
inline constexpr double PANE_SETTLE_TIMEOUT_SECONDS = 3.0;
// Column rebalancing: the tolerated error in cells and the most border-nudge passes.
inline constexpr int REBALANCE_TOL_CELLS = 2;
inline constexpr int REBALANCE_MAX_ITERS = 8;

struct Tunables {
    double claude_ready_timeout_seconds = CLAUDE_READY_TIMEOUT_SECONDS;
    double claude_ready_poll_interval_seconds = CLAUDE_READY_POLL_INTERVAL_SECONDS;
    double submit_confirm_timeout_seconds = SUBMIT_CONFIRM_TIMEOUT_SECONDS;
    double submit_confirm_poll_interval_seconds = SUBMIT_CONFIRM_POLL_INTERVAL_SECONDS;
    int submit_max_attempts = SUBMIT_MAX_ATTEMPTS;
    double prefill_shown_timeout_seconds = PREFILL_SHOWN_TIMEOUT_SECONDS;
    double retune_effect_timeout_seconds = RETUNE_EFFECT_TIMEOUT_SECONDS;
    double retune_effect_poll_interval_seconds = RETUNE_EFFECT_POLL_INTERVAL_SECONDS;
    double relaunch_exit_timeout_seconds = RELAUNCH_EXIT_TIMEOUT_SECONDS;
    double relaunch_exit_poll_interval_seconds = RELAUNCH_EXIT_POLL_INTERVAL_SECONDS;
    double relaunch_shell_probe_interval_seconds = RELAUNCH_SHELL_PROBE_INTERVAL_SECONDS;
    double relaunch_shell_timeout_seconds = RELAUNCH_SHELL_TIMEOUT_SECONDS;
    double interrupt_confirm_timeout_seconds = INTERRUPT_CONFIRM_TIMEOUT_SECONDS;
    double interrupt_confirm_poll_interval_seconds = INTERRUPT_CONFIRM_POLL_INTERVAL_SECONDS;
    int interrupt_max_attempts = INTERRUPT_MAX_ATTEMPTS;
    double clear_key_exit_window_seconds = CLEAR_KEY_EXIT_WINDOW_SECONDS;
    double pane_settle_poll_interval_seconds = PANE_SETTLE_POLL_INTERVAL_SECONDS;
    double pane_settle_timeout_seconds = PANE_SETTLE_TIMEOUT_SECONDS;
    int rebalance_tol_cells = REBALANCE_TOL_CELLS;
    int rebalance_max_iters = REBALANCE_MAX_ITERS;
};

// The clock and tunables one backend object drives its panes with.
struct Pacing {
    clock::Clock* clock = nullptr;  // clock::real() when null
    Tunables tunables{};

    clock::Clock& clock_ref() const { return clock != nullptr ? *clock : clock::real(); }
};

}  // namespace zembrel::backends::common
