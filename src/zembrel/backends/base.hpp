// The terminal backend contract. Every process touches panes only through a TerminalBackend:
// the tmux backend, the cmux backend, the hub backend (which wraps one of those two) and the GUI
// stub. A backend turns a workspace template into live panes, finds them again by the project
// folder in any later process, types prompts into them, probes them for stalls and keeps a few
// facts about the workspace.
//
// Every operation is a blocking call. A backend object holds no workspace state beyond its
// constructor settings: what a later process must know (marker, instance, template name, flags,
// run document, run id, which pane runs which role) lives inside the terminal program, so each
// process makes a fresh backend and finds everything again by the marker.
//
// Parameters with the same name mean the same thing everywhere:
//   marker        the workspace key: the absolute, home-expanded path of the project folder
//   instance      one workspace of that project (a random UUID given at build); where optional
//                 and none, every workspace of the marker is considered and the first match wins
//   root          the project folder; panes start in the folder the state layout resolves for it
//   role          a role name, such as "implementer"
//   agent         the agent program running in the pane as the agent registry names it; none
//                 means the default agent
//   template_name, template_   the workspace template and the name it was chosen by
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/backends/split_tree.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {
// A workspace template; backends pass it through to the pane launch and layouts.
struct Template;
}  // namespace zembrel::config

namespace zembrel::backends {

// The default number of backlog items a conductor-driven run advances through before it stops
// and reports; reaches panes as ZEMBREL_MAX_ITEMS.
inline constexpr int DEFAULT_MAX_ITEMS = 20;

// The opaque handle of one pane. Each backend derives its own record from it; callers never look
// inside and only hand it back to the backend that produced it.
struct Pane {
    virtual ~Pane() = default;
};
using PanePtr = std::shared_ptr<const Pane>;

// The handle of one built workspace. Each backend derives its own record carrying `instance`.
struct Window {
    explicit Window(std::string instance_) : instance(std::move(instance_)) {}
    virtual ~Window() = default;
    std::string instance;
};
using WindowPtr = std::shared_ptr<const Window>;

using AgentName = std::optional<std::string>;

// Names one workspace (or, with no instance, every workspace) of a project.
struct WorkspaceRef {
    std::string marker;
    std::optional<std::string> instance{};
    bool operator==(const WorkspaceRef&) const = default;
};

struct RolePane {
    std::string role;
    PanePtr pane;
};

// One workspace on a backend's server, as the restore listing shows it: the session and the tags
// of its first tagged pane.
struct WorkspaceListing {
    std::string session;
    std::string workspace;  // the project folder its panes are tagged with
    std::string instance;   // or empty
    std::vector<std::string> roles;  // every non-empty role tag of the session, listing order
    bool operator==(const WorkspaceListing&) const = default;
};

// The document of the current run and its start time in epoch seconds, each none when not stored.
struct RunDoc {
    std::optional<std::string> doc{};
    std::optional<double> started_at{};
    bool operator==(const RunDoc&) const = default;
};

// What the watchdog's stall probe saw of a pane; the caller keeps it per role and hands it back
// as `previous` on its next pass. `text` is the screen text (for a headless worker the size of its
// log), `ready` whether the agent's prompt was on it, `seen_at` the caller's monotonic seconds at
// which this same screen without prompt was first seen.
struct StallRecord {
    std::string text;
    bool ready = false;
    double seen_at = 0.0;
    bool operator==(const StallRecord&) const = default;
};

struct StallCheck {
    StallRecord state;
    bool stalled = false;
    bool operator==(const StallCheck&) const = default;
};

struct BuildWorkspaceArgs {
    std::string marker;
    std::string root;
    std::string template_name;
    const config::Template& template_;
    bool auto_handoff = true;
    bool lazy = false;
    bool think = false;
    bool saver = false;
    int max_items = DEFAULT_MAX_ITEMS;
};

struct FindRolePaneArgs {
    std::string marker;
    std::string role;
    std::optional<std::string> instance{};
};

struct SendRolePromptArgs {
    std::string text;
    bool submit = false;
    AgentName agent{};
    // An earlier attempt may have typed this text: the input is emptied first of anything else
    // it holds, at an idle prompt (a copy of the text itself is kept, and not pasted again).
    bool earlier_attempt = false;
    // When given, set to whether this send saw the text in the agent's input and then saw it
    // leave: only then is the prompt known to have been taken out of the input. A paste the agent
    // never drew reads as gone without having been there.
    bool* seen_leaving = nullptr;
};

struct SplitPaneArgs {
    bool vertical;
};

struct RevealRoleArgs {
    std::string marker;
    std::string instance;
    std::string root;
    const config::Template& template_;
    std::string role;
    PanePtr source;
};

struct RetuneRoleArgs {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    AgentName agent{};
};

struct RelaunchRoleArgs {
    std::string marker;
    std::string instance;
    std::string root;
    const config::Template& template_;
    AgentName agent{};
};

struct NotifyArgs {
    std::string title;
    std::string message;
    std::optional<std::string> marker{};
    std::optional<std::string> instance{};
};

struct CheckPaneStallArgs {
    std::string role;
    std::optional<StallRecord> previous;
    // The caller's monotonic clock reading, taken once per pass.
    double now;
    double stall_after_seconds;
    AgentName agent{};
};

// The contract. 22 operations are abstract; interrupt_pane, apply_layout, retune_role,
// relaunch_role, reset_input, notify and list_all_workspaces have default bodies. Errors of the terminal program
// (BackendUnavailableError and the command layers' errors) pass through every operation.
class TerminalBackend {
public:
    using Entrypoint = std::function<void(TerminalBackend&)>;

    virtual ~TerminalBackend() = default;

    // The name the selection chooses this backend by and that pane launch exports as
    // ZEMBREL_TERMINAL ("tmux", "cmux", "hub"); none for a backend that builds no workspaces.
    virtual std::optional<std::string_view> backend_name() const { return std::nullopt; }

    // 1. Checks the backend's prerequisites (its terminal program is installed and answers), then
    // calls `entrypoint(*this)` and returns when it returns; its errors pass through. A missing
    // prerequisite is logged and ends the process with ExitRequest{1}. A wrapping backend runs
    // the inner backend's run with an entry that hands on the wrapper, not the inner backend.
    virtual void run(const Entrypoint& entrypoint) = 0;
    // run for a hook of a pane of a workspace this tool built: the terminal program was checked
    // when the workspace was built, so a backend may skip the checks that cost a process start
    // (its program still has to be there). By default the same as run.
    virtual void run_in_workspace(const Entrypoint& entrypoint) { run(entrypoint); }

    // 2. Creates a new workspace for the marker with a new instance id, lays the roles out with
    // the template's layout (only the entry role when lazy), launches every role's agent and
    // prefills its prompt prefix, and stores the marker, instance, template name and the two
    // flags with the workspace.
    virtual WindowPtr build_workspace(const BuildWorkspaceArgs& args) = 0;
    // 3. The window of a live workspace of the marker (the first found), or null.
    virtual WindowPtr find_workspace(const std::string& marker) = 0;
    // 4. The windows the backend can enumerate (tmux and cmux: none, their workspaces are found
    // per marker). Workspace opening closes those a build left empty (19).
    virtual std::vector<WindowPtr> list_windows() = 0;
    // 5. The pane running the role, or null (also for a lazy role not yet revealed).
    virtual PanePtr find_role_pane(const FindRolePaneArgs& args) = 0;
    // 6. (role, pane) for every pane of the workspace that carries a role, in the backend's order.
    virtual std::vector<RolePane> each_pane(const WorkspaceRef& workspace) = 0;
    // 7. Brings the workspace in front of the user.
    virtual void activate_window(const WindowPtr& window) = 0;
    // 8. Gives the pane the input focus; a handle that stands for no visible pane is ignored.
    virtual void activate_pane(const PanePtr& pane) = 0;
    // 9. Waits for the agent's input box, types the text (unless the input holds it already) and,
    // with submit, presses Enter until the prompt is taken (a bounded number of attempts). Raises
    // for neither an agent that never became ready (logged, nothing typed) nor an Enter that never
    // registered (logged, the text stays typed); returns whether the text was taken: with submit,
    // confirmed submitted; without, shown in the agent's input.
    virtual bool send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) = 0;
    // 10. Stops the agent's current turn; true when the pane is idle afterwards. Default: false,
    // touching nothing.
    virtual bool interrupt_pane(const PanePtr& pane, const AgentName& agent = std::nullopt);
    // 11. Starts a fresh conversation in the agent; false when it never became ready.
    virtual bool send_new(const PanePtr& pane, const AgentName& agent = std::nullopt) = 0;

    // 12-18: workspace facts stored by build_workspace and the hand-off engine. With no workspace
    // of the marker (and instance) the getters give false / none and the setters change nothing;
    // neither raises for that.
    virtual bool get_auto_handoff(const WorkspaceRef& workspace) = 0;
    virtual bool get_lazy(const WorkspaceRef& workspace) = 0;
    virtual std::optional<std::string> get_template_name(const WorkspaceRef& workspace) = 0;
    virtual RunDoc get_run_doc(const WorkspaceRef& workspace) = 0;
    // Storing a document may also retitle the workspace after it.
    virtual void set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) = 0;
    virtual std::optional<std::string> get_run_id(const WorkspaceRef& workspace) = 0;
    virtual void set_run_id(const WorkspaceRef& workspace, const std::string& run_id) = 0;

    // 19. Closes a window that holds no workspace pane (tmux and cmux: nothing, a workspace ends
    // with its last pane).
    virtual void close_window_if_empty(const WindowPtr& window) = 0;
    // 20. Splits the pane in two and returns the new one: on the right when vertical, below
    // otherwise; the split pane keeps the left or upper part.
    virtual PanePtr split_pane(const PanePtr& pane, const SplitPaneArgs& args) = 0;
    // 21. Types the command into the pane character for character and presses Enter.
    virtual void run_shell(const PanePtr& pane, const std::string& command) = 0;
    // 22. Brings up a lazy workspace's role that has no pane yet, splitting a live pane of the
    // window that holds `source`; the new pane, or null when it cannot.
    virtual PanePtr reveal_role(const RevealRoleArgs& args) = 0;
    // 23. After all splits, sizes the panes to their layout rectangles; `tree` is the split tree
    // they came from, or null. Default: changes nothing.
    virtual void apply_layout(const backends::layouts::RoleMap<PanePtr>& panes, const backends::layouts::RoleMap<backends::layouts::PaneRect>& rects,
                              const backends::layouts::SplitNodePtr& tree = nullptr);
    // 24. Switches the live agent's model and/or effort in place; true only when it took effect.
    // Default: false, touching nothing.
    virtual bool retune_role(const std::string& role, const PanePtr& pane, const RetuneRoleArgs& args);
    // 25. Quits the agent, waits for the shell and launches the role again in the same pane; true
    // when the role runs again. Default: false, touching nothing.
    virtual bool relaunch_role(const std::string& role, const PanePtr& pane, const RelaunchRoleArgs& args);
    // 26. Clears text typed into an idle agent's input line; true when cleared. Default: false.
    virtual bool reset_input(const PanePtr& pane, const AgentName& agent = std::nullopt);
    // 27. Posts a desktop notification. Default: the platform's notifier (platform::notify), which
    // never raises; marker and instance are ignored.
    virtual void notify(const NotifyArgs& args);
    // 28. The watchdog's stall probe: the pane's new stall record and whether it is stalled (the
    // same screen, not at the ready marker, for at least stall_after_seconds). With no previous
    // record it is never stalled.
    virtual StallCheck check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) = 0;
    // The restore listing: every workspace on the backend's server, running or brought back after a
    // reboot, called from inside the backend's run. Default: none (no server of its own).
    virtual std::vector<WorkspaceListing> list_all_workspaces();
};

}  // namespace zembrel::backends
