// Pane geometry shared by the tmux and cmux backends: which existing pane a lazily revealed role
// is split off, how a width is shared among columns, and which column border a rebalance moves
// next. Pure functions over measured sizes; the backend measures and carries out the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zembrel::backends::common {

// One existing pane of a window, in terminal cells.
struct PanePlacement {
    std::string ref;   // the backend's pane reference (tmux pane id, cmux surface ref)
    std::string role;  // "" when the backend does not know it
    int width = 0;
    int height = 0;
    int left = 0;  // column of the left edge, from the window's left edge
    int top = 0;   // row of the top edge, from the window's top edge
    bool operator==(const PanePlacement&) const = default;
};

// Where to split for a newly revealed role.
struct RevealSplit {
    std::string target_ref;
    // True: split by a vertical divider, the new pane on the right (a new column). False: the
    // new pane goes below the chosen one, in its column.
    bool vertical = false;
    bool operator==(const RevealSplit&) const = default;
};

// One border move of a rebalance. Border i lies between entry i and entry i + 1.
struct BorderNudge {
    int border = 0;
    // True: move the border towards the low side (left/top), the entries up to `border` being
    // too large in total; false: towards the high side.
    bool shrink_low = false;
    long long amount = 1;  // in the multiplexer's resize units, at least 1
    bool operator==(const BorderNudge&) const = default;
};

// The area measure that breaks ties: (width / 2) * height, since a cell is about twice as high
// as it is wide.
double cell_area(int width, int height);

// Picks the pane to split for `role` (which takes no part in the choice). A column is the set of
// panes with the same `left`. With fewer columns than `target_cols` the new pane opens a column
// beside the rightmost pane; otherwise it is stacked below the lowest pane of the column with the
// fewest panes (the leftmost of equals). Ties go to the larger area, then the smaller ref.
// Throws std::logic_error when `panes` is empty (the caller always has the hand-off's source).
RevealSplit plan_reveal_split(const std::vector<PanePlacement>& panes, const std::string& role, int target_cols);

// The target width of each column: total_cells * weight / sum of weights, rounded half to even,
// with no correction of the sum (a zero sum counts as 1.0, giving zeros).
std::vector<int> column_targets(const std::vector<double>& weights, int total_cells);

// The border whose position is furthest from where `targets` put it (the lower index on a tie),
// with the direction and amount (|error| * cell_points, rounded half to even, at least 1) to move
// it; none when no border is off by more than `tol_cells` or there is no border. Missing targets
// count as 0.
std::optional<BorderNudge> next_border_nudge(const std::vector<int>& widths, const std::vector<int>& targets,
                                             double cell_points, int tol_cells);

}  // namespace zembrel::backends::common
