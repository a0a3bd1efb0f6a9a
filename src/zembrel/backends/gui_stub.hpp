// The backend of processes that run inside a pane of the separate GUI application. The tool does
// not drive that application's panes yet, so this backend is a placeholder: `run` refuses with a
// message naming the application's own messaging command, and every other operation without a
// default body fails as not implemented. Code that must behave differently in such a pane (the
// Stop hook hands the event to the GUI peer instead) recognises the backend by its type.
#pragma once

#include "zembrel/backends/base.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends {

// Raised by GuiStubBackend::run, before anything else happens.
class GuiDeferredError : public Error {
public:
    using Error::Error;
};

// An operation that this backend does not have.
class NotImplementedError : public Error {
public:
    using Error::Error;
};

inline constexpr std::string_view GUI_DEFERRED_MESSAGE =
    "not available in zembrel-gui panes yet (GuiBackend, ADR 2026-09-09 \u00a78.4 step 6); use the app's zembrel-msg shim";
inline constexpr std::string_view GUI_PLACEHOLDER_MESSAGE = "GuiStubBackend is a step-1 placeholder";

// No state, no BACKEND_NAME; creating one has no side effect. The six operations with default
// bodies (interrupt_pane, apply_layout, retune_role, relaunch_role, reset_input, notify) are
// inherited unchanged.
class GuiStubBackend : public TerminalBackend {
public:
    // Throws GuiDeferredError; the entry is never called.
    void run(const Entrypoint& entrypoint) override;

    // Each of these throws NotImplementedError (GUI_PLACEHOLDER_MESSAGE).
    WindowPtr build_workspace(const BuildWorkspaceArgs& args) override;
    WindowPtr find_workspace(const std::string& marker) override;
    std::vector<WindowPtr> list_windows() override;
    PanePtr find_role_pane(const FindRolePaneArgs& args) override;
    std::vector<RolePane> each_pane(const WorkspaceRef& workspace) override;
    void activate_window(const WindowPtr& window) override;
    void activate_pane(const PanePtr& pane) override;
    bool send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) override;
    bool send_new(const PanePtr& pane, const AgentName& agent) override;
    bool get_auto_handoff(const WorkspaceRef& workspace) override;
    bool get_lazy(const WorkspaceRef& workspace) override;
    std::optional<std::string> get_template_name(const WorkspaceRef& workspace) override;
    RunDoc get_run_doc(const WorkspaceRef& workspace) override;
    void set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) override;
    std::optional<std::string> get_run_id(const WorkspaceRef& workspace) override;
    void set_run_id(const WorkspaceRef& workspace, const std::string& run_id) override;
    void close_window_if_empty(const WindowPtr& window) override;
    PanePtr split_pane(const PanePtr& pane, const SplitPaneArgs& args) override;
    void run_shell(const PanePtr& pane, const std::string& command) override;
    PanePtr reveal_role(const RevealRoleArgs& args) override;
    StallCheck check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) override;

private:
    [[noreturn]] static void _unreachable();
};

}  // namespace zembrel::backends
