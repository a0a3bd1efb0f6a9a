// A pane's last turn record: the verdict the agent's turn hook (or a screen probe) wrote into the
// role's ".turn" file in the session state directory. Written by the turn hooks (observation and
// hand-off); read by the hand-off's turn-start check, relaunch, watchdog and status board.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::state::panestate {

// A record at least this old (wall-clock seconds) reads as unknown.
inline constexpr double TURN_STALE_SECONDS = 86400.0;

struct PaneState {
    std::string verdict;  // "busy", "idle", "unknown" or "dead"
    std::string source;   // "turn-hook", "screen" or "none"
    double at = 0.0;      // epoch seconds when it was written
    std::optional<std::string> detail{};  // e.g. the hook event's name, "SessionEnd"
    bool operator==(const PaneState&) const = default;

    // Written by the agent's own turn hook, so it says what the agent itself reported.
    bool semantic() const { return source == "turn-hook"; }
    // One line for logs: "busy (turn-hook)", "idle (turn-hook: stopped with no marker)".
    std::string describe() const;
};

// What a missing, unreadable, malformed or stale record reads as.
inline const PaneState UNKNOWN{.verdict = "unknown", .source = "none", .at = 0.0, .detail = std::nullopt};

struct ReadOptions {
    std::string role;
    double stale_after_seconds = TURN_STALE_SECONDS;
    std::optional<double> now{};  // wall-clock epoch seconds; the real wall clock when none
};

// The detail of the "idle" record a role gets when it stopped without a completion marker; the
// watchdog reads a turn-hook "idle" with this detail as such a stop.
inline constexpr std::string_view NO_MARKER = "stopped with no marker";

struct RecordOptions {
    std::string role;
    std::string verdict;                  // "busy", "idle", "unknown" or "dead"
    std::string source = "turn-hook";     // "turn-hook", "screen" or "none"
    std::optional<std::string> detail{};  // e.g. the hook event's name
};

// The agent itself reports a turn in progress: a screen that looks stalled is not escalated.
bool stall_suppressed(const PaneState& state);
// The agent itself reports that it stopped without a completion marker: the watchdog takes the
// role as idle for its silent-completion check without waiting for the screen to settle.
bool blind_stop(const PaneState& state);

// Replaces the role's ".turn" file with {"verdict", "source", "at", "detail"} and a line feed,
// creating the session directory when missing; the time is the clock's wall time. A file-system
// error is logged at debug level ("Could not record turn state for '<role>' at <path>") and
// swallowed: a turn hook must not fail for it. The role must be a canonical role name.
void record(std::string_view root, const state::Instance& instance, const RecordOptions& options,
            clock::Clock& clock = clock::real());

// The role pane's last turn record, or UNKNOWN when the file is missing or unreadable, is not a
// JSON object, names a verdict or source outside the lists, has an "at" that is not a number,
// or is at least `stale_after_seconds` old. "detail" counts only as a non-empty text. Never throws
// for the file's sake.
PaneState read(std::string_view root, const state::Instance& instance, const ReadOptions& options);

// Why the role's turn record, which `read` takes for unknown, cannot be read at all (what stands at
// its path is not a regular file, or reading it fails): the error, which names the file. None when
// it is missing or can be read, whatever it holds.
std::optional<std::string> unreadable(std::string_view root, const state::Instance& instance, std::string_view role);

// ---- the prompts the agent took ----------------------------------------------------------------
// A turn record says a turn started, not on what: the user's own prompt, a message or a leftover
// the agent took meanwhile start turns too. The agent's prompt-submit hook reports the text it
// took, and the role's "<role>.prompts" keeps the last PROMPTS_KEPT of them, each with its time
// and the end of its text (PROMPT_END_KEPT bytes, white space collapsed): a send can then tell
// its own turn from another's. The text is the one the agent took: a paste that Claude Code hands
// its hook wrapped ("<pasted_content id=...>", for a paste its input showed as a placeholder)
// counts as the paste itself. The record is read and written as the turn record is written: never
// through a link, and what is not a regular file there is not read (no record to go by) and is
// replaced by the next prompt recorded.
inline constexpr std::size_t PROMPTS_KEPT = 8;
inline constexpr std::size_t PROMPT_END_KEPT = 2000;
// How much of a sent text's end a recorded prompt must hold (bytes, white space collapsed).
inline constexpr std::size_t PROMPT_MATCH_BYTES = 1000;

std::string prompts_path(std::string_view root, std::string_view role, const state::Instance& instance);

// Adds the prompt the role's agent took now (the clock's wall time) to its record, the oldest
// dropped past PROMPTS_KEPT. None: the hook reported a turn start without its text, which then
// matches any send. A file-system error is logged at debug level and swallowed, as for `record`.
void record_prompt(std::string_view root, const state::Instance& instance, std::string_view role,
                   const std::optional<std::string_view>& prompt, clock::Clock& clock = clock::real());

enum class PromptTaken {
    this_text,  // a prompt recorded after the time holds the text (or was recorded without text)
    other,      // the role's agent reports its prompts, and none since then was this text
    unknown,    // no record of the role's prompts at all: its agent does not report them
};

// Whether the role's agent took `text` after `since` (wall-clock seconds): one look at its record.
// A recorded prompt counts when it holds the text's end (PROMPT_MATCH_BYTES of it, white space
// collapsed) anywhere: one the agent took with a draft typed before the text (the send pasted
// behind it) or with another send's text behind it (the text was a leftover that send was pasted
// behind) still counts.
PromptTaken prompt_taken_since(std::string_view root, const state::Instance& instance, std::string_view role,
                               double since, std::string_view text);

}  // namespace zembrel::state::panestate
