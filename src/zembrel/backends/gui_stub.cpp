/*
 * Refuses the operations it overrides by throwing, without reading an argument or touching a pane.
 * run throws its own error type, while the other overrides share _unreachable, so a caller can
 * tell the deferred GUI from a missing operation by the exception's type.
 */
#include "zembrel/backends/gui_stub.hpp"

namespace zembrel::backends {

// The entrypoint is left unnamed because it is never called: a command stops here, before its own
// work begins.
void GuiStubBackend::run(const Entrypoint&) { throw GuiDeferredError(std::string(GUI_DEFERRED_MESSAGE)); }

// Being [[noreturn]], this lets the methods below that promise a value end without a return
// statement.
void GuiStubBackend::_unreachable() { throw NotImplementedError(std::string(GUI_PLACEHOLDER_MESSAGE)); }

WindowPtr GuiStubBackend::build_workspace(const BuildWorkspaceArgs&) { _unreachable(); }
WindowPtr GuiStubBackend::find_workspace(const std::string&) { _unreachable(); }
std::vector<WindowPtr> GuiStubBackend::list_windows() { _unreachable(); }
PanePtr GuiStubBackend::find_role_pane(const FindRolePaneArgs&) { _unreachable(); }
std::vector<RolePane> GuiStubBackend::each_pane(const WorkspaceRef&) { _unreachable(); }
void GuiStubBackend::activate_window(const WindowPtr&) { _unreachable(); }
void GuiStubBackend::activate_pane(const PanePtr&) { _unreachable(); }
bool GuiStubBackend::send_role_prompt(const std::string&, const PanePtr&, const SendRolePromptArgs&) { _unreachable(); }
bool GuiStubBackend::send_new(const PanePtr&, const AgentName&) { _unreachable(); }
// The getters throw too: returning false or an empty value would look like a real setting of the
// workspace.
bool GuiStubBackend::get_auto_handoff(const WorkspaceRef&) { _unreachable(); }
bool GuiStubBackend::get_lazy(const WorkspaceRef&) { _unreachable(); }
std::optional<std::string> GuiStubBackend::get_template_name(const WorkspaceRef&) { _unreachable(); }
RunDoc GuiStubBackend::get_run_doc(const WorkspaceRef&) { _unreachable(); }
void GuiStubBackend::set_run_doc(const WorkspaceRef&, const std::optional<std::string>&, double) { _unreachable(); }
std::optional<std::string> GuiStubBackend::get_run_id(const WorkspaceRef&) { _unreachable(); }
void GuiStubBackend::set_run_id(const WorkspaceRef&, const std::string&) { _unreachable(); }
void GuiStubBackend::close_window_if_empty(const WindowPtr&) { _unreachable(); }
PanePtr GuiStubBackend::split_pane(const PanePtr&, const SplitPaneArgs&) { _unreachable(); }
void GuiStubBackend::run_shell(const PanePtr&, const std::string&) { _unreachable(); }
PanePtr GuiStubBackend::reveal_role(const RevealRoleArgs&) { _unreachable(); }
StallCheck GuiStubBackend::check_pane_stall(const PanePtr&, const CheckPaneStallArgs&) { _unreachable(); }

}  // namespace zembrel::backends
