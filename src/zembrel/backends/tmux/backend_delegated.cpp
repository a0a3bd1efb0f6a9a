// The operations whose work lives in tmux_runs (workspace facts), tmux_control (agent control)
// and tmux_geometry (layout sizing, stall probe): the backend hands them its rows, pane ids and
// pacing.
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/control.hpp"
#include "zembrel/backends/tmux/geometry.hpp"
#include "zembrel/backends/tmux/runs.hpp"

namespace zembrel::backends::tmux {

// Connects the backend's interface to free functions that do the work. Operations on one pane
// unwrap the handle to its pane id first, so a handle of another backend throws InvalidValue
// before any tmux command runs. Workspace facts are read from, or written through, rows listed
// anew for that call, and nothing is remembered between calls.
bool TmuxBackend::interrupt_pane(const PanePtr& pane, const AgentName& agent) {
    return tmux::interrupt_pane(as_tmux_pane(pane).pane_id, agent, pacing_);
}

bool TmuxBackend::send_new(const PanePtr& pane, const AgentName& agent) {
    return tmux::send_new(as_tmux_pane(pane).pane_id, agent, pacing_);
}

bool TmuxBackend::retune_role(const std::string& role, const PanePtr& pane, const RetuneRoleArgs& args) {
    return tmux::retune_role(role, as_tmux_pane(pane).pane_id, args, pacing_);
}

bool TmuxBackend::relaunch_role(const std::string& role, const PanePtr& pane, const RelaunchRoleArgs& args) {
    const std::string& pane_id = as_tmux_pane(pane).pane_id;
    // The listing is passed as a callback, so it runs when the relaunch asks for it and shows the
    // options as they are then. Both lambdas capture by reference, pane_id pointing into the
    // handle, so they are valid only during this call.
    return tmux::relaunch_role(
        role, pane_id, args, [&] { return _matching_rows(args.marker, args.instance); },
        [&](const PaneLaunch& launch) { _launch_pane(pane_id, launch, pacing_); }, pacing_);
}

bool TmuxBackend::reset_input(const PanePtr& pane, const AgentName& agent) {
    return tmux::reset_input(as_tmux_pane(pane).pane_id, agent, pacing_);
}

bool TmuxBackend::get_auto_handoff(const WorkspaceRef& workspace) {
    return tmux::get_auto_handoff(_matching_rows(workspace.marker, workspace.instance));
}

bool TmuxBackend::get_lazy(const WorkspaceRef& workspace) {
    return tmux::get_lazy(_matching_rows(workspace.marker, workspace.instance));
}

std::optional<std::string> TmuxBackend::get_template_name(const WorkspaceRef& workspace) {
    return tmux::get_template_name(_matching_rows(workspace.marker, workspace.instance));
}

RunDoc TmuxBackend::get_run_doc(const WorkspaceRef& workspace) {
    return tmux::get_run_doc(_matching_rows(workspace.marker, workspace.instance));
}

void TmuxBackend::set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) {
    // The rows say which panes are addressed: one that gains its workspace option after this
    // listing is not among them.
    tmux::set_run_doc(_matching_rows(workspace.marker, workspace.instance), doc, started_at);
}

std::optional<std::string> TmuxBackend::get_run_id(const WorkspaceRef& workspace) {
    return tmux::get_run_id(_matching_rows(workspace.marker, workspace.instance));
}

void TmuxBackend::set_run_id(const WorkspaceRef& workspace, const std::string& run_id) {
    tmux::set_run_id(_matching_rows(workspace.marker, workspace.instance), run_id);
}

void TmuxBackend::apply_layout(const backends::layouts::RoleMap<PanePtr>& panes, const backends::layouts::RoleMap<backends::layouts::PaneRect>& rects,
                               const backends::layouts::SplitNodePtr&) {
    backends::layouts::RoleMap<std::string> pane_ids;
    // All handles are unwrapped before any sizing starts, so a foreign one throws with the layout
    // untouched. The split tree is ignored here; the sizes come from the rectangles alone.
    for (const auto& [role, pane] : panes) pane_ids.put(role, as_tmux_pane(pane).pane_id);
    tmux::apply_layout(pane_ids, rects);
}

WorkspaceSnapshot TmuxBackend::workspace_snapshot(const WorkspaceRef& workspace) {
    // The facts below share these rows, so they describe one moment. Calling the separate getters
    // instead would list the panes once for each, and another process could write an option in
    // between.
    const std::vector<Row> rows = _matching_rows(workspace.marker, workspace.instance);
    WorkspaceSnapshot snapshot{.template_name = tmux::get_template_name(rows),
                               .auto_handoff = tmux::get_auto_handoff(rows),
                               .run_id = tmux::get_run_id(rows),
                               .panes = {},
                               .run_doc = tmux::get_run_doc(rows)};
    for (const Row& row : rows) {
        std::string role = row_value(row, OPT_ROLE);
        // Same rule as each_pane: matching rows with roles a, none and b give two entries, a then
        // b. The template, run and handoff facts above still see the row without a role.
        if (!role.empty()) snapshot.panes.push_back({std::move(role), pane_of_row(row)});
    }
    return snapshot;
}

// Unlike the agent control calls, the probe is given no pacing; it works from the pane id and the
// caller's arguments.
StallCheck TmuxBackend::check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) {
    return tmux::check_pane_stall(as_tmux_pane(pane).pane_id, args);
}

}  // namespace zembrel::backends::tmux
