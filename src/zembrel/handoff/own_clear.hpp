// The pane whose Stop hook carries a hand-off is busy until that hook ends, and an interrupt key
// there aborts the hook: nothing typed, nothing journaled. A new topic that clears the finishing
// role's own pane (the conductor's) therefore leaves that pane alone while the hook runs and asks
// for the clear in "<role>.clear-pending" (session directory, one JSON object). Once the hand-off
// is delivered and recorded, the hook starts a detached copy of itself (CLEAR_AFTER_TURN_OPTION
// naming the hook's pid on its command line, which no pane or child inherits) that waits,
// bounded, for the hook to end and the pane to show its turn over, and only then clears it, the
// pane's writer lock held; a turn started meanwhile keeps its conversation. A hand-off to the role
// waits for the clear (_await_own_clear), so its prompt goes into the new conversation. The request
// names the processes it waits on (the hook, then the detached clear the hook hands it to), so
// that a hand-off that finds them all gone (a clear killed on its way) does not wait for what will
// never come, and clears the pane itself before typing into it.
//
// Every interrupt the hand-off sends is noted in "<role>.tool-interrupt" (the clock's time), so the
// watchdog does not take the "Interrupted" line it leaves for the user's own interrupt.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/backends/base.hpp"
#include "zembrel/handoff/context.hpp"

namespace zembrel::handoff {

// The word "--clear-after-turn=<hook pid>" on the command line of the detached clear the Stop
// hook starts. Never an environment variable: one exported in the shell that builds a workspace
// would reach every pane's Stop hook, which would then skip its hand-off.
inline constexpr std::string_view CLEAR_AFTER_TURN_OPTION = "--clear-after-turn=";

// How long the detached clear waits for the hook to end, then for the pane to show its turn over,
// and how often it looks.
inline constexpr double OWN_CLEAR_HOOK_WAIT_SECONDS = 120.0;
inline constexpr double OWN_CLEAR_TURN_END_WAIT_SECONDS = 30.0;
inline constexpr double OWN_CLEAR_POLL_SECONDS = 0.1;
// How long a hand-off to a role whose clear is asked for waits for it; and the age past which a
// request that names no process (an older build's) is taken for one whose clear was killed (the
// clear gives up earlier).
inline constexpr double OWN_CLEAR_AWAIT_SECONDS = 60.0;
inline constexpr double OWN_CLEAR_ABANDONED_SECONDS =
    OWN_CLEAR_HOOK_WAIT_SECONDS + OWN_CLEAR_TURN_END_WAIT_SECONDS + 30.0;

// A process a request waits on: its pid and its start time (epoch seconds, none where the system
// does not tell), which tells it from a later process the system gave the same pid.
struct ClearProcess {
    pid_t pid = 0;
    std::optional<double> started_at{};
    bool operator==(const ClearProcess&) const = default;
};

struct PendingClear {
    double at = 0.0;  // when the hand-off asked for it (the clock's wall time)
    backends::AgentName agent{};
    std::string reason{};
    std::optional<std::string> run_id{};
    // The Stop hook that asked for it (this process, when none is given), and the detached clear
    // that hook started. Both none in a request an older build wrote.
    std::optional<ClearProcess> hook{};
    std::optional<ClearProcess> clearer{};
};

// The process `pid` as a request names it (its start time read now); none when it is not running.
std::optional<ClearProcess> clear_process(pid_t pid);

// Whether the request's clear can still happen: some process it names runs (the same process, by
// its start time, not one that was given its pid later). None for a request that names none.
std::optional<bool> _own_clear_alive(const PendingClear& clear);

std::string own_clear_pending_path(std::string_view root, std::string_view role, const state::Instance& instance);

// Records the clear of the caller's own pane for after its turn; a failure is logged, not raised.
void _defer_own_clear(const Context& ctx, const std::string& role, const PendingClear& clear);

// Names the detached clear `clearer` in the role's request asked for at `at` (the hook calls this
// before it ends, so the request always names a process that runs while its clear is under way);
// a request another hand-off wrote since is left alone. A failure is logged, not raised.
void _hand_own_clear_to(std::string_view root, std::string_view role, const state::Instance& instance, double at,
                        const ClearProcess& clearer);

// The clear asked for the role and not yet done; none when there is none or it cannot be read.
std::optional<PendingClear> _pending_own_clear(std::string_view root, std::string_view role,
                                               const state::Instance& instance);

// The detached clear: waits until `hook_pid` has ended and the role's pane shows its turn over
// (each at most the bounds above), then clears the pane as a new topic does, unless a turn
// started or a hand-off to the role was recorded since the clear was asked for. Journals
// "cleared" or "clear_skipped" (also "turn did not end", "new work arrived"); the request is
// removed only after that record, so a clear stopped on its way leaves it on file (a later
// request replaces it).
void _clear_after_turn(const Context& ctx, const std::string& role, pid_t hook_pid);

// Before a hand-off types into the role's pane: when its own clear is asked for and not yet done,
// waits for it (at most OWN_CLEAR_AWAIT_SECONDS), so the prompt reaches the new conversation
// instead of being cleared away or keeping the old one. Never for the caller's own pane, and never
// holding the pane's writer lock while it waits. A request whose processes are all gone is not
// waited for (or no longer, once they are seen gone): its clear is done here, as the detached
// clear would have done it (after the pane shows its turn over, unless work reached the role
// since), the pane's writer lock held. A request that names no process is not waited for once
// older than OWN_CLEAR_ABANDONED_SECONDS, and then left as it is. False when the clear was still
// asked for at the end.
bool _await_own_clear(const Context& ctx, const std::string& role);

// Notes that the hand-off is about to send the role's pane an interrupt key.
void _record_tool_interrupt(const Context& ctx, const std::string& role);

// Whether an interrupt shown in the role's pane is the tool's: the hand-off sent one, and the
// role's turn record is not newer than it (a turn started since would be the user's to stop).
// `now`: wall-clock seconds the turn record's age is judged by (the real clock when none).
bool interrupted_by_tool(std::string_view root, std::string_view role, const state::Instance& instance,
                         std::optional<double> now = std::nullopt);

}  // namespace zembrel::handoff
