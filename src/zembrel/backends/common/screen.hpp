// Driving an agent in a pane by reading its screen and pressing keys, without knowing the
// multiplexer: the backend binds the pane callables to one pane and resolves the agent's adapter
// (by its name, on every call) before handing both in. Every wait sleeps on `pacing`'s clock.
//
// Errors of the callables (a multiplexer command that timed out, say) pass through unchanged;
// nothing here catches or retries them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/agents/base.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::backends::common {

// The pane's current screen text, lines separated by line feeds ("" when the multiplexer
// answered the capture with an error).
using Capture = std::function<std::string()>;
// A capture that answers none when the terminal could not read the screen.
using TryCapture = std::function<std::optional<std::string>()>;

// Runs a procedure whose answer an unreadable screen must not decide: `procedure` reads through
// `try_capture`, and the first read that answers none ends it with false, after the warning
// "Could not read the screen of <what> - <consequence> (<backend>)" on `logger`.
bool on_readable_screen(const TryCapture& try_capture, const log::Logger& logger, const std::string& what,
                        const std::string& consequence, std::string_view backend,
                        const std::function<bool(const Capture&)>& procedure);
// Presses the named key (as the agent adapter names its interrupt key, e.g. "escape").
using SendKey = std::function<void(const std::string& key)>;
// Types the text literally, without Enter.
using TypeLine = std::function<void(const std::string& text)>;
// Presses Enter once.
using PressEnter = std::function<void()>;

// The adapter of the named agent (none or "": $ZEMBREL_AGENT, else "claude"), made anew by
// agents::get_agent. Throws InvalidValue "Unknown agent '<name>'. Known agents: ..." for a name
// no adapter has.
std::unique_ptr<agents::Agent> resolve_agent(const AgentName& agent);

// The four facts of an agent that the backends read by name; each resolves the adapter anew
// (resolve_agent, with its error for an unknown name).
//
// The prompt glyph that begins the agent's input box.
std::string ready_marker(const AgentName& agent = std::nullopt);
// Seconds to pause after typing, before pressing Enter.
double submit_settle_seconds(const AgentName& agent = std::nullopt);
// What starts a fresh conversation in the running agent ("/new" for Claude Code).
std::string new_session_text(const AgentName& agent = std::nullopt);
// The lines that move the running agent to `model` and `effort`; empty when it cannot be retuned
// in place.
std::vector<std::string> retune_lines(const AgentName& agent, const std::optional<std::string>& model,
                                      const std::optional<std::string>& effort);

// What the agent's input box holds as `screen` shows it: "" when it is empty or not drawn (the
// visible lines joined, as agents::InputBox::typed gives them).
std::string typed_input(const agents::Agent& agent, std::string_view screen);

// Whether a typed `text` has left the agent's input as `screen` shows it: the box no longer ends
// with the end of it (agents::ends_with_text), and, when `placeholders_before` (the placeholders it
// showed before the text was pasted) is given, shows no more placeholders than that (a paste shown
// as a placeholder stays until taken). A box not drawn holds nothing.
bool left_input(const agents::Agent& agent, std::string_view screen, std::string_view text,
                std::optional<std::size_t> placeholders_before = std::nullopt);

// What a send does with what the agent's input holds before it pastes.
enum class BeforePaste {
    // Paste: into an empty input, or behind what stands there.
    paste,
    // Paste nothing: a later attempt finds its own text there whole.
    keep,
    // Press the agent's clear key first, then paste.
    clear_first,
};

// Decides it from the screen that showed the agent ready. A later attempt at the same text
// (`earlier_attempt`) keeps a copy of it that the box shows whole (agents::shows_whole), and empties
// anything else at an idle prompt, a scrolled box included: its tail cannot tell whose text it is,
// and prompts to one role share long heads and tails. Every send empties a new-session text a
// clear left there (it would go out glued to the text), the role's own prompt prefix when the
// text begins with it (an eager build prefills it; the text would carry it twice), and, at an idle
// prompt, the `leftover` an earlier send of the tool typed and never saw taken (state::pane_leftover)
// when the box shows exactly that text (agents::shows_whole), or, scrolled, ends with it: the
// earlier send went out glued in front of this one otherwise. Anything else is the user's or
// another send's, a text the prompt begins with too, and stays: a draft the user typed before or
// behind the leftover too. Emptying needs the agent's clear key: without one the text is pasted
// behind it.
BeforePaste before_paste(const agents::Agent& agent, std::string_view screen, std::string_view text,
                         bool earlier_attempt, std::string_view own_prefix,
                         const std::optional<std::string>& leftover = std::nullopt);

// Whether this paste shows in the agent's input, judged against the box `before` it as it stood
// just before the paste: the box changed and now ends with the end of `text`
// (agents::ends_with_text), or shows more paste placeholders than before. A paste lost on top of
// a text that ends alike leaves the box as it was, and so has not shown.
bool paste_shown(const agents::InputBox& before, const agents::InputBox& now, std::string_view text);

// Waits, bounded by `timeout` seconds on the pacing's clock and polling at its submit-confirm
// interval, until the paste of `text` shows in the agent's input (paste_shown against `before`),
// whether or not a turn runs: the agents keep their box on the screen during a turn, and a text
// typed there stands in it until it is sent (a paste before an Enter may go into a pane still
// busy with its hooks; a prefill into one busy with a turn). A screen that could not be read
// counts as not showing it.
bool wait_paste_shown(const agents::Agent& agent, const TryCapture& capture, std::string_view text,
                      const agents::InputBox& before, double timeout, const Pacing& pacing = {});

// Waits until two captures in a row are equal and non-empty, PANE_SETTLE_POLL_INTERVAL_SECONDS
// apart, for at most PANE_SETTLE_TIMEOUT_SECONDS; a time-out returns the same way (a fresh pane
// whose shell keeps redrawing is launched into all the same).
void wait_for_pane_settled(const Capture& capture, const Pacing& pacing = {});

// Leaves the input line of an agent that waits at its prompt empty: its clear-input key is pressed
// once, and only on text the input shows, then the input is watched until it shows none (bounded)
// and the agent's exit window has passed (press_clear_key). True when nothing stands typed
// afterwards: also, pressing nothing, at an empty input (a press there arms Claude Code's quit)
// and before the agent has drawn its prompt (nothing can be typed there yet, and Claude Code
// quits on the key while it starts). False, pressing nothing, when the agent has no such key (then
// nothing is captured either) or the screen shows a turn in progress, which the key would
// interrupt; false too when the text stayed.
bool clear_input_if_idle(const agents::Agent& agent, const Capture& capture, const SendKey& send_key,
                         const Pacing& pacing = {});

// Stops the agent's running turn: true at once when the screen shows no turn in progress;
// otherwise presses the interrupt key up to INTERRUPT_MAX_ATTEMPTS times, giving each press
// INTERRUPT_CONFIRM_TIMEOUT_SECONDS to take effect, and answers whether the pane became idle.
// False without a key press when the agent has no interrupt key.
bool interrupt_until_idle(const agents::Agent& agent, const Capture& capture, const SendKey& send_key,
                          const Pacing& pacing = {});

// Presses the agent's clear-input key once, then polls `typed` (what the input shows) until it is
// empty, at most SUBMIT_CONFIRM_TIMEOUT_SECONDS, and returns only once the agent's exit window
// (CLEAR_KEY_EXIT_WINDOW_SECONDS) has passed since the press, so no later step presses it within
// that window. Whether the input emptied. The callers press it only on text seen on a drawn prompt.
bool press_clear_key(const std::string& key, const std::function<std::string()>& typed, const SendKey& send_key,
                     const Pacing& pacing = {});

// The panes of one agent as start_new_session drives them, and how its lines name the pane.
struct NewSessionArgs {
    Capture capture;
    SendKey send_key;
    TypeLine type_line;
    PressEnter press_enter;
    // Whether the typed text has left the agent's input (polled by the backend, bounded).
    std::function<bool(const std::string& text)> confirm_submitted;
    std::string where;         // "pane %3", named in the warnings
    std::string backend_name;  // "tmux", "cmux"
};

// Starts a fresh conversation in an agent that waits at its prompt (the caller has seen it
// ready): empties its input first when it holds text (an interrupted turn puts its prompt back
// there, an eager build leaves the role's prefix), types the agent's new-session text, pauses the
// settle time, presses Enter, and answers whether the text was taken. False, with a warning on
// `logger`, when the input could not be emptied (nothing typed) or the text stayed in the input
// (then emptied again, so nothing is left to glue the next prompt onto).
bool start_new_session(const agents::Agent& agent, const NewSessionArgs& args, const log::Logger& logger,
                       const Pacing& pacing = {});

// The same two procedures for an agent given by name: the adapter is resolved first, so an unknown
// name throws before the pane is touched.
bool clear_input_if_idle(const AgentName& agent, const Capture& capture, const SendKey& send_key,
                         const Pacing& pacing = {});
bool interrupt_until_idle(const AgentName& agent, const Capture& capture, const SendKey& send_key,
                          const Pacing& pacing = {});

}  // namespace zembrel::backends::common
