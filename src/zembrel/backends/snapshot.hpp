// The workspace facts a supervisor reads on every pass (the watchdog), as one look at the
// terminal program saw them. A backend whose every lookup lists the terminal program offers
// `SnapshotSource` beside `TerminalBackend`, so the pass (or a hand-off) costs one listing
// instead of five; `workspace_snapshot` falls back to the five operations for any other backend.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zembrel/backends/base.hpp"

namespace zembrel::backends {

struct WorkspaceSnapshot {
    std::optional<std::string> template_name{};
    bool auto_handoff = false;
    std::optional<std::string> run_id{};
    std::vector<RolePane> panes{};
    RunDoc run_doc{};
};

class SnapshotSource {
public:
    virtual ~SnapshotSource() = default;
    // What get_template_name, get_auto_handoff, get_run_id, each_pane and get_run_doc answer,
    // from one look.
    virtual WorkspaceSnapshot workspace_snapshot(const WorkspaceRef& workspace) = 0;
};

// The backend's own snapshot when it offers one, else its four operations one after another.
inline WorkspaceSnapshot workspace_snapshot(TerminalBackend& backend, const WorkspaceRef& workspace) {
    if (auto* source = dynamic_cast<SnapshotSource*>(&backend)) return source->workspace_snapshot(workspace);
    return {.template_name = backend.get_template_name(workspace),
            .auto_handoff = backend.get_auto_handoff(workspace),
            .run_id = backend.get_run_id(workspace),
            .panes = backend.each_pane(workspace),
            .run_doc = backend.get_run_doc(workspace)};
}

}  // namespace zembrel::backends
