// Bringing a cmux workspace's live pane sizes toward what its layout wants by moving borders: one
// resize of the border that is furthest off per pass, a wait until cmux reports changed sizes,
// then a fresh measurement, for at most REBALANCE_MAX_ITERS passes. Best effort: the workspace is
// usable at any size, so the whole-workspace entries turn their failures into warnings.
//
// The loops know cmux only through the callables they are given (a pane-list read and a resize),
// and every wait sleeps on `pacing`'s clock.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/cmux/geometry.hpp"
#include "zembrel/backends/common/tunables.hpp"

namespace zembrel::backends::cmux {

// The workspace's pane list ("pane.list"; an empty object when cmux answered with an error).
using ReadPaneList = std::function<PaneList()>;
// Resizes the pane with this ref, growing it in this direction ("left", "right", "up", "down")
// by this many points.
using ResizePane = std::function<void(const std::string& pane_ref, const std::string& direction, long long amount)>;

// The first direction grows the slot before a border across it, the second the slot after it.
using GrowDirections = std::pair<std::string, std::string>;
inline const GrowDirections COLUMN_DIRECTIONS{"right", "left"};
inline const GrowDirections ROW_DIRECTIONS{"down", "up"};

// Re-reads the sizes after a pause until they differ from `before` (then pauses once more and
// answers true), for at most RESIZE_APPLY_POLLS reads; false when they never changed. Any change
// counts, whoever made it. Errors of `read` pass.
bool wait_for_resize_applied(const std::function<std::vector<int>()>& read, const std::vector<int>& before,
                             const common::Pacing& pacing = {});

// The border loop over one row of slots: measures, moves the worst border (when it is more than
// the tolerance off) by resizing the slot on its too-small side, waits for the change. Stops with
// fewer than two slots, no cell size, nothing to move, a resize that changed nothing, or after
// the last pass. Errors pass.
void equalize(const Measure& measure, const GrowDirections& grow_dirs, const ResizePane& resize,
              const common::Pacing& pacing = {});

// Polls the pane list until cmux's terminal grids have caught up with the pane frames
// (geometry_is_settled), for at most GEOMETRY_READY_POLLS checks; returns quietly either way.
// Errors of `read` pass.
void wait_for_settled_geometry(const ReadPaneList& read, const common::Pacing& pacing = {});

// Drives all columns of the workspace toward equal widths. Never raises: a failure is the
// warning "_rebalance_columns failed (non-fatal)".
void rebalance_columns(const ReadPaneList& read, const ResizePane& resize, const common::Pacing& pacing = {});

// The eager build's correction: selects the workspace, waits until two columns stand side by
// side, then equalises the columns toward the layout's width fractions and each column's panes
// toward their height fractions. Never raises: a failure is the warning
// "_rebalance_eager failed (non-fatal)".
void rebalance_eager(const std::function<void()>& select_workspace, const ReadPaneList& read,
                     const ResizePane& resize, const RoleBySurface& roles,
                     const layouts::RoleMap<layouts::PaneRect>& rects, const common::Pacing& pacing = {});

}  // namespace zembrel::backends::cmux
