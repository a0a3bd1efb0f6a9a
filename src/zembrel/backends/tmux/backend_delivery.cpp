// Prompt delivery: wait for the agent's prompt (with the agent in the pane's foreground), clear a
// prefilled role prefix the text repeats or a new-session text left behind, paste the whole text
// as one bracketed paste and, when asked, press Enter once the agent has drawn the paste, until
// the text has left the screen.
#include <optional>
#include <string>

#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::tmux {

namespace {

// Claude Code shows a long paste as this placeholder instead of its text.
constexpr std::string_view PASTE_PLACEHOLDER = "[Pasted text";
// How much of the text's first line is looked for: agents wrap long lines their own way.
constexpr std::size_t PASTE_PROBE_LENGTH = 16;
// After a paste, how long to look for it in the agent's input before pressing Enter anyway, and
// how often: Enter goes in once the agent has drawn the paste, not after a fixed pause.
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

// The start of the text's first non-blank line, as the agent would draw it in its input.
std::string paste_probe(const std::string& text) {
    for (const std::string& line : pyfmt::splitlines(text)) {
        const std::string stripped = pyfmt::strip(line);
        if (stripped.empty()) continue;
        const std::u32string chars = pyfmt::decode_utf8(stripped);
        return pyfmt::encode_utf8(std::u32string_view(chars).substr(0, PASTE_PROBE_LENGTH));
    }
    return {};
}

// Polls `done` on the pacing's clock until it holds or `timeout` seconds passed; its last answer.
template <typename Done>
bool poll_until(const common::Pacing& pacing, double timeout, double interval, Done done) {
    clock::Clock& clock = pacing.clock_ref();
    const double deadline = clock.monotonic() + timeout;
    while (!done()) {
        if (clock.monotonic() >= deadline) return false;
        clock.sleep(interval);
    }
    return true;
}

}  // namespace

bool TmuxBackend::send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) {
    const std::string& pane_id = as_tmux_pane(pane).pane_id;
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(args.agent);
    const std::string marker = adapter->ready_marker();
    std::string screen;
    if (!wait_ready(pane_id, args.agent, pacing_, &screen)) {
        backend_logger().warning(pyfmt::format(
            "Gave up waiting for claude to be ready in role '%s' - skipping prompt send (tmux)", {role}));
        return false;
    }
    // A workspace built eagerly leaves each role's prefix in its input ("/reviewer "): pasted
    // behind it, a text that starts with the same prefix would carry it twice. A new-session text
    // ("/new") a clear left there when it was stopped before its Enter would go out glued to the
    // text. The screen that showed the agent ready tells.
    const std::string typed = common::input_line(screen, marker);
    const bool leftover = !typed.empty() && typed == pyfmt::strip(adapter->new_session_text());
    if (const std::optional<std::string> clear_key = adapter->clear_input_key();
        !typed.empty() && clear_key && (leftover || pyfmt::strip(args.text).starts_with(typed))) {
        const bool cleared = common::press_clear_key(
            *clear_key, [&] { return common::input_line(cli::capture_pane(pane_id), marker); },
            [&](const std::string& key) { cli::send_key(pane_id, key); },
            {.clock = pacing_.clock, .tunables = clear_wait(pacing_.tunables)});
        if (!cleared) {
            backend_logger().warning(pyfmt::format(
                "The input of role '%s' still holds %r - skipping prompt send (tmux)", {role, typed}));
            return false;
        }
    }
    cli::send_text_paste(pane_id, args.text, {.clock = pacing_.clock});
    if (!args.submit) return true;
    // Enter goes in once the agent has drawn the paste: pressed while it is still taking the
    // paste in, Enter may land inside it. Bounded: a screen that never shows it gets Enter anyway,
    // and the confirmation below decides.
    const std::string probe = paste_probe(args.text);
    poll_until(pacing_, PASTE_ECHO_TIMEOUT_SECONDS, PASTE_ECHO_POLL_INTERVAL_SECONDS, [&] {
        const std::string area = common::input_area(cli::capture_pane(pane_id), marker);
        return area.find(probe) != std::string::npos || area.find(PASTE_PLACEHOLDER) != std::string::npos;
    });
    clock::Clock& clock = pacing_.clock_ref();
    const double settle = adapter->capabilities().submit_settle_seconds;
    const int attempts = pacing_.tunables.submit_max_attempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        cli::send_enter(pane_id);
        if (confirm_submitted(pane_id, args.text, args.agent, pacing_)) return true;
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
