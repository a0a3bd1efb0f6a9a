// The run metadata of a cmux workspace, kept in its instance state file, and the labels the
// workspace and its tabs take from the run document.
#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/support/json_values.hpp"

namespace zembrel::backends::cmux {

namespace {

// The member when it is a true value (not null, false, 0 or empty); none otherwise.
const State* truthy(const State& state, const char* key) {
    // The result points into the given state, so it must not be used after that state is gone or
    // changed.
    const auto found = state.find(key);
    if (found == state.end() || json_values::is_empty(*found)) return nullptr;
    return &*found;
}

std::optional<std::string> truthy_text(const State& state, const char* key) {
    const State* value = truthy(state, key);
    if (value == nullptr) return std::nullopt;
    // A value that is not a string, such as a number, is handed to py_str to be written out as
    // text.
    return value->is_string() ? value->get<std::string>() : json_values::py_str(*value);
}

}  // namespace

bool CmuxBackend::get_auto_handoff(const WorkspaceRef& workspace) {
    const std::optional<std::string> instance = _resolve_instance(workspace.marker, workspace.instance);
    // The pointer from truthy is compared within this one expression, while a state returned as a
    // temporary still exists. No instance gives false.
    return instance && truthy(_read_state(*instance), "auto_handoff") != nullptr;
}

bool CmuxBackend::get_lazy(const WorkspaceRef& workspace) {
    const std::optional<std::string> instance = _resolve_instance(workspace.marker, workspace.instance);
    return instance && truthy(_read_state(*instance), "lazy") != nullptr;
}

std::optional<std::string> CmuxBackend::get_template_name(const WorkspaceRef& workspace) {
    const std::optional<std::string> instance = _resolve_instance(workspace.marker, workspace.instance);
    if (!instance) return std::nullopt;
    return truthy_text(_read_state(*instance), "template");
}

std::optional<std::string> CmuxBackend::get_run_id(const WorkspaceRef& workspace) {
    const std::optional<std::string> instance = _resolve_instance(workspace.marker, workspace.instance);
    if (!instance) return std::nullopt;
    return truthy_text(_read_state(*instance), "run_id");
}

RunDoc CmuxBackend::get_run_doc(const WorkspaceRef& workspace) {
    const std::optional<std::string> instance = _resolve_instance(workspace.marker, workspace.instance);
    if (!instance) return {};
    // Held in a local because truthy returns a pointer into it, which is read below.
    const State state = _read_state(*instance);
    RunDoc doc{.doc = truthy_text(state, "run_doc")};
    // A stored 0 counts as not set here, so started_at then keeps its default.
    if (const State* started = truthy(state, "run_started")) doc.started_at = json_values::to_real(*started);
    return doc;
}

void CmuxBackend::set_run_id(const WorkspaceRef& workspace, const std::string& run_id) {
    const std::optional<std::string> instance = _resolve_instance(workspace.marker, workspace.instance);
    if (!instance) return;
    _update_state(*instance, [&](State& state) { state["run_id"] = run_id; });
}

void CmuxBackend::set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) {
    const std::optional<std::string> instance = _resolve_instance(workspace.marker, workspace.instance);
    if (!instance) return;
    // Filled inside the update and used after it, so the cmux commands of _relabel run only once
    // _update_state has returned.
    std::optional<std::string> new_slug;
    std::vector<std::pair<std::string, std::string>> surfaces;
    _update_state(*instance, [&](State& state) {
        // Without a document the key stays, holding null, and the start time is still written.
        state["run_doc"] = doc ? State(*doc) : State(nullptr);
        state["run_started"] = started_at;
        // Dropping the slug lets the next document name the workspace again. For example, document
        // A sets the slug, B leaves it alone, a call without a document erases it, and C then sets
        // a new one.
        if (!doc) state.erase("slug");
        // The first document recorded while no slug is stored names the workspace; later ones
        // change the record but not the label.
        if (state.contains("surfaces") && truthy(state, "slug") == nullptr && doc && !doc->empty()) {
            const std::string slug = _derive_slug(*doc);
            // An empty slug is not stored, so the next document gets its chance to name the
            // workspace.
            if (!slug.empty()) {
                state["slug"] = slug;
                new_slug = slug;
            }
        }
        // Indexing a mutable state adds a missing key, but new_slug is set only when "surfaces" is
        // present, so this test adds nothing to the file.
        if (new_slug && state["surfaces"].is_object()) {
            for (const auto& [role, ref] : state["surfaces"].items()) {
                if (ref.is_string()) surfaces.emplace_back(role, ref.get<std::string>());
            }
        }
    });
    if (new_slug) _relabel(*instance, *new_slug, surfaces);
}

// Applies a slug to the live workspace and to the given tabs. If the instance has no live
// workspace, nothing is renamed. Refused renames are ignored by the cli functions, so one tab that
// is gone does not keep the others from getting their titles.
void CmuxBackend::_relabel(const std::string& instance, const std::string& slug,
                           const std::vector<std::pair<std::string, std::string>>& surfaces) {
    const std::optional<InstanceLocation> location = _find_by_instance(instance);
    if (!location) return;
    cli::rename_workspace(location->workspace_ref, slug);
    for (const auto& [role, ref] : surfaces) {
        // The tabs set_run_doc passes come from the recorded surfaces, which find_role_pane and
        // each_pane match by ref, so a new title does not hide them.
        cli::rename_tab({.workspace_ref = location->workspace_ref, .surface_ref = ref}, common::display_title(slug, instance, role));
    }
}

}  // namespace zembrel::backends::cmux
