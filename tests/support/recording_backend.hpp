// A TerminalBackend that keeps everything in memory and records every call, for tests of code
// that drives a backend (layouts, pane procedures, the hand-off engine...). Panes are named "A",
// "B", "C"... in the order they come into being; the first pane, "A", exists from the start.
//
//   RecordingBackend backend;
//   auto panes = layout.build(backend, backend.first_pane());
//   EXPECT_EQ(backend.calls, (std::vector<std::string>{"split_pane A vertical -> B", ...}));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/config/records.hpp"

namespace zembrel::testing {

struct RecordedPane : backends::Pane {
    explicit RecordedPane(std::string id_) : id(std::move(id_)) {}
    std::string id;
};

struct RecordedWindow : backends::Window {
    using backends::Window::Window;
};

// One call of apply_layout, as it was received.
struct AppliedLayout {
    std::vector<std::pair<std::string, std::string>> panes;  // role -> pane id, in order
    backends::layouts::RoleMap<backends::layouts::PaneRect> rects;
    backends::layouts::SplitNodePtr tree;
};

class RecordingBackend : public backends::TerminalBackend {
public:
    RecordingBackend();

    // Every call in order, one line each, e.g. "split_pane A vertical -> B", "run_shell B ls".
    std::vector<std::string> calls;
    std::vector<AppliedLayout> applied_layouts;
    // The template and lazy flag of the last build_workspace, and the template of the last reveal_role.
    std::optional<config::Template> built_template;
    bool built_lazy = false;
    std::optional<config::Template> revealed_template;
    // The n-th split_pane call (1-based) throws BackendUnavailableError instead of splitting.
    std::optional<int> fail_split_at;
    // What list_windows answers, by instance.
    std::vector<std::string> windows;
    // What find_role_pane / each_pane answer: role -> pane.
    std::vector<backends::RolePane> role_panes;
    // Called with the role at the start of every find_role_pane, before it looks: another process
    // that opens a pane meanwhile, say.
    std::function<void(const std::string& role)> on_find_role_pane;
    // Workspace facts the getters answer and the setters change.
    bool auto_handoff = false;
    bool lazy = false;
    std::optional<std::string> template_name;
    backends::RunDoc run_doc;
    std::optional<std::string> run_id;
    // What send_role_prompt, send_new and check_pane_stall answer.
    bool prompt_delivered = true;
    // For each send_role_prompt, whether it came after an earlier attempt's (its backend then keeps
    // a copy of the text in the input and empties it of anything else).
    std::vector<bool> earlier_attempts;
    // Whether a delivered submit saw its text in the input before it left (a paste the agent
    // never drew reads as gone without having been there).
    bool prompt_seen = true;
    bool new_session_started = true;
    bool stalled = false;
    std::string screen;

    backends::PanePtr first_pane() const { return first_; }
    // The id of a pane this backend made ("A", "B", ...); "?" for a foreign or null handle.
    static std::string id_of(const backends::PanePtr& pane);

    std::optional<std::string_view> backend_name() const override { return "recording"; }
    void run(const Entrypoint& entrypoint) override;
    backends::WindowPtr build_workspace(const backends::BuildWorkspaceArgs& args) override;
    backends::WindowPtr find_workspace(const std::string& marker) override;
    std::vector<backends::WindowPtr> list_windows() override;
    backends::PanePtr find_role_pane(const backends::FindRolePaneArgs& args) override;
    std::vector<backends::RolePane> each_pane(const backends::WorkspaceRef& workspace) override;
    void activate_window(const backends::WindowPtr& window) override;
    void activate_pane(const backends::PanePtr& pane) override;
    bool send_role_prompt(const std::string& role, const backends::PanePtr& pane,
                          const backends::SendRolePromptArgs& args) override;
    bool send_new(const backends::PanePtr& pane, const backends::AgentName& agent) override;
    bool get_auto_handoff(const backends::WorkspaceRef& workspace) override;
    bool get_lazy(const backends::WorkspaceRef& workspace) override;
    std::optional<std::string> get_template_name(const backends::WorkspaceRef& workspace) override;
    backends::RunDoc get_run_doc(const backends::WorkspaceRef& workspace) override;
    void set_run_doc(const backends::WorkspaceRef& workspace, const std::optional<std::string>& doc,
                     double started_at) override;
    std::optional<std::string> get_run_id(const backends::WorkspaceRef& workspace) override;
    void set_run_id(const backends::WorkspaceRef& workspace, const std::string& run_id) override;
    void close_window_if_empty(const backends::WindowPtr& window) override;
    backends::PanePtr split_pane(const backends::PanePtr& pane, const backends::SplitPaneArgs& args) override;
    void run_shell(const backends::PanePtr& pane, const std::string& command) override;
    backends::PanePtr reveal_role(const backends::RevealRoleArgs& args) override;
    void apply_layout(const backends::layouts::RoleMap<backends::PanePtr>& panes,
                      const backends::layouts::RoleMap<backends::layouts::PaneRect>& rects, const backends::layouts::SplitNodePtr& tree) override;
    backends::StallCheck check_pane_stall(const backends::PanePtr& pane,
                                          const backends::CheckPaneStallArgs& args) override;

private:
    backends::PanePtr new_pane();

    // Declared before first_, which is made from it.
    int panes_made_ = 0;
    int splits_ = 0;
    backends::PanePtr first_;
};

}  // namespace zembrel::testing
