// Bringing a cmux workspace into being: the backend's entry check, the workspace build, the wait
// for a fresh workspace, the pane launch and the two pane primitives the layout engine uses.
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/pane_launch.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/layouts.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/interrupt_cleanup.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel::backends::cmux {

namespace {

// The cmux workspace of a build under way. Until commit() it is closed, and the instance's state
// file removed, when the build leaves by an error (the destructor); an interrupt (Ctrl-C, kill, a
// closed terminal) closes it too. A half-built workspace would otherwise be found by the next run
// of the folder and attached to, with roles that never started.
class WorkspaceBuild {
public:
    WorkspaceBuild(std::string workspace_ref, std::string instance)
        : workspace_ref_(std::move(workspace_ref)), instance_(std::move(instance)) {
        try {
            on_interrupt_.emplace(std::vector<std::string>{"cmux", "workspace", "close", workspace_ref_});
        } catch (const Error& error) {
            backend_logger().debug(pyfmt::format("No interrupt cleanup for cmux workspace %s: %s", {workspace_ref_, error.what()}));
        }
    }
    WorkspaceBuild(const WorkspaceBuild&) = delete;
    WorkspaceBuild& operator=(const WorkspaceBuild&) = delete;
    ~WorkspaceBuild() {
        if (committed_) return;
        try {
            cli::workspace_close(workspace_ref_);
            files::remove_if_exists(_state_path(instance_));
            files::remove_if_exists(_state_lock_path(instance_));
            backend_logger().warning(
                pyfmt::format("Closed cmux workspace %s: its workspace was not built to the end", {workspace_ref_}));
        } catch (const std::exception& error) {
            backend_logger().warning_with_traceback(
                pyfmt::format("Could not close cmux workspace %s of an unfinished build (non-fatal)", {workspace_ref_}), error);
        }
    }
    void commit() { committed_ = true; }

private:
    std::string workspace_ref_;
    std::string instance_;
    std::optional<interrupt_cleanup::Guard> on_interrupt_;
    bool committed_ = false;
};

// ['a', 'b']: names in ascending order, each quoted as the error texts show them.
std::string quoted_list(const std::set<std::string>& names) {
    std::string text = "[";
    for (const std::string& name : names) {
        if (text.size() > 1) text += ", ";
        text += pyfmt::repr(name);
    }
    return text + "]";
}

const config::PaneConfig& entry_pane(const config::Template& template_) {
    for (const config::PaneConfig& pane : template_.panes) {
        if (pane.role == template_.entry_role) return pane;
    }
    throw InvalidValue(pyfmt::format("Template's entry_role %r is not one of its panes' roles", {template_.entry_role}));
}

// An eager build gives every role of the layout one pane, so the template must name exactly the
// layout's roles, each once (two configurations of one role would both launch into its pane).
void check_eager_roles(const config::Template& template_, const layouts::Layout& layout) {
    std::set<std::string> roles;
    std::set<std::string> repeated;
    for (const config::PaneConfig& pane : template_.panes) {
        if (!roles.insert(pane.role).second) repeated.insert(pane.role);
    }
    if (roles != layout.roles()) {
        throw InvalidValue("Template panes " + quoted_list(roles) + " do not match layout " + pyfmt::repr(template_.layout) +
                           " roles " + quoted_list(layout.roles()));
    }
    if (!repeated.empty()) {
        throw InvalidValue("Template panes repeat role(s) " + quoted_list(repeated) + " - layout " +
                           pyfmt::repr(template_.layout) + " makes one pane per role");
    }
}

std::optional<std::string> stored_slug(const State& state) {
    const auto found = state.find("slug");
    if (found == state.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The state a build writes first, keys in their fixed order.
State build_state(const BuildWorkspaceArgs& args, const std::string& workspace_id) {
    State state = State::object();
    state["auto_handoff"] = args.auto_handoff;
    state["lazy"] = args.lazy;
    state["template"] = args.template_name;
    state["run_doc"] = nullptr;
    state["run_started"] = nullptr;
    state["workspace_id"] = workspace_id;
    state["surfaces"] = State::object();
    state["slug"] = nullptr;
    return state;
}

}  // namespace

Reachability probe_automation() {
    std::string answer;
    try {
        answer = cli::ping();
    } catch (const Error& error) {
        return {false, std::string(error.what())};
    }
    // Only cmux's own answer counts: a program of that name that answers anything else (or
    // nothing) would take every later command the same way.
    if (answer.find("PONG") != std::string::npos) return {true, std::nullopt};
    if (answer.empty()) return {false, "'cmux ping' failed for an unknown reason"};
    return {false, answer};
}

void CmuxBackend::run(const Entrypoint& entrypoint) {
    if (!cli::is_cmux_available()) {
        backend_logger().error(std::string(CMUX_NOT_FOUND_HELP));
        throw ExitRequest{1};
    }
    const auto [reachable, message] = ensure_automation_ ? ensure_automation_() : probe_automation();
    if (!reachable) {
        backend_logger().error("cmux is not reachable: " + message.value_or("None"));
        throw ExitRequest{1};
    }
    entrypoint(*this);
}

std::pair<std::string, std::string> CmuxBackend::_locate_fresh_workspace(const std::string& workspace_ref) {
    bool seen = false;
    for (int attempt = 0; attempt < FRESH_WORKSPACE_POLLS; ++attempt) {
        if (attempt > 0) pacing_.clock_ref().sleep(FRESH_WORKSPACE_POLL_INTERVAL_SECONDS);
        const std::optional<std::string> workspace_id = _workspace_id_for_ref(workspace_ref);
        if (!workspace_id) continue;
        seen = true;
        const std::vector<cli::Json> surfaces = cli::surface_list(*workspace_id);
        if (!surfaces.empty()) {
            const auto ref = surfaces.front().find("ref");
            if (ref == surfaces.front().end() || !ref->is_string()) throw MissingKey("ref");
            return {*workspace_id, ref->get<std::string>()};
        }
    }
    throw Error("cmux workspace " + workspace_ref + (seen ? " has no surfaces right after creation" : " not found right after creation"));
}

void CmuxBackend::_launch_pane(const PanePtr& pane, const PaneLaunch& launch) {
    const CmuxPane& target = as_cmux_pane(pane);
    const config::PaneConfig& cfg = launch.pane_cfg;
    const State state = _read_state(launch.instance);
    cli::rename_tab(target.target(), common::display_title(stored_slug(state), launch.instance, cfg.role));
    _update_state(launch.instance, [&](State& current) {
        if (!current.contains("surfaces") || !current["surfaces"].is_object()) current["surfaces"] = State::object();
        current["surfaces"][cfg.role] = target.surface_ref;
        // Where the agent records its process id: what tells later whether text may be typed here.
        if (!current.contains("agent_pids") || !current["agent_pids"].is_object()) current["agent_pids"] = State::object();
        current["agent_pids"][cfg.role] = common::agent_pid_path(launch.root, launch.instance, cfg.role);
    });

    const common::PreparedLaunch prepared = common::prepare_pane_launch(
        {.pane = {.root = launch.root,
                  .role = cfg.role,
                  .instance = launch.instance,
                  .think = launch.think,
                  .saver = launch.saver,
                  .max_items = launch.max_items,
                  .backend_name = std::string(BACKEND_NAME),
                  .agent_name = cfg.agent},
         .command = cfg.command,
         .tools = cfg.tools,
         .isolate = launch.isolate},
        [&] { return cli::capture_pane(target.target()); }, pacing_);
    // The trailing backslash-n is cmux's Enter, sent with the source line itself.
    cli::send_text(target.target(), prepared.source_line + "\\n", pacing_.clock_ref());
    backend_logger().info(pyfmt::format("Launched %s in role '%s' (cmux)", {prepared.command, cfg.role}));
}

WindowPtr CmuxBackend::build_workspace(const BuildWorkspaceArgs& args) {
    const config::Template& template_ = args.template_;
    // Checked before cmux is touched: a refused build leaves no workspace behind.
    const layouts::Layout* layout = nullptr;
    if (!args.lazy) {
        layout = &layouts::get_layout(template_.layout);
        check_eager_roles(template_, *layout);
    }
    const config::PaneConfig& entry = entry_pane(template_);
    // So is every launch command the build will type: a refused model or effort, or an unclosed
    // quote, would otherwise stop the build with the workspace half made.
    // An unknown agent name is refused here too.
    const auto check_launchable = [](const config::PaneConfig& cfg) {
        common::refuse_bad_command(cfg.role, cfg.command);
        common::resolve_agent(cfg.agent);
    };
    if (args.lazy) {
        check_launchable(entry);
    } else {
        for (const config::PaneConfig& cfg : template_.panes) check_launchable(cfg);
    }

    const std::string instance = uuid::uuid4();
    const std::string root_dir = state::resolve_root(args.root);
    const std::string workspace_ref = cli::workspace_create(root_dir);
    WorkspaceBuild build(workspace_ref, instance);
    const auto [workspace_id, root_surface] = _locate_fresh_workspace(workspace_ref);
    const PanePtr root_pane = make_pane(root_surface, workspace_ref);
    cli::rename_workspace(workspace_ref, instance.substr(0, 8));
    const bool isolate = template_.isolate && config::load_launch_isolate();
    PaneLaunch launch{.instance = instance,
                      .root = args.root,
                      .pane_cfg = {},
                      .think = args.think,
                      .saver = args.saver,
                      .max_items = args.max_items,
                      .isolate = isolate};
    auto window = std::make_shared<const CmuxWindow>(workspace_ref, instance);

    if (args.lazy) {
        State state = build_state(args, workspace_id);
        state["panes"] = State::object();
        state["panes"][root_surface] = {SEED_COLUMNS, SEED_ROWS};
        _write_state(instance, state);
        launch.pane_cfg = entry;
        _launch_pane(root_pane, launch);
        _prefill_role_command(entry.role, root_pane, entry.agent);
        build.commit();
        return window;
    }

    _write_state(instance, build_state(args, workspace_id));
    const layouts::RoleMap<PanePtr> panes = layout->build(*this, root_pane);
    _seed_eager_model(instance, panes, layout->rects());
    // Template order; every agent starts before the first prefill waits for one.
    for (const config::PaneConfig& cfg : template_.panes) {
        launch.pane_cfg = cfg;
        _launch_pane(*panes.find(cfg.role), launch);
    }
    for (const config::PaneConfig& cfg : template_.panes) _prefill_role_command(cfg.role, *panes.find(cfg.role), cfg.agent);
    build.commit();
    return window;
}

PanePtr CmuxBackend::split_pane(const PanePtr& pane, const SplitPaneArgs& args) {
    const CmuxPane& target = as_cmux_pane(pane);
    return make_pane(cli::new_split(args.vertical ? "right" : "down", target.target()), target.workspace_ref);
}

void CmuxBackend::run_shell(const PanePtr& pane, const std::string& command) {
    const CmuxPane& target = as_cmux_pane(pane);
    cli::send_text(target.target(), command, pacing_.clock_ref());
    cli::send_key(target.target(), "enter");
}

}  // namespace zembrel::backends::cmux
