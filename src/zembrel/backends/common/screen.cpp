#include "zembrel/backends/common/screen.hpp"

#include <algorithm>
#include <optional>

#include "zembrel/agents/input_box.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::backends::common {

std::unique_ptr<agents::Agent> resolve_agent(const AgentName& agent) {
    return agents::get_agent(agent ? std::optional<std::string_view>(*agent) : std::nullopt);
}

std::string ready_marker(const AgentName& agent) { return resolve_agent(agent)->ready_marker(); }

double submit_settle_seconds(const AgentName& agent) { return resolve_agent(agent)->capabilities().submit_settle_seconds; }

std::string new_session_text(const AgentName& agent) { return resolve_agent(agent)->new_session_text(); }

std::vector<std::string> retune_lines(const AgentName& agent, const std::optional<std::string>& model,
                                      const std::optional<std::string>& effort) {
    return resolve_agent(agent)->retune_text(model, effort);
}

namespace {

// Raised by the strict capture of on_readable_screen; never leaves it.
class CaptureFailed : public Error {
public:
    CaptureFailed() : Error("could not capture the screen") {}
};

}  // namespace

bool on_readable_screen(const TryCapture& try_capture, const log::Logger& logger, const std::string& what,
                        const std::string& consequence, std::string_view backend,
                        const std::function<bool(const Capture&)>& procedure) {
    const Capture strict = [&try_capture] {
        std::optional<std::string> screen = try_capture();
        if (!screen) throw CaptureFailed();
        return std::move(*screen);
    };
    try {
        return procedure(strict);
    } catch (const CaptureFailed&) {
        logger.warning(pyfmt::format("Could not read the screen of %s - %s (%s)", {what, consequence, std::string(backend)}));
        return false;
    }
}

std::string typed_input(const agents::Agent& agent, std::string_view screen) { return agent.input_box(screen).typed(); }

bool left_input(const agents::Agent& agent, std::string_view screen, std::string_view text,
                std::optional<std::size_t> placeholders_before) {
    const agents::InputBox box = agent.input_box(screen);
    if (agents::ends_with_text(box, text)) return false;
    return !placeholders_before || agents::paste_placeholders(box) <= *placeholders_before;
}

BeforePaste before_paste(const agents::Agent& agent, std::string_view screen, std::string_view text,
                         bool earlier_attempt, std::string_view own_prefix,
                         const std::optional<std::string>& leftover) {
    const agents::InputBox box = agent.input_box(screen);
    if (box.state != agents::InputBox::State::holds_text) return BeforePaste::paste;
    if (earlier_attempt && agents::shows_whole(box, text)) return BeforePaste::keep;
    const std::string typed = box.typed();
    const bool idle = !agent.is_busy(screen);
    // A scrolled box hides its head: its end is all that tells. A draft typed behind the leftover
    // changes that end, and a send that pasted behind a draft recorded nothing.
    const bool tools_own =
        leftover && !pyfmt::strip(*leftover).empty() && idle &&
        (agents::shows_whole(box, *leftover) || (box.scrolled && agents::ends_with_text(box, *leftover)));
    const bool clear = typed == pyfmt::strip(agent.new_session_text()) ||
                       (typed == pyfmt::strip(own_prefix) && pyfmt::strip(text).starts_with(typed)) ||
                       (earlier_attempt && idle) || tools_own;
    return clear && agent.clear_input_key() ? BeforePaste::clear_first : BeforePaste::paste;
}

bool paste_shown(const agents::InputBox& before, const agents::InputBox& now, std::string_view text) {
    if (agents::paste_placeholders(now) > agents::paste_placeholders(before)) return true;
    return now != before && agents::ends_with_text(now, text);
}

bool wait_paste_shown(const agents::Agent& agent, const TryCapture& capture, std::string_view text,
                      const agents::InputBox& before, double timeout, const Pacing& pacing) {
    const auto shown = [&] {
        const std::optional<std::string> screen = capture();
        return screen && paste_shown(before, agent.input_box(*screen), text);
    };
    clock::Clock& clock = pacing.clock_ref();
    const double deadline = clock.monotonic() + timeout;
    while (!shown()) {
        if (clock.monotonic() >= deadline) return false;
        clock.sleep(pacing.tunables.submit_confirm_poll_interval_seconds);
    }
    return true;
}

void wait_for_pane_settled(const Capture& capture, const Pacing& pacing) {
    clock::Clock& clock = pacing.clock_ref();
    const Tunables& t = pacing.tunables;
    const double deadline = clock.monotonic() + t.pane_settle_timeout_seconds;
    std::optional<std::string> previous;
    while (clock.monotonic() < deadline) {
        clock.sleep(t.pane_settle_poll_interval_seconds);
        std::string text = capture();
        // An empty screen is not settled: a pane whose shell has not drawn yet looks empty twice.
        if (!text.empty() && previous == text) return;
        previous = std::move(text);
    }
}

bool press_clear_key(const std::string& key, const std::function<std::string()>& typed, const SendKey& send_key,
                     const Pacing& pacing) {
    clock::Clock& clock = pacing.clock_ref();
    const Tunables& t = pacing.tunables;
    send_key(key);
    const double pressed = clock.monotonic();
    bool emptied = false;
    while (clock.monotonic() < pressed + t.submit_confirm_timeout_seconds) {
        clock.sleep(t.submit_confirm_poll_interval_seconds);
        if (typed().empty()) {
            emptied = true;
            break;
        }
    }
    // Claude Code quits on a second press within its window, even one on a text: whatever the
    // caller presses next comes after it.
    if (const double left = pressed + t.clear_key_exit_window_seconds - clock.monotonic(); left > 0) clock.sleep(left);
    return emptied;
}

bool clear_input_if_idle(const agents::Agent& agent, const Capture& capture, const SendKey& send_key,
                         const Pacing& pacing) {
    const std::optional<std::string> key = agent.clear_input_key();
    if (!key) return false;
    const std::string screen = capture();
    if (agent.is_busy(screen)) return false;
    // Text is typed only at a drawn prompt: before it, nothing can stand there, and the key would
    // end a program still starting. At an empty input the key would only arm its quit.
    if (agent.input_box(screen).state != agents::InputBox::State::holds_text) return true;
    return press_clear_key(*key, [&] { return typed_input(agent, capture()); }, send_key, pacing);
}

bool interrupt_until_idle(const agents::Agent& agent, const Capture& capture, const SendKey& send_key,
                          const Pacing& pacing) {
    if (!agent.is_busy(capture())) return true;
    const std::optional<std::string> key = agent.interrupt_key();
    if (!key) return false;
    clock::Clock& clock = pacing.clock_ref();
    const Tunables& t = pacing.tunables;
    for (int attempt = 0; attempt < t.interrupt_max_attempts; ++attempt) {
        send_key(*key);
        const double deadline = clock.monotonic() + t.interrupt_confirm_timeout_seconds;
        while (clock.monotonic() < deadline) {
            clock.sleep(t.interrupt_confirm_poll_interval_seconds);
            if (!agent.is_busy(capture())) return true;
        }
    }
    return false;
}

namespace {

// Presses the agent's clear-input key once the input shows text and waits until it shows none.
// True at once for an empty input. Claude Code exits on a second Ctrl-C within a second, even one
// that empties a text: the key is pressed only on text seen on the screen, and press_clear_key
// lets its window pass.
bool empty_input(const agents::Agent& agent, const NewSessionArgs& args, const Pacing& pacing) {
    const auto typed = [&] { return typed_input(agent, args.capture()); };
    if (typed().empty()) return true;
    const std::optional<std::string> key = agent.clear_input_key();
    if (!key) return false;
    return press_clear_key(*key, typed, args.send_key, pacing);
}

// Polls, at most the submit-confirm time, until the agent's input ends with `text`.
bool wait_typed_shown(const agents::Agent& agent, const Capture& capture, std::string_view text, const Pacing& pacing) {
    clock::Clock& clock = pacing.clock_ref();
    const Tunables& t = pacing.tunables;
    const double deadline = clock.monotonic() + t.submit_confirm_timeout_seconds;
    while (true) {
        if (agents::ends_with_text(agent.input_box(capture()), text)) return true;
        if (clock.monotonic() >= deadline) return false;
        clock.sleep(t.submit_confirm_poll_interval_seconds);
    }
}

}  // namespace

bool start_new_session(const agents::Agent& agent, const NewSessionArgs& args, const log::Logger& logger,
                       const Pacing& pacing) {
    const std::string text = agent.new_session_text();
    // Typed behind what the input holds, the new-session text would go out as the end of a prompt
    // to the old conversation, which then carries on with its old task.
    if (!empty_input(agent, args, pacing)) {
        logger.warning(pyfmt::format("The input of %s still holds text - skipping %s (%s)",
                                     {args.where, text, args.backend_name}));
        return false;
    }
    args.type_line(text);
    pacing.clock_ref().sleep(agent.capabilities().submit_settle_seconds);
    // Taken is only a text seen in the input and then gone from it: gone without having shown,
    // someone else's key emptied it, or it never reached the agent.
    if (!wait_typed_shown(agent, args.capture, text, pacing)) {
        logger.warning(pyfmt::format("The agent in %s never showed %s in its input - no new session started (%s)",
                                     {args.where, text, args.backend_name}));
        empty_input(agent, args, pacing);
        return false;
    }
    args.press_enter();
    if (args.confirm_submitted(text)) return true;
    logger.warning(pyfmt::format("The agent in %s did not take %s - no new session started (%s)",
                                 {args.where, text, args.backend_name}));
    // The confirmation waited seconds since any earlier press of the key: this one cannot be
    // taken for the second press that quits.
    empty_input(agent, args, pacing);
    return false;
}

bool clear_input_if_idle(const AgentName& agent, const Capture& capture, const SendKey& send_key,
                         const Pacing& pacing) {
    return clear_input_if_idle(*resolve_agent(agent), capture, send_key, pacing);
}

bool interrupt_until_idle(const AgentName& agent, const Capture& capture, const SendKey& send_key,
                          const Pacing& pacing) {
    return interrupt_until_idle(*resolve_agent(agent), capture, send_key, pacing);
}

}  // namespace zembrel::backends::common
