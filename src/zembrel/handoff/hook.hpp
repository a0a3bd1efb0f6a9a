// The Stop hook, `zembrel-handoff`: the short-lived process an agent's Stop hook starts in the
// pane whose agent just ended its turn. It records the turn end and the turn's usage, picks the
// backend and runs the hand-off; a role that stopped without a marker is nagged, a completed run
// reported to the chief.
//
// It fails open: every internal error ends with status 0 after a log line on standard error.
// Standard output carries at most its one answer line to the agent, a JSON "block" decision:
// the nag for a missing marker, or the error block when a failure may have left work unhanded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/backends/base.hpp"
#include "zembrel/handoff/context.hpp"

namespace zembrel::handoff {

inline constexpr double NAG_COOLDOWN_SECONDS = 30.0;

using Payload = nlohmann::ordered_json;
using Output = std::function<void(std::string_view)>;

// The hook's outside world, so tests run it with a recording backend, a fake clock and captured
// streams. default_hook_services() is the real one.
struct HookServices {
    std::function<std::optional<std::string>(const char* name)> getenv;
    std::function<std::string()> read_input;
    Output write_output;
    std::function<std::unique_ptr<backends::TerminalBackend>()> get_backend;
    // The GUI peer: a request answered with a reply map (or none), and a notification.
    std::function<std::optional<Payload>(std::string_view kind, const Payload& payload)> gui_request;
    std::function<void(std::string_view kind, const Payload& payload)> gui_notify;
    // Starts this command again, detached, as the clear of the caller's own pane that waits for
    // this hook's end (own_clear.hpp; none: not started); gives the pid of the process started.
    std::function<pid_t()> start_clear_after_turn{};
    // In that detached clear only: the hook's pid its command line gave (clear_after_turn_word).
    std::optional<std::string> clear_after_turn{};
    clock::Clock* clock = nullptr;
};

HookServices default_hook_services();

// The process entry of the "handoff" token. Returns the exit status: 0; 1 when a marker was left
// undelivered or the hand-off failed without the error block answer; or the status a backend
// that cannot run asked for (after the GUI notification). The hand-off runs with the stopping role
// as its caller; when it asked for that role's own pane to be cleared, the clear is started after
// the hand-off. With `clear_after_turn` given, the process is that clear and does nothing else.
int main(const HookServices& services);

// The hook pid of a "--clear-after-turn=<pid>" word (CLEAR_AFTER_TURN_OPTION) among the command's
// words; none when there is none. Only the Stop hook's own detached clear is started with it.
std::optional<std::string> clear_after_turn_word(const std::vector<std::string>& words);

// The pid a "--clear-after-turn=" word gives: a whole number from 1 to the largest pid_t; none for
// anything else (which main refuses, saying so, and ends with 0 as a hook does).
std::optional<pid_t> hook_pid_of(std::string_view text);

// The stop needs no terminal, decided from files alone: no fresh marker with text, no nag due
// (none owed, or inside its cooldown with no run started since), no finished run left to report.
// Records the idle turn that _maybe_nag_missing_marker would; false when _run must decide.
bool _quiet_stop(const std::string& root, const std::string& role, const state::Instance& instance,
                 clock::Clock& clock);

// The hand-off, the nag when nothing was handed off, and run-complete reporting.
// Returns false when the role's marker was left undelivered (the hook then ends with status 1,
// which the agent program reports without blocking the stop).
bool _run(const Context& ctx, const std::string& role, const Output& out);

// Nags a role with forward work that stopped without a marker, at most once per cooldown and run
// (journal, notification, and with automatic hand-off the block answer). True when it printed.
bool _maybe_nag_missing_marker(const Context& ctx, const std::string& role, const Output& out);

// The error block is due: the role has forward work and left no marker.
bool _maybe_nag_after_handoff_error(const std::optional<std::string>& root, const std::string& role,
                                    const state::Instance& instance);

std::string _nag_block(const std::string& role, const std::string& done_path);
std::string _handoff_error_block(const std::string& role, const std::exception& error);

}  // namespace zembrel::handoff
