/*
 * Gives the watchdog's handlers their shared way out to panes and the desktop, borrowing the
 * hand-off engine's pane lock and notifier.
 */
#include "zembrel/watchdog/context.hpp"

namespace zembrel::watchdog {

const log::Logger& logger() {
    // Built on the first call and shared from then on, so the returned reference stays valid
    // between calls.
    static const log::Logger instance("zembrel.watchdog");
    return instance;
}

backends::AgentName agent_for(const AgentsByRole& agents_by_role, std::string_view role) {
    const auto found = agents_by_role.find(std::string(role));
    if (found == agents_by_role.end()) return std::nullopt;
    return found->second;
}

Notice send_notice(const Watch& watch, const std::string& role, const backends::PanePtr& pane,
                   const backends::SendRolePromptArgs& args) {
    // Kept in a named local so that the hold lasts until the send has returned.
    const std::optional<state::PaneWriter> writer = handoff::hold_pane(watch.handoff(), role, "the watchdog's notice");
    if (!writer) return Notice::pane_busy;
    return watch.backend.send_role_prompt(role, pane, args) ? Notice::taken : Notice::not_taken;
}

void notify(const Watch& watch, std::string_view title, std::string_view message) {
    handoff::notify(watch.handoff(), title, message);
}

}  // namespace zembrel::watchdog
