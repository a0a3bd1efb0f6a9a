// Prompt delivery: wait for the agent's input box (with the agent in the pane's foreground), clear
// a prefilled role prefix the text repeats, a new-session text left behind, an earlier attempt's
// leftover or what an earlier send typed and never saw taken (common::before_paste), record the
// text as typed (common::TypedRecord), paste the whole text as one bracketed paste (unless a
// later attempt finds it whole in the input), then either count a prefill done once the paste
// shows in the input, or press Enter once the agent has drawn the paste, until it has left the
// input.
#include <optional>
#include <string>

#include "zembrel/agents/input_box.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/typed_record.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::tmux {

namespace {

// After a paste that is to be submitted, how long to look for it in the agent's input before
// pressing Enter anyway: Enter goes in once the agent has drawn the paste, not after a fixed pause.
constexpr double PASTE_ECHO_TIMEOUT_SECONDS = 3.0;
constexpr double PASTE_ECHO_POLL_INTERVAL_SECONDS = 0.02;
// How long a prefilled input line is given to clear before the paste goes ahead.
constexpr double INPUT_CLEAR_TIMEOUT_SECONDS = 2.0;

// The pacing of the clear above: the input is given INPUT_CLEAR_TIMEOUT_SECONDS to empty.
common::Tunables clear_wait(common::Tunables tunables) {
    tunables.submit_confirm_timeout_seconds = INPUT_CLEAR_TIMEOUT_SECONDS;
    tunables.submit_confirm_poll_interval_seconds = PASTE_ECHO_POLL_INTERVAL_SECONDS;
    return tunables;
}

// The pacing of the echo wait above.
common::Pacing echo_wait(common::Pacing pacing) {
    pacing.tunables.submit_confirm_poll_interval_seconds = PASTE_ECHO_POLL_INTERVAL_SECONDS;
    return pacing;
}

}  // namespace

bool TmuxBackend::send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) {
    const std::string& pane_id = as_tmux_pane(pane).pane_id;
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(args.agent);
    std::string screen;
    std::optional<cli::PaneProcess> process;
    if (!wait_ready(pane_id, args.agent, pacing_, &screen, &process)) {
        backend_logger().warning(pyfmt::format(
            "Gave up waiting for claude to be ready in role '%s' - skipping prompt send (tmux)", {role}));
        return false;
    }
    // The pane's tags name the session and role whose agent the ready wait found there.
    const common::TypedRecord typed =
        process ? common::TypedRecord::of_role(process->workspace, process->instance, process->role)
                : common::TypedRecord(std::nullopt);
    const common::BeforePaste step =
        common::before_paste(*adapter, screen, args.text, args.earlier_attempt,
                             common::role_prompt_prefix(*adapter, role), typed.leftover());
    if (step == common::BeforePaste::clear_first) {
        const std::string held = adapter->input_box(screen).typed();
        const bool cleared = common::press_clear_key(
            *adapter->clear_input_key(), [&] { return common::typed_input(*adapter, cli::capture_pane(pane_id)); },
            [&](const std::string& key) { cli::send_key(pane_id, key); },
            {.clock = pacing_.clock, .tunables = clear_wait(pacing_.tunables)});
        if (!cleared) {
            backend_logger().warning(pyfmt::format(
                "The input of role '%s' still holds %r - skipping prompt send (tmux)", {role, held}));
            return false;
        }
        screen = cli::capture_pane(pane_id);
    }
    // The paste is judged against the box as it stands just before it.
    const agents::InputBox before = adapter->input_box(screen);
    const std::size_t placeholders = agents::paste_placeholders(before);
    const common::TryCapture capture = [&pane_id] { return cli::try_capture_pane(pane_id); };
    const bool kept = step == common::BeforePaste::keep;
    // Before the paste: a send killed after it leaves the record of its text in the input.
    typed.typing(before, args.text, kept);
    if (kept) {
        backend_logger().info(pyfmt::format(
            "The prompt for role '%s' already stands whole in its input - not pasting it again (tmux)", {role}));
    } else {
        cli::send_text_paste(pane_id, args.text, {.clock = pacing_.clock});
    }
    if (!args.submit) {
        // Left for the user to submit, the text is delivered only once it shows: a paste that
        // reached an agent busy starting a new session may never be drawn, and counted as
        // delivered it would never be sent again. Shown in the box it is delivered, a turn
        // running or not: it stands there until the user sends it.
        if (kept || common::wait_paste_shown(*adapter, capture, args.text, before,
                                             pacing_.tunables.prefill_shown_timeout_seconds, pacing_)) {
            typed.done();
            return true;
        }
        backend_logger().warning(pyfmt::format(
            "The prompt pasted into role '%s' never showed in its input - not counted as delivered (tmux)", {role}));
        return false;
    }
    // Enter goes in once the agent has drawn the paste: pressed while it is still taking the
    // paste in, Enter may land inside it. Bounded: a screen that never shows it gets Enter anyway,
    // and the confirmation below decides; but a text never seen in the input is never known to
    // have left it.
    const bool seen =
        kept || common::wait_paste_shown(*adapter, capture, args.text, before, PASTE_ECHO_TIMEOUT_SECONDS, echo_wait(pacing_));
    clock::Clock& clock = pacing_.clock_ref();
    const double settle = adapter->capabilities().submit_settle_seconds;
    const int attempts = pacing_.tunables.submit_max_attempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        cli::send_enter(pane_id);
        if (confirm_submitted(pane_id, args.text, args.agent, pacing_, placeholders)) {
            if (args.seen_leaving != nullptr) *args.seen_leaving = seen;
            // A text never seen in the input may show there yet.
            if (seen) typed.done();
            return true;
        }
        backend_logger().warning(pyfmt::format(
            "Submit for role '%s' did not register on attempt %d/%d - retrying (tmux)", {role, attempt, attempts}));
        clock.sleep(settle);
    }
    backend_logger().error(pyfmt::format("Submit for role '%s' never registered after %d attempts - prompt is left "
                                         "prefilled; user will need to press Enter manually",
                                         {role, attempts}));
    return false;
}

}  // namespace zembrel::backends::tmux
