// Role routing: whether a request for a role goes to the inner backend (the entry role) or stands
// for a headless worker, the pane configuration a worker starts with, and notices typed into the
// entry pane.
#include <algorithm>
#include <filesystem>

#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/headless/pane.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/state/pane_writer.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::backends::hub {

namespace {

using headless::HeadlessPane;

// A HeadlessPane holds its instance as a plain string, empty for none, while the workspace
// references carry an optional. This maps none to empty; reveal_role maps empty back to none.
std::string instance_text(const std::optional<std::string>& instance) { return instance.value_or(""); }

// The stored template, or none when the workspace names none or a template that is no longer
// known. Other failures (a templates file that cannot be parsed) pass.
std::optional<config::Template> stored_template(TerminalBackend& inner, const std::string& marker,
                                                const std::optional<std::string>& instance,
                                                const tiers::SessionRef* session) {
    const std::optional<std::string> name = inner.get_template_name({.marker = marker, .instance = instance});
    // An empty name counts as no template, so callers take the same defaults as for an unknown
    // one.
    if (!name || name->empty()) return std::nullopt;
    try {
        return config::get_template(*name, session);
    } catch (const config::UnknownTemplate&) {
        return std::nullopt;
    }
}

}  // namespace

// find_role_pane and _notify_chief both ask here, so pane lookups and notices agree on which role
// owns the real pane.
std::string HubBackend::_entry_role(const std::string& marker, const std::optional<std::string>& instance) {
    const std::optional<config::Template> found = stored_template(*inner_, marker, instance, nullptr);
    return found ? found->entry_role : "chief";
}

// The root doubles as the workspace marker for the template lookup. The returned flag is only half
// of the isolation decision: launch_args combines it with the launch isolation setting.
std::pair<config::PaneConfig, bool> HubBackend::_pane_config(const std::string& root,
                                                             const std::optional<std::string>& instance,
                                                             const std::string& role) {
    const tiers::SessionRef session{.root = root, .instance = instance};
    if (const std::optional<config::Template> found = stored_template(*inner_, root, instance, &session)) {
        // The first pane with the role wins. A known template that lacks the role leaves the loop
        // and ends at the canonical pane, and then the template's own isolate value has no say.
        for (const config::PaneConfig& pane : found->panes) {
            if (pane.role == role) return {pane, found->isolate};
        }
    }
    return {config::canonical_pane(role, &session), true};
}

// For a role other than the entry role the result is never null, so a caller must not read a
// non-null pane as a sign that a worker exists or runs. Null can only come from the inner backend.
PanePtr HubBackend::find_role_pane(const FindRolePaneArgs& args) {
    if (args.role == _entry_role(args.marker, args.instance)) return inner_->find_role_pane(args);
    // A headless role always has a pane, whether or not its worker ever ran.
    return std::make_shared<const HeadlessPane>(args.role, args.marker, instance_text(args.instance));
}

// Unlike find_role_pane, which answers for a role that never ran, this lists a headless role only
// once its worker has left a file in the session's workers directory.
std::vector<RolePane> HubBackend::each_pane(const WorkspaceRef& workspace) {
    std::vector<RolePane> panes = inner_->each_pane(workspace);
    const std::string dir = paths::join(state::session_marker_dir(workspace.marker, workspace.instance),
                                        std::string(headless::WORKERS_SUBDIR));
    // Only names a worker could have been given: the listing hands them on as roles.
    for (const std::string& role : headless::worker_roles_in(dir)) {
        panes.push_back({role, std::make_shared<const HeadlessPane>(role, workspace.marker, instance_text(workspace.instance))});
    }
    return panes;
}

// The template passed in decides which role is the entry role here, not the stored one that
// find_role_pane consults.
PanePtr HubBackend::reveal_role(const RevealRoleArgs& args) {
    if (args.role != args.template_.entry_role) {
        // The worker starts when work is first sent to the pane.
        return std::make_shared<const HeadlessPane>(args.role, args.root, args.instance);
    }
    // A copy, so the caller's template keeps its plain entry pane. Adding the hub exports to the
    // caller's own object would repeat them if it were revealed again.
    config::Template hubified = args.template_;
    for (config::PaneConfig& pane : hubified.panes) {
        if (pane.role == args.role) {
            pane = _hubify_entry_pane(pane, args.root, args.instance.empty() ? std::nullopt : std::optional(args.instance));
        }
    }
    // The inner backend gets the whole template with only the entry pane changed, so the agent it
    // starts there inherits the hub environment.
    return inner_->reveal_role({.marker = args.marker,
                                .instance = args.instance,
                                .root = args.root,
                                .template_ = hubified,
                                .role = args.role,
                                .source = args.source});
}

void HubBackend::activate_pane(const PanePtr& pane) {
    // A headless role has no terminal pane to focus, so the request ends here without a warning.
    if (headless::as_headless(pane)) return;
    inner_->activate_pane(pane);
}

bool HubBackend::_notify_chief(const std::string& root, const std::optional<std::string>& instance,
                               const std::string& text) {
    const std::string entry_role = _entry_role(root, instance);
    // The inner backend is asked directly because the entry role is already known; going through
    // this class's find_role_pane would look up the stored template a second time.
    const PanePtr pane = inner_->find_role_pane({.marker = root, .role = entry_role, .instance = instance});
    if (!pane) {
        logger().warning("hub: entry role '" + entry_role + "' pane not found; notification dropped: " + text);
        // True although nothing was typed: the notice counts as dealt with. With false,
        // _finalize_stopped_worker would leave the worker unrecorded on each pass for as long as
        // the entry pane is absent.
        return true;
    }
    // The hold lasts until the function returns, so it covers both the typing and the submit
    // below. It is taken after the pane lookup, so a missing pane costs no wait.
    const std::optional<state::PaneWriter> writer = state::PaneWriter::hold(root, instance, entry_role, clock());
    if (!writer) {
        logger().warning("hub: another writer kept the entry role '" + entry_role + "' pane; notification not typed: " +
                         text);
        return false;
    }
    inner_->send_role_prompt(entry_role, pane, {.text = text, .submit = true});
    return true;
}

// Windows, workspaces and splits exist only in the inner backend, so these calls pass through with
// no check for a HeadlessPane.
WindowPtr HubBackend::find_workspace(const std::string& marker) { return inner_->find_workspace(marker); }
std::vector<WindowPtr> HubBackend::list_windows() { return inner_->list_windows(); }
std::vector<WorkspaceListing> HubBackend::list_all_workspaces() { return inner_->list_all_workspaces(); }
void HubBackend::activate_window(const WindowPtr& window) { inner_->activate_window(window); }
void HubBackend::close_window_if_empty(const WindowPtr& window) { inner_->close_window_if_empty(window); }
PanePtr HubBackend::split_pane(const PanePtr& pane, const SplitPaneArgs& args) { return inner_->split_pane(pane, args); }

void HubBackend::run_shell(const PanePtr& pane, const std::string& command) {
    if (headless::as_headless(pane)) {
        // The method returns nothing, so this log line is the only sign that the command was not
        // run.
        logger().warning("hub: run_shell called on a headless pane; ignored: " + command);
        return;
    }
    inner_->run_shell(pane, command);
}

// Layout::build calls this after its splits; the panes and rectangles are handed on unfiltered.
void HubBackend::apply_layout(const layouts::RoleMap<PanePtr>& panes, const layouts::RoleMap<layouts::PaneRect>& rects,
                              const layouts::SplitNodePtr& tree) {
    inner_->apply_layout(panes, rects, tree);
}

}  // namespace zembrel::backends::hub
