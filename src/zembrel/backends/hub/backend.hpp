// HubBackend: the terminal backend of hub mode. It wraps the tmux or cmux backend, which shows
// only the template's entry role's pane; every other role runs as a headless worker
// (headless/manager.hpp) that the entry agent drives through the MCP server. Each operation of
// the contract is forwarded to the inner backend, routed where a pane may stand for a headless
// role (a headless::HeadlessPane), or left to the contract's default.
//
// The hub keeps nothing between calls: each process that needs it (the main command, the
// watchdog, hooks and helpers started in the entry pane or by a worker, the MCP server) builds
// its own through get_backend, and they meet only in the inner backend's workspace state and in
// the session's worker files. The pieces: backend.cpp (frame, build, forwarded facts),
// routing.cpp (entry role, pane lookups, notices to the entry pane), dispatch.cpp (prompts,
// interrupts, new sessions for workers), supervision.cpp (the watchdog's per-pass check, digests).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/config/records.hpp"
#include "zembrel/headless/manager.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::backends::hub {

// Characters of a marker file's text that a final digest keeps.
inline constexpr std::size_t DIGEST_TEXT_LIMIT = 400;

// The MCP server's self-test: (true, its version) when `<self> mcp` answers an initialize request
// within `timeout` seconds, else (false, the reason).
using VerifyServer = std::function<std::pair<bool, std::string>(double timeout)>;

struct HubOptions {
    // The entry check's MCP self-test (the main command wires mcp::verify_server). None: no
    // check, for the processes that never build a workspace.
    VerifyServer verify_server{};
    // Wall-clock time for stored times (heartbeats, dispatch lock) and the workers' pauses.
    clock::Clock* clock = nullptr;
};

class HubBackend : public TerminalBackend {
public:
    static constexpr std::string_view BACKEND_NAME = "hub";

    explicit HubBackend(std::unique_ptr<TerminalBackend> inner, HubOptions options = {});

    std::optional<std::string_view> backend_name() const override { return BACKEND_NAME; }
    TerminalBackend& inner() { return *inner_; }
    headless::HeadlessWorkerManager& workers() { return workers_; }

    void run(const Entrypoint& entrypoint) override;
    void run_in_workspace(const Entrypoint& entrypoint) override;
    // Builds the inner workspace with the entry role's pane alone (hubified), always lazily.
    WindowPtr build_workspace(const BuildWorkspaceArgs& args) override;
    WindowPtr find_workspace(const std::string& marker) override;
    std::vector<WindowPtr> list_windows() override;
    std::vector<WorkspaceListing> list_all_workspaces() override;
    // The entry role: the inner backend's pane (or null); any other role: a HeadlessPane.
    PanePtr find_role_pane(const FindRolePaneArgs& args) override;
    // The inner backend's panes, then one HeadlessPane per worker state file, by file name.
    std::vector<RolePane> each_pane(const WorkspaceRef& workspace) override;
    void activate_window(const WindowPtr& window) override;
    void activate_pane(const PanePtr& pane) override;
    // A HeadlessPane: the text goes to the role's worker (queued behind a live one, else a new
    // process), whatever `submit` says; true. Other panes: the inner backend.
    bool send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) override;
    // A HeadlessPane: the worker is terminated ("cancelled"); true when it is gone.
    bool interrupt_pane(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    // A HeadlessPane: the worker's session is dropped (a running process keeps its own); true.
    bool send_new(const PanePtr& pane, const AgentName& agent = std::nullopt) override;
    bool get_auto_handoff(const WorkspaceRef& workspace) override;
    bool get_lazy(const WorkspaceRef& workspace) override;
    std::optional<std::string> get_template_name(const WorkspaceRef& workspace) override;
    RunDoc get_run_doc(const WorkspaceRef& workspace) override;
    void set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) override;
    std::optional<std::string> get_run_id(const WorkspaceRef& workspace) override;
    void set_run_id(const WorkspaceRef& workspace, const std::string& run_id) override;
    void close_window_if_empty(const WindowPtr& window) override;
    PanePtr split_pane(const PanePtr& pane, const SplitPaneArgs& args) override;
    // A HeadlessPane: a warning, nothing run.
    void run_shell(const PanePtr& pane, const std::string& command) override;
    // The template's entry role: the inner reveal with that pane hubified; any other role: a
    // HeadlessPane, without starting anything.
    PanePtr reveal_role(const RevealRoleArgs& args) override;
    void apply_layout(const layouts::RoleMap<PanePtr>& panes, const layouts::RoleMap<layouts::PaneRect>& rects,
                      const layouts::SplitNodePtr& tree = nullptr) override;
    // retune_role, relaunch_role, reset_input: the contract's defaults (false) for every pane.
    void notify(const NotifyArgs& args) override;
    // A HeadlessPane: worker supervision (restart for queued text, finalise and report a worker
    // that stopped, heartbeat notices), then the worker's stall signal. A worker with no stall
    // signal gives an empty record that never matches a later one.
    StallCheck check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) override;

    // "export ZEMBREL_TERMINAL=hub && export ZEMBREL_HUB_BACKEND=<inner> && " and one
    // "export K=<quoted value> && " per extra variable, in the map's order.
    std::string _hub_env_prefix(const std::map<std::string, std::string>& extra_env = {}) const;
    // The entry pane with the hub exports before its command and the agent's hub entry flags
    // after it.
    config::PaneConfig _hubify_entry_pane(const config::PaneConfig& pane, const std::string& root,
                                          const std::optional<std::string>& instance) const;
    // The MCP server's dispatch: the prompt to the role's worker; its state.
    headless::WorkerState dispatch_worker(const std::string& root, const std::optional<std::string>& instance,
                                          const std::string& role, const std::string& text);

    // The workspace's entry role: its stored template's, "chief" when that is unknown.
    std::string _entry_role(const std::string& marker, const std::optional<std::string>& instance);
    // The pane configuration a worker of `role` starts with and whether it is isolated: the stored
    // template's pane of the role, else the role's canonical pane (always isolated).
    std::pair<config::PaneConfig, bool> _pane_config(const std::string& root, const std::optional<std::string>& instance,
                                                     const std::string& role);
    // Types `text` into the entry role's pane and submits it; a warning when there is none. False,
    // typing nothing, only when another of the tool's writers kept that pane (bounded wait): the
    // caller keeps the notice due.
    bool _notify_chief(const std::string& root, const std::optional<std::string>& instance, const std::string& text);
    // Records a stopped worker "done" (a fresh marker) or "stopped_without_marker", and with
    // `notify` types its digest into the entry pane first: a pane too busy for it leaves the worker
    // unrecorded, so the next pass reports it again.
    void _finalize_stopped_worker(const std::string& root, const std::optional<std::string>& instance,
                                  const std::string& role, bool notify);

private:
    std::string inner_name() const;
    // The worker launch arguments every send and pump carries.
    headless::LaunchArgs launch_args(const std::string& root, const std::optional<std::string>& instance,
                                     const std::string& role, const AgentName& agent);
    clock::Clock& clock() const { return options_.clock ? *options_.clock : clock::real(); }

    std::unique_ptr<TerminalBackend> inner_;
    HubOptions options_;
    headless::HeadlessWorkerManager workers_;
};

// The digest of a stopped worker: "[hub] <role> done|blocked: <first 400 characters of the fresh
// marker, one line>", or "[hub] <role> stopped without handing off: <final message>".
std::string finalize_digest(const std::string& root, const std::optional<std::string>& instance,
                            const std::string& role);

// Marks a stopped worker's run finished: "done" when it left a fresh .done or .blocked marker,
// else "stopped_without_marker"; under the role's lock.
void finalize_worker_state(const std::string& root, const std::optional<std::string>& instance, const std::string& role);

// Of `roles`, finalises every worker whose state reads "running" while its process is gone and
// nothing is queued for it (the watchdog restarts a queued one), so no view shows a finished run
// as running until the watchdog's next pass. Returns the roles finalised. No notice is sent.
std::vector<std::string> finalize_gone_workers(const std::string& root, const std::optional<std::string>& instance,
                                               const std::vector<std::string>& roles);

// The hub's logger, "zembrel.backends.hub".
const log::Logger& logger();

}  // namespace zembrel::backends::hub
