// Putting text into the input line of the agent that runs in a cmux surface: the wait for its
// ready prompt, typing, and the submit with its check that the text left the input. The surface
// is addressed through the command layer (cmux/cli); the agent by its registry name (none:
// $ZEMBREL_AGENT, else claude), resolved on every call, so an unknown name raises before the
// surface is touched. Every wait sleeps on `pacing`'s clock.
//
// Nothing is typed before the agent's prompt was seen on a screen cmux could read while the agent
// the surface was given was there (AgentCheck: its recorded process, never the screen, which a
// shell's prompt may draw alike), each text is typed once, and a screen cmux could not read never counts as a submitted prompt. Errors of the
// typing commands (CmuxCommandError) and time-outs (BackendUnavailableError) pass.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/cmux/cli.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/backends/common/typed_record.hpp"

namespace zembrel::backends::cmux {

// Whether the agent the surface was given is there to take typed text (common/presence), and the
// name a refusal gives: the role, else the surface.
struct AgentCheck {
    std::function<bool()> present;
    std::string name;
    // The record of what the tool typed into the surface and has not seen taken (none kept when
    // not given); asked once the agent was found present.
    std::function<common::TypedRecord()> typed_record{};
    // Raises AgentNotRunningError naming `name` when the agent is not there.
    void require() const;
};

// The surface's screen, or none when cmux refused the capture.
std::optional<std::string> try_capture(const cli::SurfaceTarget& target);

// True as soon as the agent is there and its input box is drawn (the adapter's input_box; the
// glyph may have scrolled off under a long text); after CLAUDE_READY_TIMEOUT_SECONDS
// AgentNotRunningError when, at the last look, the agent was not there, else false (an unreadable
// screen never shows the box). `ready_screen`, when given, gets the screen that showed it.
bool wait_ready(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
                const common::Pacing& pacing = {}, std::string* ready_screen = nullptr);

// True once `text` has left the agent's input (common::left_input, with `placeholders_before`
// when given), at once for a blank text; polls for SUBMIT_CONFIRM_TIMEOUT_SECONDS and decides on
// one last capture. A capture cmux refused counts as "still there".
bool confirm_submitted(const cli::SurfaceTarget& target, const std::string& text, const AgentName& agent,
                       const common::Pacing& pacing = {}, std::optional<std::size_t> placeholders_before = std::nullopt);

// Waits for the prompt, types `args.text` unchanged (nothing when the input holds it already:
// an earlier attempt typed it; anything else an earlier attempt left emptied first) and, with
// `args.submit`, pauses the agent's settle time and presses Enter until the check agrees, up to
// SUBMIT_MAX_ATTEMPTS times; `args.seen_leaving` as the backend contract says. False, typing
// nothing, with the warning "Gave up waiting for claude to be ready in role '<role>' - skipping
// prompt send (cmux)"; false after the error "Submit for role '<role>' never registered ...",
// the text left in the input. Without submit, true only once the agent shows the text in its
// input, a turn running or not (false, with a warning, when it did not within
// PREFILL_SHOWN_TIMEOUT_SECONDS); with submit, true once the submit is confirmed.
bool send_role_prompt(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                      const SendRolePromptArgs& args, const common::Pacing& pacing = {});

// Types the role's prompt prefix ("/<role> " for Claude Code) unsent into a fresh surface, once
// the agent is ready; nothing for an empty prefix.
void prefill_role_command(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                          const AgentName& agent, const common::Pacing& pacing = {});

// Types the agent's new-session text and presses Enter once, after the prompt showed; false,
// typing nothing, with the warning "Gave up waiting for claude to be ready - skipping /new".
bool send_new(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
              const common::Pacing& pacing = {});

}  // namespace zembrel::backends::cmux
