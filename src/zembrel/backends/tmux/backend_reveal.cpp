// Lazy reveal: a role of a lazily built workspace gets its pane split off the pane that brings
// the window closest to its target number of columns, and its agent launched there.
#include <algorithm>

#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/geometry.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/backends/layouts.hpp"
#include "zembrel/tiers/tiers.hpp"

namespace zembrel::backends::tmux {

// Reads the session around the source pane first and changes it only afterwards: template entry,
// matching rows and pane placements feed the split plan, then the split, the evening-out and the
// launch follow. The source pane only locates the session; the plan may pick another pane to
// split.
PanePtr TmuxBackend::reveal_role(const RevealRoleArgs& args) {
    const config::Template& template_ = args.template_;
    const TmuxPane& source = as_tmux_pane(args.source);
    // A role the template does not list is still revealed, with its canonical pane configuration.
    const auto listed = std::find_if(template_.panes.begin(), template_.panes.end(),
                                     [&](const config::PaneConfig& pane) { return pane.role == args.role; });
    const tiers::SessionRef session{.root = args.root, .instance = args.instance};
    const config::PaneConfig pane_cfg =
        listed != template_.panes.end() ? *listed : config::canonical_pane(args.role, &session);
    // Read before the split, so the rows handed to the launch do not include the new pane.
    const std::vector<Row> rows = _matching_rows(args.marker, args.instance);

    const std::vector<common::PanePlacement> placements = _placements(source.session, source.pane_id);
    // The width is the rightmost pane edge: panes at left 0, width 100 and left 101, width 99 give
    // 200. With no placements it stays 0.
    int window_width = 0;
    for (const common::PanePlacement& placement : placements) {
        window_width = std::max(window_width, placement.left + placement.width);
    }
    // Counts all the template's panes, including those not yet revealed.
    const int target_cols = backends::layouts::target_columns(static_cast<int>(template_.panes.size()), window_width);
    const common::RevealSplit split = common::plan_reveal_split(placements, args.role, target_cols);

    const PanePtr new_pane = split_pane(make_pane(split.target_ref, source.session), {.vertical = split.vertical});
    const std::string& pane_id = as_tmux_pane(new_pane).pane_id;
    _even_panes(pane_id);
    _launch_pane(pane_id, role_launch(args.marker, args.instance, args.root, template_, pane_cfg, rows, true), pacing_);
    return new_pane;
}

}  // namespace zembrel::backends::tmux
