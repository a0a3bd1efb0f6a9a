// Prompt delivery and readiness, agent control, the cell geometry (seeding, lazy reveal,
// rebalancing, equalisation), the stall probe and notices of the cmux backend.
#include "zembrel/backends/cmux/backend.hpp"

namespace zembrel::backends::cmux {

namespace {

[[noreturn]] void not_yet(const char* operation) {
    throw NotImplemented(std::string("cmux backend: ") + operation + " is not available in this build yet");
}

}  // namespace

bool CmuxBackend::_wait_ready(const PanePtr&, const AgentName&) { not_yet("_wait_ready"); }

bool CmuxBackend::_confirm_submitted(const PanePtr&, const std::string&) { not_yet("_confirm_submitted"); }

// Until prompt delivery exists the build leaves the input line empty.
void CmuxBackend::_prefill_role_command(const std::string&, const PanePtr&, const AgentName&) {}

bool CmuxBackend::send_role_prompt(const std::string&, const PanePtr&, const SendRolePromptArgs&) {
    not_yet("send_role_prompt");
}

bool CmuxBackend::interrupt_pane(const PanePtr& pane, const AgentName& agent) {
    return TerminalBackend::interrupt_pane(pane, agent);
}

bool CmuxBackend::send_new(const PanePtr&, const AgentName&) { not_yet("send_new"); }

bool CmuxBackend::retune_role(const std::string& role, const PanePtr& pane, const RetuneRoleArgs& args) {
    return TerminalBackend::retune_role(role, pane, args);
}

bool CmuxBackend::relaunch_role(const std::string& role, const PanePtr& pane, const RelaunchRoleArgs& args) {
    return TerminalBackend::relaunch_role(role, pane, args);
}

bool CmuxBackend::reset_input(const PanePtr& pane, const AgentName& agent) {
    return TerminalBackend::reset_input(pane, agent);
}

void CmuxBackend::apply_layout(const layouts::RoleMap<PanePtr>& panes, const layouts::RoleMap<layouts::PaneRect>& rects,
                               const layouts::SplitNodePtr& tree) {
    TerminalBackend::apply_layout(panes, rects, tree);
}

// The cell model is a planning aid; without it a later reveal plans from live panes.
void CmuxBackend::_seed_eager_model(const std::string&, const layouts::RoleMap<PanePtr>&,
                                    const layouts::RoleMap<layouts::PaneRect>&) {}

void CmuxBackend::_equalize(const std::string&, const Measure&, const std::pair<std::string, std::string>&) {
    not_yet("_equalize");
}

void CmuxBackend::_rebalance_eager(const std::string&, const std::string&, const std::map<std::string, std::string>&,
                                   const layouts::RoleMap<layouts::PaneRect>&) {
    not_yet("_rebalance_eager");
}

PanePtr CmuxBackend::reveal_role(const RevealRoleArgs&) { not_yet("reveal_role"); }

std::optional<std::string> CmuxBackend::_select_for_measurement(const std::string&) { not_yet("_select_for_measurement"); }

void CmuxBackend::_wait_for_settled_geometry(const std::string&) { not_yet("_wait_for_settled_geometry"); }

void CmuxBackend::_rebalance_columns(const std::string&, const std::string&) { not_yet("_rebalance_columns"); }

void CmuxBackend::notify(const NotifyArgs& args) { TerminalBackend::notify(args); }

StallCheck CmuxBackend::check_pane_stall(const PanePtr&, const CheckPaneStallArgs&) { not_yet("check_pane_stall"); }

}  // namespace zembrel::backends::cmux
