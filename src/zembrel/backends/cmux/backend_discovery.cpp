// Finding a project's cmux workspace and its role tabs again, from cmux's live lists, the
// instance state files and, for an instance without usable state, the lookup titles of its tabs.
#include <set>

#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::cmux {

namespace {

// A member's text; none when it is missing or not text.
std::optional<std::string> text_of(const cli::Json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    const auto found = entry.find(key);
    // An empty string counts as text and is returned as such, so callers for whom an empty value
    // means "not set" test for it themselves, as _find_by_instance does with "workspace_id".
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A member the lookup cannot do without: MissingKey when cmux left it out.
std::string required(const cli::Json& entry, const char* key) {
    std::optional<std::string> value = text_of(entry, key);
    if (!value) throw MissingKey(key);
    return *value;
}

// A tab without a title reads as "", so the title lookups can parse or compare it like any other
// tab instead of failing.
std::string title_of(const cli::Json& surface) { return text_of(surface, "title").value_or(""); }

// The state's "surfaces" in stored order; none when the key is missing or null.
std::optional<std::vector<std::pair<std::string, std::string>>> recorded_surfaces(const State& state) {
    const auto found = state.find("surfaces");
    if (found == state.end() || found->is_null()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> surfaces;
    // A value that is neither null nor an object, such as a list, still gives a present but empty
    // result. Callers treat that as a record naming no tabs and do not turn to the tab titles;
    // only an absent result sends them there.
    if (found->is_object()) {
        for (const auto& [role, ref] : found->items()) {
            if (ref.is_string()) surfaces.emplace_back(role, ref.get<std::string>());
        }
    }
    return surfaces;
}

// Collects the refs cmux lists at this moment, to tell recorded tabs that still exist from closed
// ones. Entries without a "ref" are skipped. When cmux refuses the listing the set is empty, so
// each recorded tab then counts as gone.
std::set<std::string> live_refs(const std::string& workspace_id) {
    std::set<std::string> live;
    for (const cli::Json& surface : cli::surface_list(workspace_id)) {
        if (std::optional<std::string> ref = text_of(surface, "ref")) live.insert(*ref);
    }
    return live;
}

}  // namespace

// Walks the live workspaces in cmux's order and takes the first one in the marker's directory that
// can be tied to an instance. For each candidate the state files are asked first and the tab
// titles second. A workspace in the right directory with neither does not end the search, since
// another may share that directory.
std::optional<WorkspaceLocation> CmuxBackend::_find_workspace_ref_and_instance(const std::string& marker) {
    // The states are read once, before the loop, and serve each workspace in turn.
    const std::vector<std::pair<std::string, State>> states = _each_state();
    for (const cli::Json& workspace : cli::workspace_list()) {
        // The match is by exact text, so "/a/b" and "/a/b/" differ. A workspace without a
        // directory compares unequal to the marker and is skipped.
        if (text_of(workspace, "current_directory") != marker) continue;
        // Asked for only after the directory matches, so a missing id raises MissingKey for a
        // candidate but does no harm in an unrelated workspace.
        const std::string id = required(workspace, "id");
        for (const auto& [instance, state] : states) {
            if (text_of(state, "workspace_id") == id) return WorkspaceLocation{required(workspace, "ref"), id, instance};
        }
        // No state claims this workspace, so the first tab whose title parses names the instance.
        // The parsed pair holds the instance first and the role second.
        for (const cli::Json& surface : cli::surface_list(id)) {
            if (const auto parsed = _parse_title(title_of(surface))) {
                return WorkspaceLocation{required(workspace, "ref"), id, parsed->first};
            }
        }
    }
    return std::nullopt;
}

// Finds where an instance lives now. A recorded workspace id decides alone; without one, or with
// an empty one, the tabs of each live workspace are searched for a title of this instance. The ref
// comes from the live list in both cases, as only the id is taken from the state.
std::optional<InstanceLocation> CmuxBackend::_find_by_instance(const std::string& instance) {
    const State state = _read_state(instance);
    const std::optional<std::string> recorded = text_of(state, "workspace_id");
    if (recorded && !recorded->empty()) {
        // A recorded workspace that cmux no longer lists is gone; titles elsewhere do not revive it.
        for (const cli::Json& workspace : cli::workspace_list()) {
            if (text_of(workspace, "id") == recorded) return InstanceLocation{required(workspace, "ref"), *recorded};
        }
        return std::nullopt;
    }
    for (const cli::Json& workspace : cli::workspace_list()) {
        const std::string id = required(workspace, "id");
        // One surface listing, and so one child process, runs for each workspace until a title
        // matches.
        for (const cli::Json& surface : cli::surface_list(id)) {
            const auto parsed = _parse_title(title_of(surface));
            if (parsed && parsed->first == instance) return InstanceLocation{required(workspace, "ref"), id};
        }
    }
    return std::nullopt;
}

// A given instance is taken as it stands, without asking cmux whether it exists. Only without one
// does the marker start a search, so callers must still be ready for an instance that has no live
// workspace.
std::optional<std::string> CmuxBackend::_resolve_instance(const std::string& marker, const std::optional<std::string>& instance) {
    if (instance) return instance;
    if (const auto found = _find_workspace_ref_and_instance(marker)) return found->instance;
    return std::nullopt;
}

// Panes carry the workspace's ref while the surface listing wants its id; this translates one into
// the other through the live list.
std::optional<std::string> CmuxBackend::_workspace_id_for_ref(const std::string& workspace_ref) {
    for (const cli::Json& workspace : cli::workspace_list()) {
        if (text_of(workspace, "ref") == workspace_ref) return required(workspace, "id");
    }
    return std::nullopt;
}

WindowPtr CmuxBackend::find_workspace(const std::string& marker) {
    const std::optional<WorkspaceLocation> found = _find_workspace_ref_and_instance(marker);
    if (!found) return nullptr;
    return std::make_shared<const CmuxWindow>(found->workspace_ref, found->instance);
}

std::vector<WindowPtr> CmuxBackend::list_windows() { return {}; }

// Yields a pane only for a tab cmux lists now. With recorded surfaces the role leads to a ref,
// which must be among the live ones; without them the role is turned into its lookup title and the
// tabs are searched for it.
PanePtr CmuxBackend::find_role_pane(const FindRolePaneArgs& args) {
    const std::optional<std::string> resolved = _resolve_instance(args.marker, args.instance);
    if (!resolved) return nullptr;
    const std::optional<std::vector<std::pair<std::string, std::string>>> surfaces = recorded_surfaces(_read_state(*resolved));
    if (surfaces) {
        // Once the state records surfaces it alone says which tab runs a role.
        const auto recorded = std::find_if(surfaces->begin(), surfaces->end(),
                                           [&](const auto& entry) { return entry.first == args.role; });
        if (recorded == surfaces->end()) return nullptr;
        const std::optional<InstanceLocation> location = _find_by_instance(*resolved);
        if (!location) return nullptr;
        // The stored ref may outlive its tab, so it is checked against the live list before a pane
        // is made from it.
        if (!live_refs(location->workspace_id).contains(recorded->second)) return nullptr;
        return make_pane(recorded->second, location->workspace_ref);
    }
    const std::optional<InstanceLocation> location = _find_by_instance(*resolved);
    if (!location) return nullptr;
    const std::string target = _pane_title(*resolved, args.role);
    // The whole title must equal the one _pane_title builds, and the first such tab wins.
    for (const cli::Json& surface : cli::surface_list(location->workspace_id)) {
        if (title_of(surface) == target) return make_pane(required(surface, "ref"), location->workspace_ref);
    }
    return nullptr;
}

// Follows the same choice as find_role_pane, but for all roles of the instance. No instance or no
// live workspace gives an empty list, not an error.
std::vector<RolePane> CmuxBackend::each_pane(const WorkspaceRef& workspace) {
    std::vector<RolePane> panes;
    const std::optional<std::string> resolved = _resolve_instance(workspace.marker, workspace.instance);
    if (!resolved) return panes;
    const std::optional<InstanceLocation> location = _find_by_instance(*resolved);
    if (!location) return panes;
    const std::optional<std::vector<std::pair<std::string, std::string>>> surfaces = recorded_surfaces(_read_state(*resolved));
    if (surfaces) {
        const std::set<std::string> live = live_refs(location->workspace_id);
        for (const auto& [role, ref] : *surfaces) {
            // Recorded tabs that have been closed are left out, so the result can be shorter than
            // the record.
            if (live.contains(ref)) panes.push_back({role, make_pane(ref, location->workspace_ref)});
        }
        return panes;
    }
    for (const cli::Json& surface : cli::surface_list(location->workspace_id)) {
        const auto parsed = _parse_title(title_of(surface));
        // Tabs whose titles parse to another instance can sit in the same workspace; they are not
        // this instance's panes.
        if (parsed && parsed->first == *resolved) {
            panes.push_back({parsed->second, make_pane(required(surface, "ref"), location->workspace_ref)});
        }
    }
    return panes;
}

void CmuxBackend::activate_window(const WindowPtr& window) { cli::workspace_select(as_cmux_window(window).workspace_ref); }

// Focus goes to the cmux pane holding the tab, so the surface ref is first looked up in the live
// listing for its "pane_ref". If the workspace or the tab is gone, or no pane is named, nothing
// happens.
void CmuxBackend::activate_pane(const PanePtr& pane) {
    const CmuxPane& target = as_cmux_pane(pane);
    const std::optional<std::string> workspace_id = _workspace_id_for_ref(target.workspace_ref);
    if (!workspace_id) return;
    for (const cli::Json& surface : cli::surface_list(*workspace_id)) {
        if (text_of(surface, "ref") != target.surface_ref) continue;
        const std::optional<std::string> pane_ref = text_of(surface, "pane_ref");
        if (pane_ref && !pane_ref->empty()) cli::focus_pane(target.workspace_ref, *pane_ref);
        return;
    }
}

void CmuxBackend::close_window_if_empty(const WindowPtr&) {}

}  // namespace zembrel::backends::cmux
