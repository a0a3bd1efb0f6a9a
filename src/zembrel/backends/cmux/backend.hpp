// The terminal backend in the cmux terminal application. One workspace instance is one cmux
// workspace; each role runs in one cmux surface (a tab) of it. The backend object holds nothing:
// every call asks cmux for its workspace and surface lists and reads the instance's state file
// afresh, so any process (the main command, the hand-off hook, the watchdog, ...) finds the same
// workspace.
//
// Files: backend.cpp (handles, titles, the instance state file), backend_discovery.cpp (finding
// workspaces and panes), backend_build.cpp (run, workspace construction, pane launch),
// backend_runs.cpp (run metadata and labels), backend_agent.cpp (prompt delivery, agent control,
// geometry, stall probe and notices).
//
// Every wait sleeps on the backend's Pacing clock. Errors: CmuxCommandError of a command that
// acts on a pane, and BackendUnavailableError of any command that timed out, pass through.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/cmux/cli.hpp"
#include "zembrel/backends/cmux/delivery.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/config/records.hpp"
#include "zembrel/platform/os.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::backends::cmux {

inline constexpr std::string_view BACKEND_NAME = "cmux";

// The two lines logged when no cmux program is on PATH. Off macOS there is no cmux to install.
inline constexpr std::string_view CMUX_NOT_FOUND_HELP =
    platform::ON_MACOS
        ? "cmux is required for the cmux backend and was not found on PATH.\n"
          "Install it (brew install --cask cmux) or set terminal.backend = \"tmux\" in ~/.config/zembrel/config.toml."
        : "cmux is required for the cmux backend and was not found on PATH.\n"
          "cmux is a macOS application; here zembrel runs its workspaces in tmux: leave out --cmux, or set "
          "terminal.backend = \"tmux\" in ~/.config/zembrel/config.toml.";

// The nominal window, in cells, that the cell model under "panes" starts from.
inline constexpr int SEED_COLUMNS = 160;
inline constexpr int SEED_ROWS = 48;
// Waiting for a just-created workspace to show with its first surface.
inline constexpr int FRESH_WORKSPACE_POLLS = 50;
inline constexpr double FRESH_WORKSPACE_POLL_INTERVAL_SECONDS = 0.1;
// Geometry: waiting for a laid-out workspace (or widths after a split) to settle.
inline constexpr int GEOMETRY_READY_POLLS = 20;
inline constexpr double GEOMETRY_READY_POLL_INTERVAL_SECONDS = 0.1;
// Geometry: re-reading sizes after one resize until they change.
inline constexpr int RESIZE_APPLY_POLLS = 20;
inline constexpr double RESIZE_APPLY_POLL_INTERVAL_SECONDS = 0.05;

// The state object of one instance, members in stored order.
using State = nlohmann::ordered_json;

// ---- handles ----------------------------------------------------------------------------------

// One role tab: the cmux surface and the workspace that holds it.
struct CmuxPane : Pane {
    CmuxPane(std::string surface_ref_, std::string workspace_ref_)
        : surface_ref(std::move(surface_ref_)), workspace_ref(std::move(workspace_ref_)) {}
    std::string surface_ref;
    std::string workspace_ref;
    bool operator==(const CmuxPane& other) const {
        return surface_ref == other.surface_ref && workspace_ref == other.workspace_ref;
    }
    cli::SurfaceTarget target() const { return {.workspace_ref = workspace_ref, .surface_ref = surface_ref}; }
};

// One built workspace: its cmux workspace ref; `instance` is the Window's.
struct CmuxWindow : Window {
    CmuxWindow(std::string workspace_ref_, std::string instance_)
        : Window(std::move(instance_)), workspace_ref(std::move(workspace_ref_)) {}
    std::string workspace_ref;
    bool operator==(const CmuxWindow& other) const {
        return workspace_ref == other.workspace_ref && instance == other.instance;
    }
};

// The cmux handle inside a handle the backend handed out. Throws InvalidValue for a null handle
// or one of another backend.
const CmuxPane& as_cmux_pane(const PanePtr& pane);
const CmuxWindow& as_cmux_window(const WindowPtr& window);
PanePtr make_pane(std::string surface_ref, std::string workspace_ref);

// ---- tab titles -------------------------------------------------------------------------------

// The lookup title of a role tab, "zb:<instance>:<role>". The tool titles its tabs with the
// display title; this form is only recognised, for instances without a usable state file.
std::string _pane_title(const std::string& instance, const std::string& role);
// (instance, role) of a title in the lookup form (instance a lower-case UUID, role of ASCII
// letters, digits, "_" and "-"); none for any other title.
std::optional<std::pair<std::string, std::string>> _parse_title(const std::string& title);

// ---- the instance state file ------------------------------------------------------------------

// backend_state_dir("cmux"): "$XDG_STATE_HOME/zembrel/cmux" or "~/.local/state/zembrel/cmux".
std::string _state_dir();
// "<state dir>/<instance>.json". Throws InvalidValue for an instance that is not one safe path
// component (state::is_valid_instance): a name from outside never picks another file.
std::string _state_path(const std::string& instance);
// "<state dir>/<instance>.lock", the flock of _update_state. Throws as _state_path.
std::string _state_lock_path(const std::string& instance);
// The instance's state object; an empty object when the file is missing, not valid JSON, or the
// instance could name no state file. Other read errors pass.
State _read_state(const std::string& instance);
// Replaces the instance's state file with `state` (one line, ", " and ": ", ASCII, no final
// line feed) by an atomic rename, creating the directory (owner-only). Throws InvalidValue for an
// unsafe instance; file errors pass.
void _write_state(const std::string& instance, const State& state);
// Every non-empty state of the directory, instance to state, in the directory's listing order;
// only names ending in ".json" count. No directory: none.
std::vector<std::pair<std::string, State>> _each_state();
// The state file's name without its last extension: "docs/auth-refresh.md" -> "auth-refresh",
// ".notes" -> ".notes", "notes/" -> "".
std::string _derive_slug(const std::string& doc);

// Reads the instance's state, hands it to `change` and writes the result back, all under an
// exclusive flock on "<instance>.lock" beside the file, so that concurrent writers from other
// processes take turns and never lose each other's keys. Returns the state as written.
State _update_state(const std::string& instance, const std::function<void(State&)>& change);

// ---- logging ----------------------------------------------------------------------------------

// "zembrel.backends.cmux".
const log::Logger& backend_logger();

// ---- pane launch arguments --------------------------------------------------------------------

struct PaneLaunch {
    std::string instance;
    std::string root;
    config::PaneConfig pane_cfg;
    bool think = false;
    bool saver = false;
    int max_items = DEFAULT_MAX_ITEMS;
    bool isolate = true;
};

// What a geometry measure hands the border loop: the panes along the measured axis, their sizes
// and targets in cells, and the points of one cell along that axis (none when unknown).
struct Measurement {
    std::vector<std::string> pane_refs;
    std::vector<int> sizes;
    std::vector<int> targets;
    std::optional<double> cell_points;
};
using Measure = std::function<std::optional<Measurement>()>;

// Where a project's workspace is: its ref, its id and its instance.
struct WorkspaceLocation {
    std::string workspace_ref;
    std::string workspace_id;
    std::string instance;
    bool operator==(const WorkspaceLocation&) const = default;
};
// Where an instance's workspace is.
struct InstanceLocation {
    std::string workspace_ref;
    std::string workspace_id;
    bool operator==(const InstanceLocation&) const = default;
};

// (reachable, message) of cmux's automation socket for this process; the message is none exactly
// when it is reachable.
using Reachability = std::pair<bool, std::optional<std::string>>;
// What the backend's start runs to make the socket answer this process. The main command hands in
// the repair (it may launch cmux, and ask before widening the socket's access in cmux.json), which
// sits above the backends; see probe_automation for processes that hand in none.
using AutomationCheck = std::function<Reachability()>;

// The plain probe: `cmux ping` reachable only when it succeeds and answers "PONG"; otherwise
// cmux's own error text or answer (or "'cmux ping' failed for an unknown reason"). Launches and
// changes nothing: it serves the hooks and helpers, which run in cmux's own panes and are served
// whatever the socket's access setting.
Reachability probe_automation();

// ---- the backend ------------------------------------------------------------------------------

class CmuxBackend : public TerminalBackend {
public:
    // `ensure_automation`: the start's socket check; empty: probe_automation.
    explicit CmuxBackend(common::Pacing pacing = {}, AutomationCheck ensure_automation = {})
        : pacing_(pacing), ensure_automation_(std::move(ensure_automation)) {}

    const common::Pacing& pacing() const { return pacing_; }
    std::optional<std::string_view> backend_name() const override { return BACKEND_NAME; }

    // cmux on PATH and its automation socket answering (the check handed in), then
    // entrypoint(*this). A missing cmux logs CMUX_NOT_FOUND_HELP and runs no check; an unreachable
    // one logs "cmux is not reachable: <message>"; both throw ExitRequest{1} before the entry runs.
    void run(const Entrypoint& entrypoint) override;

    // ---- discovery (backend_discovery.cpp) ----
    std::optional<WorkspaceLocation> _find_workspace_ref_and_instance(const std::string& marker);
    std::optional<InstanceLocation> _find_by_instance(const std::string& instance);
    std::optional<std::string> _resolve_instance(const std::string& marker, const std::optional<std::string>& instance);
    std::optional<std::string> _workspace_id_for_ref(const std::string& workspace_ref);

    WindowPtr find_workspace(const std::string& marker) override;
    // Empty, with no cmux request: workspaces are found per project, never enumerated.
    std::vector<WindowPtr> list_windows() override;
    PanePtr find_role_pane(const FindRolePaneArgs& args) override;
    std::vector<RolePane> each_pane(const WorkspaceRef& workspace) override;
    void activate_window(const WindowPtr& window) override;
    void activate_pane(const PanePtr& pane) override;
    // Does nothing: a cmux workspace is never closed by the tool.
    void close_window_if_empty(const WindowPtr& window) override;

    // ---- building (backend_build.cpp) ----
    // (workspace id, first surface ref) of a just-created workspace, looked for up to
    // FRESH_WORKSPACE_POLLS times; then Error "cmux workspace <ref> not found right after
    // creation", or "... has no surfaces right after creation" when it was listed.
    std::pair<std::string, std::string> _locate_fresh_workspace(const std::string& workspace_ref);
    // Titles the tab, records the surface under the role, writes the launch script and types its
    // source line ending in backslash-n (cmux's Enter). Catches nothing.
    void _launch_pane(const PanePtr& pane, const PaneLaunch& launch);
    WindowPtr build_workspace(const BuildWorkspaceArgs& args) override;
    PanePtr split_pane(const PanePtr& pane, const SplitPaneArgs& args) override;
    void run_shell(const PanePtr& pane, const std::string& command) override;

    // ---- run metadata and labels (backend_runs.cpp) ----
    bool get_auto_handoff(const WorkspaceRef& workspace) override;
    bool get_lazy(const WorkspaceRef& workspace) override;
    std::optional<std::string> get_template_name(const WorkspaceRef& workspace) override;
    RunDoc get_run_doc(const WorkspaceRef& workspace) override;
    void set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) override;
    std::optional<std::string> get_run_id(const WorkspaceRef& workspace) override;
    void set_run_id(const WorkspaceRef& workspace, const std::string& run_id) override;
    // Renames the instance's workspace to `slug` and each recorded tab to its display title.
    void _relabel(const std::string& instance, const std::string& slug, const std::vector<std::pair<std::string, std::string>>& surfaces);

    // ---- delivery, agent control, geometry, probes (backend_agent.cpp) ----
    // Whether the agent launched in the pane's surface is there: the role the instance state files
    // record for the surface and the pid file its launch recorded (state "agent_pids"). A surface
    // no state names has no agent.
    AgentCheck _agent_check(const PanePtr& pane);
    bool _wait_ready(const PanePtr& pane, const AgentName& agent = std::nullopt);
    bool _confirm_submitted(const PanePtr& pane, const std::string& text);
    void _prefill_role_command(const std::string& role, const PanePtr& pane, const AgentName& agent = std::nullopt);
    bool send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) override;
    bool interrupt_pane(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    bool send_new(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    bool retune_role(const std::string& role, const PanePtr& pane, const RetuneRoleArgs& args) override;
    bool relaunch_role(const std::string& role, const PanePtr& pane, const RelaunchRoleArgs& args) override;
    bool reset_input(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    void apply_layout(const layouts::RoleMap<PanePtr>& panes, const layouts::RoleMap<layouts::PaneRect>& rects,
                      const layouts::SplitNodePtr& tree = nullptr) override;
    void _seed_eager_model(const std::string& instance, const layouts::RoleMap<PanePtr>& panes_by_role,
                           const layouts::RoleMap<layouts::PaneRect>& rects);
    void _rebalance_eager(const std::string& workspace_ref, const std::string& workspace_id,
                          const std::map<std::string, std::string>& roles, const layouts::RoleMap<layouts::PaneRect>& rects);
    // A launch that fails in the new tab is undone (_undo_reveal) and its error raised.
    PanePtr reveal_role(const RevealRoleArgs& args) override;
    // Leaves the tab of a reveal whose launch failed on no record, and closed: the role's surface
    // is forgotten and "panes" given back the model it had before the split (null: none), each
    // only while the state still holds what the reveal wrote. Catches and logs what fails.
    void _undo_reveal(const std::string& instance, const std::string& role, const PanePtr& pane, const State& model_before,
                      const State& model_after);
    std::optional<std::string> _select_for_measurement(const std::string& workspace_ref);
    void _wait_for_settled_geometry(const std::string& workspace_id);
    void _rebalance_columns(const std::string& workspace_ref, const std::string& workspace_id);
    void notify(const NotifyArgs& args) override;
    StallCheck check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) override;

private:
    common::Pacing pacing_;
    AutomationCheck ensure_automation_;
};

}  // namespace zembrel::backends::cmux
