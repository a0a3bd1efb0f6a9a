// Starting agents: the pane launch (tags, title, launch script) and the workspace construction
// that creates the session, lays the panes out and prefills every launched role.
#include <set>

#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/pane_launch.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/start_check.hpp"
#include "zembrel/backends/tmux/control.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/backends/layouts.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/interrupt_cleanup.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel::backends::tmux {

namespace {

const char* flag(bool on) { return on ? "1" : "0"; }

// ['a', 'b']: names in ascending order, each quoted as the error texts show them.
std::string quoted_list(const std::set<std::string>& names) { return pyfmt::list_repr(names); }

// The session of a build under way. Until commit() it is killed when the build leaves by an error
// (the destructor) or the process by an interrupt (Ctrl-C, kill, a closed terminal), so that no
// half-built workspace stays on the server to be listed or attached to.
class SessionBuild {
public:
    explicit SessionBuild(const std::string& session)
        : session_(session),
          // "=" makes tmux match the name exactly, never a longer name that begins with it.
          on_interrupt_({"tmux", "-L", std::string(tmux::cli::SOCKET_NAME), "kill-session", "-t", "=" + session}) {}
    SessionBuild(const SessionBuild&) = delete;
    SessionBuild& operator=(const SessionBuild&) = delete;
    ~SessionBuild() {
        if (committed_) return;
        try {
            tmux::cli::kill_session("=" + session_);
            backend_logger().warning(pyfmt::format("Killed tmux session %s: its workspace was not built to the end", {session_}));
        } catch (const std::exception& error) {
            backend_logger().warning_with_traceback(
                pyfmt::format("Could not kill tmux session %s of an unfinished build (non-fatal)", {session_}), error);
        }
    }
    void commit() { committed_ = true; }

private:
    std::string session_;
    interrupt_cleanup::Guard on_interrupt_;
    bool committed_ = false;
};

const config::PaneConfig& entry_pane(const config::Template& template_) {
    for (const config::PaneConfig& pane : template_.panes) {
        if (pane.role == template_.entry_role) return pane;
    }
    throw InvalidValue(pyfmt::format("Template's entry_role %r is not one of its panes' roles", {template_.entry_role}));
}

// An eager build gives every role one pane of the layout, so the template must name exactly the
// layout's roles, each once (two pane configurations would both be launched into one pane).
void check_eager_roles(const config::Template& template_, const backends::layouts::Layout& layout) {
    std::set<std::string> roles;
    for (const config::PaneConfig& pane : template_.panes) roles.insert(pane.role);
    if (roles != layout.roles()) {
        throw InvalidValue("Template panes " + quoted_list(roles) + " do not match layout " +
                           pyfmt::repr(template_.layout) + " roles " + quoted_list(layout.roles()));
    }
    const std::vector<std::string> repeated = repeated_roles(template_);
    if (!repeated.empty()) {
        throw InvalidValue("Template panes repeat role(s) " + quoted_list({repeated.begin(), repeated.end()}) +
                           " - layout " + pyfmt::repr(template_.layout) + " makes one pane per role");
    }
}

}  // namespace

bool _agent_started(const std::string& pane_id, const PaneLaunch& launch, const common::Pacing& pacing) {
    const config::PaneConfig& cfg = launch.pane_cfg;
    bool ready = false;
    try {
        ready = wait_ready(pane_id, cfg.agent, pacing);
    } catch (const AgentNotRunningError&) {
        // The shell holds the pane: what it shows says why the program is not there.
    }
    const std::string screen = tmux::cli::capture_pane(pane_id);
    // The agent's recorded process tells, not the name of what runs: a wrapper script that does
    // not exec keeps running under a shell's name while its agent draws the prompt.
    const bool agent_gone = !agent_running(tmux::cli::pane_process(pane_id));
    // Once the agent has gone its shell holds the pane, with the shell's prompt on the cursor's
    // row: the agent's own last words are the lines above it.
    const std::string shown =
        agent_gone ? common::after_banner(tmux::cli::capture_above_cursor(pane_id).value_or(screen), cfg.role) : screen;
    const std::string program = common::launched_program(cfg.command);
    const std::optional<common::StartProblem> problem =
        common::diagnose_start(shown, agent_gone, ready, program, tmux::cli::pane_session(pane_id));
    if (!problem) return true;
    // Said at error level: the user sees it without -v.
    backend_logger().error(pyfmt::format("%s did not start in role '%s': %s. %s",
                                         {program, cfg.role, problem->reason, problem->advice}));
    return false;
}

bool launch_isolation(const config::Template& template_) { return template_.isolate && config::load_launch_isolate(); }

void _launch_pane(const std::string& pane_id, const PaneLaunch& args, const common::Pacing& pacing) {
    const config::PaneConfig& cfg = args.pane_cfg;
    // The workspace option, the one every lookup matches on, is set last, once the launch line is
    // typed: a pane whose launch failed or was interrupted must never be found as the role's pane
    // (re-attaching to it would give a shell where the agent should be).
    tmux::cli::set_pane_option(pane_id, std::string(OPT_INSTANCE), args.instance);
    tmux::cli::set_pane_option(pane_id, std::string(OPT_ROLE), cfg.role);
    tmux::cli::set_pane_option(pane_id, std::string(OPT_AUTO_HANDOFF), flag(args.auto_handoff));
    tmux::cli::set_pane_option(pane_id, std::string(OPT_LAZY), flag(args.lazy));
    tmux::cli::set_pane_option(pane_id, std::string(OPT_TEMPLATE), args.template_name);
    tmux::cli::pane_border_title(pane_id, common::display_title(std::nullopt, args.instance, cfg.role));

    const common::PreparedLaunch prepared = common::prepare_pane_launch(
        {.pane = {.root = args.root,
                  .role = cfg.role,
                  .instance = args.instance,
                  .think = args.think,
                  .saver = args.saver,
                  .max_items = args.max_items,
                  .backend_name = std::string(BACKEND_NAME),
                  .agent_name = cfg.agent},
         .command = cfg.command,
         .tools = cfg.tools,
         .isolate = args.isolate},
        [&] { return tmux::cli::capture_pane(pane_id); }, pacing);
    tmux::cli::send_keys_literal(pane_id, prepared.source_line);
    tmux::cli::send_enter(pane_id);
    tmux::cli::set_pane_option(pane_id, std::string(OPT_WORKSPACE), args.marker);
    backend_logger().info(pyfmt::format("Launched %s in role '%s' (tmux)", {prepared.command, cfg.role}));
}

void TmuxBackend::_prefill_role_command(const std::string& role, const PanePtr& pane, const AgentName& agent) {
    const std::string prefix = common::role_prompt_prefix(*common::resolve_agent(agent), role);
    if (prefix.empty()) return;
    try {
        send_role_prompt(role, pane, {.text = prefix, .submit = false, .agent = agent});
    } catch (const AgentNotRunningError& error) {
        // A role whose program did not start is no reason to tear the workspace down.
        backend_logger().warning(std::string(error.what()) + " (tmux)");
    }
}

WindowPtr TmuxBackend::build_workspace(const BuildWorkspaceArgs& args) {
    const config::Template& template_ = args.template_;
    const std::string instance = uuid::uuid4();
    const std::string session = _session_name(args.marker, instance);
    // Armed before the session exists: an interrupt while tmux creates it still removes it.
    SessionBuild build(session);
    const PanePtr root_pane = make_pane(
        tmux::cli::new_session(session, state::resolve_root(args.root), settings_.server_environment), session);
    for (const auto& [key, value] : WORKSPACE_SESSION_OPTIONS) {
        tmux::cli::set_session_option(session, std::string(key), std::string(value));
    }

    PaneLaunch launch{.marker = args.marker,
                          .instance = instance,
                          .root = args.root,
                          .template_name = args.template_name,
                          .pane_cfg = {},
                          .auto_handoff = args.auto_handoff,
                          .lazy = args.lazy,
                          .think = args.think,
                          .saver = args.saver,
                          .max_items = args.max_items,
                          .isolate = launch_isolation(template_)};
    auto window = std::make_shared<const TmuxWindow>(session, instance);

    if (args.lazy) {
        launch.pane_cfg = entry_pane(template_);
        _launch_pane(as_tmux_pane(root_pane).pane_id, launch, pacing_);
        if (_agent_started(as_tmux_pane(root_pane).pane_id, launch, pacing_)) {
            _prefill_role_command(launch.pane_cfg.role, root_pane, launch.pane_cfg.agent);
        }
        build.commit();
        return window;
    }

    const backends::layouts::Layout& layout = backends::layouts::get_layout(template_.layout);
    check_eager_roles(template_, layout);
    const backends::layouts::RoleMap<PanePtr> panes = layout.build(*this, root_pane);
    // Template order, not the layout's; every agent starts before the first prefill waits.
    for (const config::PaneConfig& cfg : template_.panes) {
        launch.pane_cfg = cfg;
        _launch_pane(as_tmux_pane(*panes.find(cfg.role)).pane_id, launch, pacing_);
    }
    for (const config::PaneConfig& cfg : template_.panes) {
        launch.pane_cfg = cfg;
        const PanePtr& pane = *panes.find(cfg.role);
        if (_agent_started(as_tmux_pane(pane).pane_id, launch, pacing_)) _prefill_role_command(cfg.role, pane, cfg.agent);
    }
    // The layout's last split took the focus; the user starts at the entry role, as in a lazy build.
    tmux::cli::select_pane(as_tmux_pane(*panes.find(entry_pane(template_).role)).pane_id);
    build.commit();
    return window;
}

}  // namespace zembrel::backends::tmux
