/*
 * Settles which session of a workspace a command acts on, and reports which sessions are live.
 * target_session tries the given name first, then the session of the pane the command runs in,
 * then a single live session, and last the latest known one if the use allows it. What is live is
 * read from the options on tmux panes, not from files in the state directory. A choice that cannot
 * be made is logged and ends the command, so callers get a result only when there is one to use.
 */
#include "zembrel/operator/target.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/options.hpp"
#include "zembrel/backends/tmux/runs.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/operator/arguments.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/status/collect.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::operator_ {

namespace {

// Because this never returns, the code after a call may rely on the refused case being out of the
// way.
[[noreturn]] void refuse(const std::string& message) {
    logger().error(message);
    throw ExitRequest{1};
}

std::string listing(const std::vector<LiveSession>& sessions) {
    std::string text;
    for (const LiveSession& session : sessions) {
        text += "\n  " + session.instance;
        if (!session.roles.empty()) text += "  (" + strings::join(session.roles, ", ") + ")";
    }
    return text;
}

// stat follows links, so a link to a directory counts as one; a failed stat counts as no session.
bool is_session_dir(std::string_view root, const std::string& name) {
    struct stat info{};
    return ::stat(state::session_marker_dir(root, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The pane's own session when this command runs in a pane of the workspace `root`.
std::optional<std::string> pane_session(std::string_view root) {
    const std::optional<std::string> instance = env_value(backends::common::ENV_INSTANCE);
    if (!instance) return std::nullopt;
    const std::optional<std::string> pane_root = backends::common::pane_state_root();
    // The pane's root is resolved before the comparison, as the caller's was. A pane of another
    // workspace must not lend its session to this root, for instance when --root names a different
    // project.
    if (!pane_root || resolve_root(*pane_root) != root) return std::nullopt;
    return instance;
}

}  // namespace

std::vector<std::string> session_names(std::string_view root) {
    return state::session_names(state::active_project_state_dir(root));
}

std::vector<LiveSession> live_sessions(std::string_view root) {
    namespace tmux = backends::tmux;
    std::vector<tmux::text::Row> rows;
    try {
        rows = tmux::cli::list_panes_all(tmux::pane_fields());
    } catch (const std::exception&) {
        // No tmux here, or a server that does not answer: no workspace is up on it.
        return {};
    }
    // tmux lists panes, not sessions, so rows with the same instance are merged here. The map also
    // puts the result in order of instance name, whatever order tmux lists the panes in.
    std::map<std::string, LiveSession> by_instance;
    for (const tmux::text::Row& row : rows) {
        if (tmux::row_value(row, tmux::OPT_WORKSPACE) != root) continue;
        const std::string instance = tmux::row_value(row, tmux::OPT_INSTANCE);
        if (instance.empty()) continue;
        LiveSession& session = by_instance[instance];
        session.instance = instance;
        const std::string role = tmux::row_value(row, tmux::OPT_ROLE);
        // Several panes may carry the same role; it is listed once, at the place where it was
        // first seen.
        if (!role.empty() && std::find(session.roles.begin(), session.roles.end(), role) == session.roles.end()) {
            session.roles.push_back(role);
        }
    }
    std::vector<LiveSession> sessions;
    for (auto& [instance, session] : by_instance) sessions.push_back(std::move(session));
    return sessions;
}

// The template named on the session's own panes decides. Panes that name none are passed over, and
// the first that does settles the answer; if no pane names one, the session is not a hub.
bool is_hub_session(std::string_view root, const state::Instance& instance) {
    if (!instance || instance->empty() || !state::is_valid_instance(*instance)) return false;
    // Files in the session directory say nothing here: anyone may leave a worker state file there.
    namespace tmux = backends::tmux;
    std::vector<tmux::text::Row> rows;
    try {
        rows = tmux::cli::list_panes_all(tmux::pane_fields());
    } catch (const std::exception&) {
        return false;  // no tmux server: no panes to ask
    }
    for (const tmux::text::Row& row : rows) {
        if (tmux::row_value(row, tmux::OPT_WORKSPACE) != root || tmux::row_value(row, tmux::OPT_INSTANCE) != *instance) {
            continue;
        }
        const std::string name = tmux::row_value(row, tmux::OPT_TEMPLATE);
        if (name.empty()) continue;
        try {
            return config::get_template(name).mode == "hub";
        } catch (const std::exception&) {
            return false;  // a template since removed says nothing either way
        }
    }
    return false;
}

state::Instance target_session(std::string_view root, const std::optional<std::string>& given, Use use, bool past_ok) {
    if (given) {
        // An explicitly empty --instance asks for no session, and returns before the pane or the
        // live sessions are looked at.
        if (given->empty()) return std::nullopt;
        // The name is checked before is_session_dir builds a path from it.
        checked_instance(given);
        // A view may name a session without a directory, but a change needs one that exists, so a
        // mistyped name does not pass as a new session.
        if (use == Use::view || is_session_dir(root, *given)) return given;
        refuse("No session " + pyfmt::repr(*given) + " of workspace '" + std::string(root) +
               "' - 'zembrel status' shows the live one; leave out --instance to use it.");
    }
    // The pane's own session comes before the count of live ones: with two live sessions, a
    // command run inside one of them needs no --instance.
    if (const std::optional<std::string> own = pane_session(root)) return checked_instance(own);
    const std::vector<LiveSession> live = live_sessions(root);
    if (live.size() == 1) return live.front().instance;
    // Views are refused here as well, since nothing tells which of the sessions is meant.
    if (live.size() > 1) {
        refuse("Workspace '" + std::string(root) + "' has " + std::to_string(live.size()) +
               " live sessions - name one with --instance <id>:" + listing(live));
    }
    // No session is live at this point. A change stops here unless past_ok is set, as it is when a
    // leftover marker of an ended workspace is to be removed.
    if (use == Use::change && !past_ok) {
        refuse("No live workspace for '" + std::string(root) +
               "' - nothing changed. Start it with 'zembrel' in that folder (or name it with --root), or name a past "
               "session with --instance <id>.");
    }
    // Reached by views, and by changes that accept a past session.
    return status::latest_instance(root);
}

}  // namespace zembrel::operator_
