// The terminal backend on the tool's own tmux server. One workspace instance is one detached
// session; each of its panes runs one role's agent and carries the workspace's identity and
// settings in pane user options ("@zb_workspace", "@zb_instance", "@zb_role", ...). Nothing is
// kept anywhere else: every lookup lists every pane of the server afresh and keeps the rows whose
// options match, so a value one process writes is seen by the next listing of any other.
//
// Files: tmux_backend.cpp (handles, names, rows, the plain pane operations), _setup (run, the
// autorestore wait, discovery, activation), _launch (pane launch, workspace construction),
// _delivery (readiness, submit confirmation, prompt delivery), _reveal (lazy reveal). The run
// metadata, agent control and geometry operations are one-line delegations to tmux_runs,
// tmux_control and tmux_geometry.
//
// Every wait sleeps on the backend's Pacing clock. Errors: TmuxCommandError of a command that acts
// on a pane, and BackendUnavailableError of any command that timed out, pass through unchanged.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/agents/base.hpp"
#include "zembrel/backends/base.hpp"
#include "zembrel/backends/snapshot.hpp"
#include "zembrel/backends/common/geometry.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/backends/tmux/settings.hpp"
#include "zembrel/backends/tmux/control.hpp"
#include "zembrel/backends/tmux/runs.hpp"
#include "zembrel/backends/tmux/text.hpp"
#include "zembrel/config/records.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::backends::tmux {

using tmux::text::Row;

// After booting the server, how long to wait for the persistence plugins to restore and re-tag
// the saved workspaces, and how often to look.
inline constexpr double AUTORESTORE_WAIT_SECONDS = 8.0;
inline constexpr double AUTORESTORE_POLL_INTERVAL_SECONDS = 0.25;
// The two lines logged on macOS when tmux is not on PATH.
inline constexpr std::string_view TMUX_NOT_FOUND_HELP =
    "tmux is required for the tmux backend and was not found on PATH.\n"
    "Install it (brew install tmux) or set terminal.backend = \"cmux\" in ~/.config/zembrel/config.toml.";

struct PlatformAdvice {
    bool macos;
    // The platform package manager's install command for tmux, when one is known.
    std::optional<std::string> install_tmux;
};
// This platform's: platform::ON_MACOS and platform::install_command("tmux").
PlatformAdvice platform_advice();

// What is logged when tmux is not on PATH: TMUX_NOT_FOUND_HELP on macOS; elsewhere the first line
// and the system package manager's command (cmux, the macOS application, is no way out there).
std::string tmux_not_found_help(const PlatformAdvice& advice = platform_advice());

// The fields of every workspace listing, "pane_id" first (the row parse keys on it).
inline constexpr std::array<std::string_view, 11> PANE_FIELDS{
    "pane_id",    "session_name", OPT_WORKSPACE, OPT_INSTANCE,    OPT_ROLE,  OPT_AUTO_HANDOFF,
    OPT_LAZY,     OPT_TEMPLATE,   OPT_RUN_DOC,   OPT_RUN_STARTED, OPT_RUN_ID,
};
std::vector<std::string> pane_fields();

// ---- handles ----------------------------------------------------------------------------------

// A pane: tmux's pane id (every command targets it) and the session that held it when the handle
// was made (a rename later does not update it; the id stays valid).
struct TmuxPane : Pane {
    TmuxPane(std::string pane_id_, std::string session_) : pane_id(std::move(pane_id_)), session(std::move(session_)) {}
    std::string pane_id;
    std::string session;
    bool operator==(const TmuxPane& other) const { return pane_id == other.pane_id && session == other.session; }
};

// A workspace instance: its session's name; `instance` is the Window's.
struct TmuxWindow : Window {
    TmuxWindow(std::string session_, std::string instance_) : Window(std::move(instance_)), session(std::move(session_)) {}
    std::string session;
    bool operator==(const TmuxWindow& other) const { return session == other.session && instance == other.instance; }
};

// The tmux handle inside a handle the backend handed out. Throws InvalidValue for a null handle
// or one of another backend.
const TmuxPane& as_tmux_pane(const PanePtr& pane);
const TmuxWindow& as_tmux_window(const WindowPtr& window);
PanePtr make_pane(std::string pane_id, std::string session);

// ---- names ------------------------------------------------------------------------------------

// "zb-" + the first 8 hex digits of SHA-1(marker's UTF-8 bytes) + "-" + the first 8 characters
// of `instance` (the whole of a shorter one). Every session of one marker shares the first 11.
std::string _session_name(std::string_view marker, std::string_view instance);
// (_session_prefix is tmux_runs'.)

// ---- rows -------------------------------------------------------------------------------------

// Whether the row is a pane of the workspace: "@zb_workspace" equal to `marker` exactly and,
// when an instance is given, "@zb_instance" equal to it exactly (so "" matches only panes
// without one). None matches every instance.
bool row_matches(const Row& row, const std::string& marker, const std::optional<std::string>& instance);
// One listing of every pane of the server; the matching rows in tmux's order. A failed listing
// (no server) gives none; a time-out raises BackendUnavailableError.
std::vector<Row> _matching_rows(const std::string& marker, const std::optional<std::string>& instance);
// The pane handle of a row.
PanePtr pane_of_row(const Row& row);

// ---- logging ---------------------------------------------------------------------------------

// The logger of the tmux backend, "zembrel.backends.tmux".
const log::Logger& backend_logger();

// ---- pane launch ------------------------------------------------------------------------------

// Starts the role in an existing pane whose shell is idle: the six launch options one by one
// (workspace, instance, role, auto_handoff, lazy, template), the title "<instance:8> · <role>",
// the role's tune recorded, the launch script written, ". <script>" typed and Enter pressed.
// Catches nothing: the first failing step ends it (a rejected title is no failure).
void _launch_pane(const std::string& pane_id, const PaneLaunch& args, const common::Pacing& pacing);

// Whether the freshly launched agent of `args.pane_cfg` came up at its prompt. When it did not,
// or it shows a screen only the user can answer (sign-in, folder trust), or the pane's shell is in
// front again, says why and what to do (error level); false then, and the role's prompt is not
// typed.
bool _agent_started(const std::string& pane_id, const PaneLaunch& args, const common::Pacing& pacing);

// The isolation a launch of `template_` uses: false when the template says so, else the
// configured launch isolation.
bool launch_isolation(const config::Template& template_);

// ---- the backend ------------------------------------------------------------------------------

using backends::WorkspaceListing;

class TmuxBackend : public TerminalBackend, public SnapshotSource {
public:
    // Stores the settings and the pacing; runs nothing.
    explicit TmuxBackend(TmuxSettings settings = {}, common::Pacing pacing = {})
        : settings_(std::move(settings)), pacing_(pacing) {}

    const TmuxSettings& settings() const { return settings_; }
    const common::Pacing& pacing() const { return pacing_; }

    std::optional<std::string_view> backend_name() const override { return BACKEND_NAME; }

    // Preflight (tmux on PATH, the persistence configuration written or removed, tmux -V at least
    // 3.0), then entrypoint(*this). A failed preflight logs one error and throws ExitRequest{1}.
    void run(const Entrypoint& entrypoint) override;
    void run_in_workspace(const Entrypoint& entrypoint) override;

    WindowPtr build_workspace(const BuildWorkspaceArgs& args) override;
    WindowPtr find_workspace(const std::string& marker) override;
    // Empty, with no tmux command.
    std::vector<WindowPtr> list_windows() override;
    PanePtr find_role_pane(const FindRolePaneArgs& args) override;
    std::vector<RolePane> each_pane(const WorkspaceRef& workspace) override;
    // macOS: opens the viewer application on the session unless a client is attached already (a
    // failed launch is logged with the attach command). Elsewhere: attach_here on this terminal
    // when standard input and output are terminals, else the attach command logged at INFO; a
    // client that ends with a status other than 0 ends the command with it (ExitRequest).
    void activate_window(const WindowPtr& window) override;
    void activate_pane(const PanePtr& pane) override;
    bool send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) override;
    bool interrupt_pane(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    bool send_new(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    bool get_auto_handoff(const WorkspaceRef& workspace) override;
    bool get_lazy(const WorkspaceRef& workspace) override;
    std::optional<std::string> get_template_name(const WorkspaceRef& workspace) override;
    RunDoc get_run_doc(const WorkspaceRef& workspace) override;
    void set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) override;
    std::optional<std::string> get_run_id(const WorkspaceRef& workspace) override;
    // One listing for all four facts.
    WorkspaceSnapshot workspace_snapshot(const WorkspaceRef& workspace) override;
    void set_run_id(const WorkspaceRef& workspace, const std::string& run_id) override;
    // Does nothing, with no tmux command.
    void close_window_if_empty(const WindowPtr& window) override;
    PanePtr split_pane(const PanePtr& pane, const SplitPaneArgs& args) override;
    void run_shell(const PanePtr& pane, const std::string& command) override;
    PanePtr reveal_role(const RevealRoleArgs& args) override;
    void apply_layout(const backends::layouts::RoleMap<PanePtr>& panes, const backends::layouts::RoleMap<backends::layouts::PaneRect>& rects,
                      const backends::layouts::SplitNodePtr& tree = nullptr) override;
    bool retune_role(const std::string& role, const PanePtr& pane, const RetuneRoleArgs& args) override;
    bool relaunch_role(const std::string& role, const PanePtr& pane, const RelaunchRoleArgs& args) override;
    bool reset_input(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    StallCheck check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) override;

    // Every tagged session on the server, sorted by name (after the autorestore wait).
    std::vector<WorkspaceListing> list_all_workspaces() override;

    // When persistence is on, a restore is possible (persist::restore_possible: the resurrect
    // plugin and a saved layout) and no server runs: boots the server with a probe session and
    // waits up to AUTORESTORE_WAIT_SECONDS for the rehydration marker to change, then kills the
    // probe. Never raises for a slow or missing restore.
    void _await_autorestore_if_needed();

    // Puts the role's prompt prefix into its input line, unsubmitted (nothing for an empty one).
    void _prefill_role_command(const std::string& role, const PanePtr& pane, const AgentName& agent);

private:
    TmuxSettings settings_;
    common::Pacing pacing_;
};

// The message for a tmux whose `tmux -V` answer `found` is older than the minimum, with the
// platform's way to upgrade.
std::string _version_too_old_help(std::string_view found, const PlatformAdvice& advice = platform_advice());

// The roles that more than one of the template's panes name, sorted; an eager build refuses
// them, since the layout makes one pane per role.
std::vector<std::string> repeated_roles(const config::Template& template_);

}  // namespace zembrel::backends::tmux
