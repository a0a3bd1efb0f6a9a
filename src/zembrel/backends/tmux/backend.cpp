// The tmux backend's handles, session names and pane rows, and its operations that are one tmux
// command or none.
#include "zembrel/backends/tmux/backend.hpp"

#include <algorithm>
#include <set>

#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/sha1.hpp"

namespace zembrel::backends::tmux {

// Turns listings of the server's panes into handles and handles back into tmux targets. A lookup
// lists the panes afresh, drops the rows whose workspace options differ, and wraps what is left as
// pane handles, so no pane state is cached between calls. In the other direction a base pointer is
// cast back to its tmux handle, which supplies the pane id a command is aimed at.
const log::Logger& backend_logger() {
    static const log::Logger logger("zembrel.backends.tmux");
    return logger;
}

std::vector<std::string> pane_fields() { return {PANE_FIELDS.begin(), PANE_FIELDS.end()}; }

// dynamic_cast of a null pointer yields null, so an empty handle and a foreign one end in the same
// throw. The reference points into the object the handle owns: keep the handle alive while using
// it.
const TmuxPane& as_tmux_pane(const PanePtr& pane) {
    const auto* tmux_pane = dynamic_cast<const TmuxPane*>(pane.get());
    if (tmux_pane == nullptr) throw InvalidValue("not a pane of the tmux backend");
    return *tmux_pane;
}

const TmuxWindow& as_tmux_window(const WindowPtr& window) {
    const auto* tmux_window = dynamic_cast<const TmuxWindow*>(window.get());
    if (tmux_window == nullptr) throw InvalidValue("not a window of the tmux backend");
    return *tmux_window;
}

PanePtr make_pane(std::string pane_id, std::string session) {
    return std::make_shared<const TmuxPane>(std::move(pane_id), std::move(session));
}

// An instance beginning "3f2a91c4-77" gives "zb-", 8 hex digits and "-3f2a91c4", 20 characters in
// all. substr clamps at the end, so a shorter instance does not throw.
std::string _session_name(std::string_view marker, std::string_view instance) {
    return "zb-" + sha1::sha1_hex(marker).substr(0, 8) + "-" + std::string(instance.substr(0, 8));
}

bool row_matches(const Row& row, const std::string& marker, const std::optional<std::string>& instance) {
    if (row_value(row, OPT_WORKSPACE) != marker) return false;
    return !instance || row_value(row, OPT_INSTANCE) == *instance;
}

// Each call runs one listing, so a caller that needs several facts should reuse the rows, as
// workspace_snapshot does.
std::vector<Row> _matching_rows(const std::string& marker, const std::optional<std::string>& instance) {
    std::vector<Row> rows = tmux::cli::list_panes_all(pane_fields());
    std::erase_if(rows, [&](const Row& row) { return !row_matches(row, marker, instance); });
    return rows;
}

PanePtr pane_of_row(const Row& row) { return make_pane(row_value(row, "pane_id"), row_value(row, "session_name")); }

std::vector<std::string> repeated_roles(const config::Template& template_) {
    std::set<std::string> seen;
    std::set<std::string> repeated;
    for (const config::PaneConfig& pane : template_.panes) {
        // insert reports false in second for a role already seen. Roles a, b, a, a therefore give
        // just a, since the second set absorbs further repeats.
        if (!seen.insert(pane.role).second) repeated.insert(pane.role);
    }
    return {repeated.begin(), repeated.end()};
}

// ---- discovery without the autorestore wait ----------------------------------------------------

PanePtr TmuxBackend::find_role_pane(const FindRolePaneArgs& args) {
    for (const Row& row : _matching_rows(args.marker, args.instance)) {
        // The first match in listing order wins when several panes carry the role, which can
        // happen when no instance narrows the search.
        if (row_value(row, OPT_ROLE) == args.role) return pane_of_row(row);
    }
    return nullptr;
}

std::vector<RolePane> TmuxBackend::each_pane(const WorkspaceRef& workspace) {
    std::vector<RolePane> panes;
    for (const Row& row : _matching_rows(workspace.marker, workspace.instance)) {
        std::string role = row_value(row, OPT_ROLE);
        // The role is a local copy, so moving it out leaves the row intact for pane_of_row.
        if (!role.empty()) panes.push_back({std::move(role), pane_of_row(row)});
    }
    return panes;
}

// Workspaces are found per marker; there is nothing to enumerate.
std::vector<WindowPtr> TmuxBackend::list_windows() { return {}; }

// The backend never closes a workspace session: it ends with its last pane.
void TmuxBackend::close_window_if_empty(const WindowPtr&) {}

void TmuxBackend::activate_pane(const PanePtr& pane) { tmux::cli::select_pane(as_tmux_pane(pane).pane_id); }

// ---- plain pane operations --------------------------------------------------------------------

PanePtr TmuxBackend::split_pane(const PanePtr& pane, const SplitPaneArgs& args) {
    const TmuxPane& source = as_tmux_pane(pane);
    // The new pane lives in the source's session, so that name is reused from the handle without
    // asking tmux. It carries no workspace option yet: lookups find it only after _launch_pane has
    // tagged it.
    return make_pane(tmux::cli::split_window(source.pane_id, {.vertical = args.vertical}), source.session);
}

void TmuxBackend::run_shell(const PanePtr& pane, const std::string& command) {
    const std::string& pane_id = as_tmux_pane(pane).pane_id;
    // Text and Enter are two separate commands; if typing throws, Enter is not pressed.
    tmux::cli::send_keys_literal(pane_id, command);
    tmux::cli::send_enter(pane_id);
}

}  // namespace zembrel::backends::tmux
