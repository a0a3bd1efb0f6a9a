/*
 * Plans over plain numbers for two questions: which pane to split for a new role, and which border
 * to move toward its target. For a split, panes are grouped by left edge and the column count
 * decides between opening a column and stacking in one. For a rebalance, column_targets turns
 * weights into sizes and next_border_nudge compares running totals against them, giving one move
 * at a time.
 */
#include "zembrel/backends/common/geometry.hpp"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <tuple>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::common {

// Halving as a double keeps odd widths exact: 81 x 48 gives 40.5 * 48 = 1944.
double cell_area(int width, int height) { return (static_cast<double>(width) / 2.0) * static_cast<double>(height); }

namespace {

// Whether `a` beats `b` on the tie-breaks that follow the primary key: the larger area, then the
// smaller ref in character-code order.
bool wins_tie(const PanePlacement& a, const PanePlacement& b) {
    const double area_a = cell_area(a.width, a.height);
    const double area_b = cell_area(b.width, b.height);
    // Panes of 80 x 24 and 40 x 48 both measure 960, so the ref decides, and as text "%10" comes
    // before "%2".
    if (area_a != area_b) return area_a > area_b;
    return a.ref < b.ref;
}

}  // namespace

RevealSplit plan_reveal_split(const std::vector<PanePlacement>& panes, const std::string& /*role*/, int target_cols) {
    if (panes.empty()) throw std::logic_error("plan_reveal_split needs at least the handoff source pane");

    std::map<int, std::vector<const PanePlacement*>> columns;  // by left edge, leftmost first
    for (const auto& pane : panes) columns[pane.left].push_back(&pane);

    // The signed comparison lets a zero or negative target_cols fall through to stacking.
    if (static_cast<long long>(columns.size()) < target_cols) {
        const PanePlacement* best = &panes.front();
        for (const auto& pane : panes) {
            if (pane.left > best->left || (pane.left == best->left && wins_tie(pane, *best))) best = &pane;
        }
        return {best->ref, true};
    }

    // The map is ordered by left edge, so keeping the first of equal sizes keeps the leftmost.
    const std::vector<const PanePlacement*>* fewest = nullptr;
    for (const auto& [left, members] : columns) {
        if (fewest == nullptr || members.size() < fewest->size()) fewest = &members;
    }
    // A column exists only because a pane was put in it, so front() is valid here.
    const PanePlacement* best = fewest->front();
    for (const PanePlacement* pane : *fewest) {
        if (pane->top > best->top || (pane->top == best->top && wins_tie(*pane, *best))) best = pane;
    }
    return {best->ref, false};
}

std::vector<int> column_targets(const std::vector<double>& weights, int total_cells) {
    double total_weight = 0.0;
    for (double w : weights) total_weight += w;
    if (total_weight == 0.0) total_weight = 1.0;
    std::vector<int> targets;
    targets.reserve(weights.size());
    for (double w : weights) {
        // Each share is rounded by itself: 5 cells over two equal weights give 2 and 2, leaving
        // one cell unassigned.
        targets.push_back(static_cast<int>(pyfmt::round_to_int((static_cast<double>(total_cells) * w) / total_weight)));
    }
    return targets;
}

std::optional<BorderNudge> next_border_nudge(const std::vector<int>& widths, const std::vector<int>& targets,
                                             double cell_points, int tol_cells) {
    std::optional<std::pair<int, long long>> best;  // (border, error)
    long long width_sum = 0;
    long long target_sum = 0;
    // The last slot's far edge is no border. Writing the bound as i + 1 also keeps an empty list
    // from wrapping around.
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
        width_sum += widths[i];
        if (i < targets.size()) target_sum += targets[i];
        // The error is that of the border's position, not of one slot: widths {70, 50, 40} against
        // {53, 53, 53} give 17 and then 14, so border 0 is chosen.
        const long long error = width_sum - target_sum;
        if (!best || std::llabs(error) > std::llabs(best->second)) best = {{static_cast<int>(i), error}};
    }
    if (!best || std::llabs(best->second) <= tol_cells) return std::nullopt;
    const auto [border, error] = *best;
    const long long amount = pyfmt::round_to_int(static_cast<double>(std::llabs(error)) * cell_points);
    return BorderNudge{.border = border, .shrink_low = error > 0, .amount = amount < 1 ? 1 : amount};
}

}  // namespace zembrel::backends::common
