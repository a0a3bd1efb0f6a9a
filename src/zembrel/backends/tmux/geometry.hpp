// Pane geometry and the stall probe of the tmux backend: sizing a built workspace's panes to its
// layout, evening panes after a split, measuring a window's panes for the reveal plan, and the
// watchdog's per-pass stall check. Panes are named by their tmux pane ids. Stateless: the stall
// record lives with the caller.
#pragma once

#include <string>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/common/geometry.hpp"
#include "zembrel/backends/split_tree.hpp"

namespace zembrel::backends::tmux {

// Resizes each pane (in the map's order) to its role's rectangle times the window's size in
// cells, rounded half to even and at least 1 cell; roles without a rectangle keep their size.
// Runs nothing for an empty map. Never raises: the first failure ends the loop with the warning
// "apply_layout failed (non-fatal)" and the panes after it keep their sizes.
void apply_layout(const backends::layouts::RoleMap<std::string>& pane_ids, const backends::layouts::RoleMap<backends::layouts::PaneRect>& rects);

// Spreads the pane and its neighbours out evenly; a failure is the warning "_even_panes failed
// (non-fatal)".
void _even_panes(const std::string& pane_id);

// The panes of the current window of `session`, in tmux's order, with their role options ("" for
// none). When the listing fails, the source pane alone, measured, at the window's corner; a
// failing measurement of it raises.
std::vector<common::PanePlacement> _placements(const std::string& session, const std::string& source_pane_id);

// Captures the pane once and decides with the shared stall decision whether the same screen has
// stood without the agent's ready marker for `args.stall_after_seconds`. A capture that fails
// reads as an empty screen, so a vanished pane ends up reported like a stalled one.
StallCheck check_pane_stall(const std::string& pane_id, const CheckPaneStallArgs& args);

}  // namespace zembrel::backends::tmux
