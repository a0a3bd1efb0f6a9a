/*
 * Gives the optional backend operations their fallback behaviour, so a backend overrides only what
 * its terminal can do. The pane operations ignore their arguments and answer false or do nothing,
 * which a caller reads as "not done" rather than as an error. Only notify has an effect: it hands
 * title and message to the desktop notifier and turns a thrown std::exception into a logged
 * warning.
 */
#include "zembrel/backends/base.hpp"

#include "zembrel/support/log.hpp"
#include "zembrel/platform/desktop.hpp"

namespace zembrel::backends {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.base");
    return instance;
}

}  // namespace

bool TerminalBackend::interrupt_pane(const PanePtr&, const AgentName&) { return false; }

void TerminalBackend::apply_layout(const backends::layouts::RoleMap<PanePtr>&, const backends::layouts::RoleMap<backends::layouts::PaneRect>&,
                                   const backends::layouts::SplitNodePtr&) {}

bool TerminalBackend::retune_role(const std::string&, const PanePtr&, const RetuneRoleArgs&) { return false; }

bool TerminalBackend::relaunch_role(const std::string&, const PanePtr&, const RelaunchRoleArgs&) { return false; }

bool TerminalBackend::reset_input(const PanePtr&, const AgentName&) { return false; }

std::vector<WorkspaceListing> TerminalBackend::list_all_workspaces() { return {}; }

void TerminalBackend::notify(const NotifyArgs& args) {
    // A notification is a courtesy: whatever goes wrong, the caller's work goes on.
    try {
        platform::send_notification(args.title, args.message);
    } catch (const std::exception& error) {
        logger().warning_with_traceback("Failed to send notification (non-fatal)", error);
    }
}

}  // namespace zembrel::backends
