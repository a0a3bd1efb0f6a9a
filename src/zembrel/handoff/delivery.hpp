// Typing the prompt into the destination pane and, where the destination's turns can be observed,
// checking that a turn really started: once more after an input reset when none did, then a
// journal record, an error line and a notification asking the user to re-send by hand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/backends/base.hpp"
#include "zembrel/handoff/context.hpp"

namespace zembrel::handoff {

inline constexpr double TURN_START_TIMEOUT_SECONDS = 8.0;
// The agent records a turn start tens of milliseconds after the submit: polled at about that pace.
inline constexpr double TURN_START_POLL_INTERVAL_SECONDS = 0.025;
// How long a prompt that no turn took waits for a turn that took another text to end, and how
// often it looks (each look reads the pane's screen).
inline constexpr double OTHER_TURN_TIMEOUT_SECONDS = 2 * TURN_START_TIMEOUT_SECONDS;
inline constexpr double OTHER_TURN_POLL_INTERVAL_SECONDS = 0.5;

struct Delivery {
    std::string role{};              // the sender
    std::string destination_role{};  // the receiver
    backends::PanePtr destination{};
    std::string text{};
    bool submit = true;
    backends::AgentName agent{};
    // An earlier attempt may have typed this text into the destination's input (its intent was
    // left): the backend keeps a copy of it there and empties the input of anything else.
    bool earlier_attempt = false;
    // Called, with the wall-clock time just before that send, when a send of a checked delivery
    // saw the text in the input and then saw it leave: whatever follows, that prompt is never to
    // be typed again.
    std::function<void(double sent_at)> left_input{};
};

// Sends the prompt, the destination pane's writer lock held from the first send to the last turn
// check (false, nothing typed, when another writer kept it); with submit, an agent with
// turn-lifecycle hooks and a destination whose last turn record came from a hook (or, on a fresh
// pane, whose program runs our observation hook: _observes_turns), waits for a turn that took this
// text (_turn_started: a turn that took another text counts for nothing), twice as long when the send
// typed the text, whether or not it saw it in the input (a turn's first hook may report late, and
// a loaded agent may draw and take a paste after the send stopped looking), then resets the input, which presses no key
// at an empty input, an agent still starting or a running turn. A prompt the agent took without a
// turn is not typed again (a second copy would reach a late turn twice); one that was not taken
// (nothing typed, the agent not showing its prompt in time, the text left in the input, or a
// paste the agent never drew, which reads as gone without having been there) is sent once more.
// When the pane is busy instead with a turn that took another text (an agent that reports its
// prompts reports one queued behind a turn at once), that turn is waited for
// (OTHER_TURN_TIMEOUT_SECONDS) and the prompt reset and sent once more, or, while it still runs,
// left undelivered for a retry; a busy pane without that report is left alone, as delivered.
// Outcomes show in the journal ("dispatch_unverified", "dispatch_retry", "dispatch_failed"),
// the log and a notification; a turn record that cannot be read is named there, with why, as
// what kept the turn start from being seen. Returns whether a send reported the text typed in
// (a typed send whose turn then starts is delivered), and false when a checked destination never
// started a turn (the prompt was refused or ignored). AgentNotRunningError of the backend passes.
bool _deliver_prompt(const Context& ctx, const Delivery& delivery);

// Whether the role's turn record comes from a turn hook and was written after `since`: one look.
bool _turn_started_since(const Context& ctx, const std::string& role, double since);

// Whether the role's pane runs our observation hook: its launch script starts the program with
// the role settings file, which installs it, or without isolation, when the user's own Claude
// settings (`$CLAUDE_CONFIG_DIR` or ~/.claude) run it on every prompt submitted.
bool _observes_turns(const Context& ctx, const std::string& role);

// Whether the role's agent took `text` after `since`, one look: its record of the prompts it took
// (state::panestate::prompt_taken_since) holds it; for an agent that has never reported one, a
// turn record written since (_turn_started_since).
bool _took_prompt_since(const Context& ctx, const std::string& role, double since, std::string_view text);

// True as soon as the role's agent took `text` after `since` (wall-clock seconds:
// _took_prompt_since, polled); false after TURN_START_TIMEOUT_SECONDS on the context's clock.
bool _turn_started(const Context& ctx, const std::string& role, double since, std::string_view text);

}  // namespace zembrel::handoff
