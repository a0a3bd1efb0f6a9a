// Prompt delivery: wait for the agent's prompt, paste the whole text as one bracketed paste and,
// when asked, press Enter until the text has left the screen.
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::tmux {

bool TmuxBackend::send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) {
    const std::string& pane_id = as_tmux_pane(pane).pane_id;
    const double settle = common::submit_settle_seconds(args.agent);
    if (!wait_ready(pane_id, args.agent, pacing_)) {
        backend_logger().warning(pyfmt::format(
            "Gave up waiting for claude to be ready in role '%s' - skipping prompt send (tmux)", {role}));
        return false;
    }
    tmux::cli::send_text_paste(pane_id, args.text, {.clock = pacing_.clock});
    if (!args.submit) return true;
    clock::Clock& clock = pacing_.clock_ref();
    clock.sleep(settle);
    const int attempts = pacing_.tunables.submit_max_attempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        tmux::cli::send_enter(pane_id);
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
