/*
 * Stands in for a real terminal: calls that act on it append a line to `calls`, and answers come
 * from public fields a test sets beforehand. The plain getters leave no line. Panes from
 * split_pane and reveal_role draw their ids from one counter, but only reveal_role enters its pane
 * in role_panes, where find_role_pane and each_pane look. A split pane therefore has no role until
 * a test adds one.
 */
#include "support/recording_backend.hpp"

#include "zembrel/support/errors.hpp"

namespace zembrel::testing {

using namespace zembrel::backends;

namespace {

std::string instance_text(const std::optional<std::string>& instance) { return instance ? *instance : "-"; }

}  // namespace

RecordingBackend::RecordingBackend() : first_(new_pane()) {}

// Letters are put in front, last one first, counting as spreadsheet columns do: 25 gives "Z", 26
// gives "AA", 27 gives "AB" and 701 gives "ZZ".
PanePtr RecordingBackend::new_pane() {
    std::string id;
    int n = panes_made_++;
    do {
        id.insert(id.begin(), static_cast<char>('A' + n % 26));
        // The minus one makes "AA" follow "Z", and takes n below zero after the leading letter,
        // which ends the loop.
        n = n / 26 - 1;
    } while (n >= 0);
    return std::make_shared<const RecordedPane>(id);
}

std::string RecordingBackend::id_of(const PanePtr& pane) {
    // The cast gives null both for a null handle and for a pane of another type, so neither is
    // dereferenced.
    const auto* recorded = dynamic_cast<const RecordedPane*>(pane.get());
    return recorded ? recorded->id : "?";
}

void RecordingBackend::run(const Entrypoint& entrypoint) {
    calls.push_back("run");
    // Runs before this returns, so whatever the entrypoint calls is listed after "run".
    entrypoint(*this);
}

WindowPtr RecordingBackend::build_workspace(const BuildWorkspaceArgs& args) {
    calls.push_back("build_workspace " + args.marker + " " + args.template_name);
    built_template = args.template_;
    built_lazy = args.lazy;
    // The same instance every time, and it is not added to `windows`: list_windows shows it only
    // if the test puts it there.
    return std::make_shared<const RecordedWindow>("instance-1");
}

WindowPtr RecordingBackend::find_workspace(const std::string& marker) {
    calls.push_back("find_workspace " + marker);
    return nullptr;
}

std::vector<WindowPtr> RecordingBackend::list_windows() {
    calls.push_back("list_windows");
    std::vector<WindowPtr> listed;
    for (const std::string& instance : windows) listed.push_back(std::make_shared<const RecordedWindow>(instance));
    return listed;
}

PanePtr RecordingBackend::find_role_pane(const FindRolePaneArgs& args) {
    calls.push_back("find_role_pane " + args.marker + " " + args.role + " " + instance_text(args.instance));
    // The hook may add to role_panes, and the search below then finds that pane in this same call.
    if (on_find_role_pane) on_find_role_pane(args.role);
    // The first entry for a role wins, so a pane that reveal_role appends stays hidden behind an
    // older entry of the same role.
    for (const auto& entry : role_panes) {
        if (entry.role == args.role) return entry.pane;
    }
    return nullptr;
}

std::vector<RolePane> RecordingBackend::each_pane(const WorkspaceRef& workspace) {
    calls.push_back("each_pane " + workspace.marker + " " + instance_text(workspace.instance));
    return role_panes;
}

void RecordingBackend::activate_window(const WindowPtr& window) {
    calls.push_back("activate_window " + (window ? window->instance : "?"));
}

void RecordingBackend::activate_pane(const PanePtr& pane) { calls.push_back("activate_pane " + id_of(pane)); }

bool RecordingBackend::send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) {
    calls.push_back("send_role_prompt " + role + " " + id_of(pane) + (args.submit ? " submit " : " prefill ") +
                    args.text);
    // Noted even when prompt_delivered is false, so the entries match the send_role_prompt lines
    // one for one.
    earlier_attempts.push_back(args.earlier_attempt);
    // Written on failure too, so the caller never reads a stale value. A prefill gives false even
    // when it was delivered.
    if (args.seen_leaving != nullptr) *args.seen_leaving = args.submit && prompt_delivered && prompt_seen;
    return prompt_delivered;
}

bool RecordingBackend::send_new(const PanePtr& pane, const AgentName&) {
    calls.push_back("send_new " + id_of(pane));
    return new_session_started;
}

bool RecordingBackend::get_auto_handoff(const WorkspaceRef&) { return auto_handoff; }
bool RecordingBackend::get_lazy(const WorkspaceRef&) { return lazy; }
std::optional<std::string> RecordingBackend::get_template_name(const WorkspaceRef&) { return template_name; }
RunDoc RecordingBackend::get_run_doc(const WorkspaceRef&) { return run_doc; }

void RecordingBackend::set_run_doc(const WorkspaceRef&, const std::optional<std::string>& doc, double started_at) {
    // The line leaves out started_at, so expected calls need not know the time; "-" means the
    // document was cleared.
    calls.push_back("set_run_doc " + doc.value_or("-"));
    run_doc = {.doc = doc, .started_at = started_at};
}

std::optional<std::string> RecordingBackend::get_run_id(const WorkspaceRef&) { return run_id; }

void RecordingBackend::set_run_id(const WorkspaceRef&, const std::string& id) {
    calls.push_back("set_run_id " + id);
    run_id = id;
}

void RecordingBackend::close_window_if_empty(const WindowPtr& window) {
    calls.push_back("close_window_if_empty " + (window ? window->instance : "?"));
}

PanePtr RecordingBackend::split_pane(const PanePtr& pane, const SplitPaneArgs& args) {
    // Failed calls count too. With fail_split_at = 2, the first split makes "B", the second throws
    // before a pane is made, and the third succeeds and makes "C".
    ++splits_;
    if (fail_split_at && *fail_split_at == splits_) {
        calls.push_back("split_pane " + id_of(pane) + " failed");
        throw BackendUnavailableError("split failed");
    }
    PanePtr made = new_pane();
    calls.push_back("split_pane " + id_of(pane) + (args.vertical ? " vertical -> " : " stacked -> ") + id_of(made));
    return made;
}

void RecordingBackend::run_shell(const PanePtr& pane, const std::string& command) {
    calls.push_back("run_shell " + id_of(pane) + " " + command);
}

PanePtr RecordingBackend::reveal_role(const RevealRoleArgs& args) {
    PanePtr made = new_pane();
    revealed_template = args.template_;
    calls.push_back("reveal_role " + args.role + " -> " + id_of(made));
    role_panes.push_back({args.role, made});
    return made;
}

void RecordingBackend::apply_layout(const backends::layouts::RoleMap<PanePtr>& panes, const backends::layouts::RoleMap<backends::layouts::PaneRect>& rects,
                                    const backends::layouts::SplitNodePtr& tree) {
    calls.push_back("apply_layout");
    AppliedLayout applied{.panes = {}, .rects = rects, .tree = tree};
    // Ids are kept instead of handles, so a test can compare them with plain strings.
    for (const auto& [role, pane] : panes) applied.panes.emplace_back(role, id_of(pane));
    applied_layouts.push_back(std::move(applied));
}

StallCheck RecordingBackend::check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) {
    calls.push_back("check_pane_stall " + id_of(pane) + " " + args.role);
    // seen_at echoes the caller's own time, which keeps the answer independent of a clock.
    return {.state = {.text = screen, .ready = false, .seen_at = args.now}, .stalled = stalled};
}

}  // namespace zembrel::testing
