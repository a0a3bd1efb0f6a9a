// Prompt delivery and readiness, agent control, the cell geometry (seeding, lazy reveal,
// rebalancing, equalisation), the stall probe and notices of the cmux backend: each member binds
// the free functions of cmux/delivery, cmux/control, cmux/geometry and cmux/rebalance to the
// backend's pacing, the command layer and the instance state file.
#include <algorithm>
#include <exception>
#include <memory>

#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/cmux/control.hpp"
#include "zembrel/backends/cmux/delivery.hpp"
#include "zembrel/backends/cmux/geometry.hpp"
#include "zembrel/backends/cmux/rebalance.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/layouts.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/state/pane_leftover.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::cmux {

namespace {

cli::SurfaceTarget target_of(const PanePtr& pane) { return as_cmux_pane(pane).target(); }

ResizePane resizer(const std::string& workspace_ref) {
    return [workspace_ref](const std::string& pane_ref, const std::string& direction, long long amount) {
        cli::resize_pane(pane_ref, direction, static_cast<int>(amount), workspace_ref);
    };
}

ReadPaneList pane_list_reader(const std::string& workspace_id) {
    return [workspace_id] { return cli::pane_list(workspace_id); };
}

// The role's launch as a relaunch or reveal gives it: think and saver as the session's markers
// say now, DEFAULT_MAX_ITEMS, isolation only when the template and the configuration allow it.
PaneLaunch role_launch(const std::string& instance, const std::string& root, const config::Template& template_,
                       const config::PaneConfig& pane_cfg) {
    const bool think = state::think_active(root, instance);
    const bool saver = state::saver_active(root, instance);
    return PaneLaunch{.instance = instance,
                      .root = root,
                      .pane_cfg = pane_cfg,
                      .think = think,
                      .saver = saver,
                      .max_items = DEFAULT_MAX_ITEMS,
                      .isolate = template_.isolate && config::load_launch_isolate()};
}

// Drops the role's agent pid record, and the table when that leaves it empty: a role without a tab
// has no agent to find, and a record left behind would name a tab that never ran one.
void forget_agent_pid(State& state, const std::string& role) {
    const auto pids = state.find("agent_pids");
    if (pids == state.end() || !pids->is_object()) return;
    pids->erase(role);
    if (pids->empty()) state.erase("agent_pids");
}

// Raises, before anything is typed, for a launch the pane launch would refuse: a configuration
// that cannot be read, an unknown agent, a command line with unusable model flags or quotes.
void check_launch(const std::string& instance, const std::string& root, const config::Template& template_,
                  const config::PaneConfig& pane_cfg) {
    const bool isolate = template_.isolate && config::load_launch_isolate();
    const std::string command = common::command_with_baked_persona(
        *common::resolve_agent(pane_cfg.agent), pane_cfg.role, pane_cfg.command,
        {.instance = instance, .root = root, .tools = pane_cfg.tools, .isolate = isolate});
    common::refuse_bad_command(pane_cfg.role, command);
}

}  // namespace

AgentCheck CmuxBackend::_agent_check(const PanePtr& pane) {
    const std::string surface_ref = as_cmux_pane(pane).surface_ref;
    const std::string workspace_ref = as_cmux_pane(pane).workspace_ref;
    // Every saved state that lists the surface's ref: refs are reused (after an application
    // restart, say), so a stale state of another workspace may list it too.
    struct Listing {
        std::optional<std::string> workspace_id;
        std::string role;
        std::optional<std::string> pid_path;
    };
    std::vector<Listing> listings;
    for (const auto& [instance, state] : _each_state()) {
        const auto surfaces = state.find("surfaces");
        if (surfaces == state.end() || !surfaces->is_object()) continue;
        for (const auto& [role, ref] : surfaces->items()) {
            if (!ref.is_string() || ref.get<std::string>() != surface_ref) continue;
            Listing listing{.workspace_id = std::nullopt, .role = role, .pid_path = std::nullopt};
            if (const auto id = state.find("workspace_id"); id != state.end() && id->is_string()) listing.workspace_id = id->get<std::string>();
            const auto pids = state.find("agent_pids");
            if (pids != state.end() && pids->is_object() && pids->contains(role) && (*pids)[role].is_string()) {
                listing.pid_path = (*pids)[role].get<std::string>();
            }
            listings.push_back(std::move(listing));
            break;
        }
    }
    if (listings.empty()) return AgentCheck{.present = [] { return false; }, .name = surface_ref};
    // A refusal names the role when every listing agrees on it.
    const bool one_role = std::all_of(listings.begin(), listings.end(),
                                      [&](const Listing& listing) { return listing.role == listings.front().role; });
    const std::string name = one_role ? listings.front().role : surface_ref;
    // Which listing is the surface's own (the state of its workspace, by id) is asked of cmux at
    // the first look, not before: an operation that stops before it looks makes no cmux call.
    // Looked up once: none inside when no listing is the surface's own.
    auto own = std::make_shared<std::optional<std::optional<Listing>>>();
    auto own_listing = [this, workspace_ref, listings = std::move(listings), own]() -> const std::optional<Listing>& {
        if (!*own) {
            *own = std::optional<Listing>();
            const std::optional<std::string> workspace_id = _workspace_id_for_ref(workspace_ref);
            for (const Listing& listing : listings) {
                if (workspace_id && listing.workspace_id == workspace_id) {
                    **own = listing;
                    break;
                }
            }
        }
        return **own;
    };
    auto present = [own_listing] {
        const std::optional<Listing>& listing = own_listing();
        return listing && listing->pid_path && common::agent_present(*listing->pid_path);
    };
    // Kept beside the agent's pid record, in the session directory the launch recorded it in.
    auto typed_record = [own_listing] {
        const std::optional<Listing>& listing = own_listing();
        if (!listing || !listing->pid_path || !state::is_valid_role_name(listing->role)) {
            return common::TypedRecord(std::nullopt);
        }
        return common::TypedRecord(state::pane_leftover::path(paths::dirname(*listing->pid_path), listing->role));
    };
    return AgentCheck{.present = std::move(present), .name = name, .typed_record = std::move(typed_record)};
}

bool CmuxBackend::_wait_ready(const PanePtr& pane, const AgentName& agent) {
    return wait_ready(target_of(pane), _agent_check(pane), agent, pacing_);
}

bool CmuxBackend::_confirm_submitted(const PanePtr& pane, const std::string& text) {
    return confirm_submitted(target_of(pane), text, std::nullopt, pacing_);
}

void CmuxBackend::_prefill_role_command(const std::string& role, const PanePtr& pane, const AgentName& agent) {
    try {
        prefill_role_command(role, target_of(pane), _agent_check(pane), agent, pacing_);
    } catch (const AgentNotRunningError& error) {
        // A role whose program did not start is no reason to tear the workspace down.
        backend_logger().warning(std::string(error.what()) + " (cmux)");
    }
}

bool CmuxBackend::send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) {
    return cmux::send_role_prompt(role, target_of(pane), _agent_check(pane), args, pacing_);
}

bool CmuxBackend::interrupt_pane(const PanePtr& pane, const AgentName& agent) {
    return cmux::interrupt_pane(target_of(pane), _agent_check(pane), agent, pacing_);
}

bool CmuxBackend::send_new(const PanePtr& pane, const AgentName& agent) {
    return cmux::send_new(target_of(pane), _agent_check(pane), agent, pacing_);
}

bool CmuxBackend::retune_role(const std::string& role, const PanePtr& pane, const RetuneRoleArgs& args) {
    return cmux::retune_role(role, target_of(pane), _agent_check(pane), args, pacing_);
}

bool CmuxBackend::relaunch_role(const std::string& role, const PanePtr& pane, const RelaunchRoleArgs& args) {
    const auto prepare = [&](const config::PaneConfig& pane_cfg) -> std::function<void()> {
        check_launch(args.instance, args.root, args.template_, pane_cfg);
        return [this, pane, &args, pane_cfg] { _launch_pane(pane, role_launch(args.instance, args.root, args.template_, pane_cfg)); };
    };
    return cmux::relaunch_role(role, target_of(pane), _agent_check(pane), args, prepare, pacing_);
}

bool CmuxBackend::reset_input(const PanePtr& pane, const AgentName& agent) {
    return cmux::reset_input(target_of(pane), _agent_check(pane), agent, pacing_);
}

void CmuxBackend::apply_layout(const layouts::RoleMap<PanePtr>& panes, const layouts::RoleMap<layouts::PaneRect>& rects,
                               const layouts::SplitNodePtr& /*tree*/) {
    if (panes.empty()) return;
    const std::string workspace_ref = as_cmux_pane(panes.begin()->second).workspace_ref;
    const std::optional<std::string> workspace_id = _workspace_id_for_ref(workspace_ref);
    if (!workspace_id) return;
    std::map<std::string, std::string> roles;
    for (const auto& [role, pane] : panes) roles[as_cmux_pane(pane).surface_ref] = role;
    _rebalance_eager(workspace_ref, *workspace_id, roles, rects);
}

void CmuxBackend::_seed_eager_model(const std::string& instance, const layouts::RoleMap<PanePtr>& panes_by_role,
                                    const layouts::RoleMap<layouts::PaneRect>& rects) {
    try {
        layouts::RoleMap<std::string> surfaces;
        for (const auto& [role, pane] : panes_by_role) surfaces.put(role, as_cmux_pane(pane).surface_ref);
        const CellModel model = seed_eager_model(surfaces, rects);
        _update_state(instance, [&](State& state) { state["panes"] = cell_model_to_json(model); });
    } catch (const std::exception& error) {
        backend_logger().warning_with_traceback("_seed_eager_model failed (non-fatal)", error);
    }
}

void CmuxBackend::_rebalance_eager(const std::string& workspace_ref, const std::string& workspace_id,
                                   const std::map<std::string, std::string>& roles,
                                   const layouts::RoleMap<layouts::PaneRect>& rects) {
    rebalance_eager([&] { cli::workspace_select(workspace_ref); }, pane_list_reader(workspace_id), resizer(workspace_ref),
                    roles, rects, pacing_);
}

PanePtr CmuxBackend::reveal_role(const RevealRoleArgs& args) {
    const CmuxPane& source = as_cmux_pane(args.source);
    const auto& panes = args.template_.panes;
    const auto found = std::find_if(panes.begin(), panes.end(), [&](const config::PaneConfig& p) { return p.role == args.role; });
    const tiers::SessionRef session{.root = args.root, .instance = args.instance};
    const config::PaneConfig pane_cfg = found != panes.end() ? *found : config::canonical_pane(args.role, &session);

    // The plan, the split and its record happen under the state file's lock, and the role's
    // surface is recorded with them: a second reveal of the same role (another hook process)
    // finds it there and splits nothing.
    std::optional<std::string> workspace_id;
    PanePtr revealed;
    bool fresh = false;
    State model_before;  // "panes" as the reveal found it (null: none)
    State model_after;
    _update_state(args.instance, [&](State& state) {
        const std::vector<RolePane> live = each_pane({.marker = args.marker, .instance = args.instance});
        for (const RolePane& pane : live) {
            if (pane.role == args.role) {
                revealed = pane.pane;
                return;
            }
        }
        CellModel dims;
        if (const auto stored = state.find("panes"); stored != state.end()) {
            model_before = *stored;
            dims = cell_model_from_json(*stored);
        }
        if (dims.empty()) {
            for (const RolePane& pane : live) dims.set(as_cmux_pane(pane.pane).surface_ref, {SEED_COLUMNS, SEED_ROWS});
        }
        if (dims.find(source.surface_ref) == nullptr) dims.set(source.surface_ref, {SEED_COLUMNS, SEED_ROWS});
        RoleBySurface roles;
        if (const auto surfaces = state.find("surfaces"); surfaces != state.end() && surfaces->is_object()) {
            for (const auto& [role, ref] : surfaces->items()) {
                if (ref.is_string()) roles[ref.get<std::string>()] = role;
            }
        }
        if (const auto id = state.find("workspace_id"); id != state.end() && id->is_string() && !id->get<std::string>().empty()) {
            workspace_id = id->get<std::string>();
        }
        const std::optional<int> window_width = workspace_id ? cli::window_width_cells(*workspace_id) : std::nullopt;
        const int target_cols = layouts::target_columns(static_cast<int>(panes.size()), window_width);
        const common::RevealSplit plan = plan_split(dims, roles, args.role, target_cols);
        revealed = split_pane(make_pane(plan.target_ref, source.workspace_ref), {.vertical = plan.vertical});
        const std::string& new_ref = as_cmux_pane(revealed).surface_ref;
        apply_split(dims, plan.target_ref, new_ref, plan.vertical);
        state["panes"] = cell_model_to_json(dims);
        model_after = state["panes"];
        if (!state.contains("surfaces") || !state["surfaces"].is_object()) state["surfaces"] = State::object();
        state["surfaces"][args.role] = new_ref;
        fresh = true;
    });
    if (!fresh) return revealed;

    try {
        _launch_pane(revealed, role_launch(args.instance, args.root, args.template_, pane_cfg));
    } catch (const std::exception& error) {
        // A launch line refused or lost (a cmux that hung on `send`) leaves a bare shell in the
        // new tab. Recorded as the role's pane, every later hand-off would be typed against that
        // shell; forgotten and closed, the next one opens the role again with a live agent.
        _undo_reveal(args.instance, args.role, revealed, model_before, model_after);
        throw;
    }
    if (workspace_id) {
        const std::optional<std::string> previous = _select_for_measurement(source.workspace_ref);
        const auto reselect = [&] {
            if (previous && !previous->empty() && *previous != source.workspace_ref) cli::workspace_select(*previous);
        };
        try {
            _wait_for_settled_geometry(*workspace_id);
            _rebalance_columns(source.workspace_ref, *workspace_id);
        } catch (...) {
            reselect();
            throw;
        }
        reselect();
    }
    return revealed;
}

void CmuxBackend::_undo_reveal(const std::string& instance, const std::string& role, const PanePtr& pane,
                               const State& model_before, const State& model_after) {
    const CmuxPane& target = as_cmux_pane(pane);
    try {
        _update_state(instance, [&](State& state) {
            // Only what this reveal wrote: another process may have moved on since.
            if (const auto surfaces = state.find("surfaces"); surfaces != state.end() && surfaces->is_object()) {
                if (surfaces->value(role, State()) == target.surface_ref) {
                    surfaces->erase(role);
                    forget_agent_pid(state, role);
                }
            }
            if (state.contains("panes") && state["panes"] == model_after) {
                if (model_before.is_null()) {
                    state.erase("panes");
                } else {
                    state["panes"] = model_before;
                }
            }
        });
    } catch (const std::exception& error) {
        backend_logger().warning_with_traceback(
            pyfmt::format("Could not forget the unlaunched '%s' tab %s (non-fatal)", {role, target.surface_ref}), error);
    }
    try {
        cli::close_surface(target.target());
    } catch (const std::exception& error) {
        backend_logger().warning_with_traceback(
            pyfmt::format("Could not close the unlaunched '%s' tab %s (non-fatal)", {role, target.surface_ref}), error);
    }
    backend_logger().warning(pyfmt::format(
        "The agent of '%s' could not be launched in its new cmux tab %s - the tab is closed, and the next handoff "
        "opens the role again",
        {role, target.surface_ref}));
}

std::optional<std::string> CmuxBackend::_select_for_measurement(const std::string& workspace_ref) {
    std::optional<std::string> previous;
    for (const cli::Json& workspace : cli::workspace_list()) {
        const auto selected = workspace.find("selected");
        if (selected != workspace.end() && selected->is_boolean() && selected->get<bool>()) {
            if (const auto ref = workspace.find("ref"); ref != workspace.end() && ref->is_string()) previous = ref->get<std::string>();
            break;
        }
    }
    if (previous != workspace_ref) cli::workspace_select(workspace_ref);
    return previous;
}

void CmuxBackend::_wait_for_settled_geometry(const std::string& workspace_id) {
    wait_for_settled_geometry(pane_list_reader(workspace_id), pacing_);
}

void CmuxBackend::_rebalance_columns(const std::string& workspace_ref, const std::string& workspace_id) {
    rebalance_columns(pane_list_reader(workspace_id), resizer(workspace_ref), pacing_);
}

void CmuxBackend::notify(const NotifyArgs& args) {
    std::optional<std::string> workspace_ref;
    if (args.instance) {
        if (const std::optional<InstanceLocation> found = _find_by_instance(*args.instance)) workspace_ref = found->workspace_ref;
    } else if (args.marker) {
        if (const std::optional<WorkspaceLocation> found = _find_workspace_ref_and_instance(*args.marker)) {
            workspace_ref = found->workspace_ref;
        }
    }
    cli::notify(args.title, args.message, workspace_ref);
}

StallCheck CmuxBackend::check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) {
    return cmux::check_pane_stall(target_of(pane), args);
}

}  // namespace zembrel::backends::cmux
