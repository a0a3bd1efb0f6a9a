/*
 * Plans a grid of panes for a list of roles and has a backend create it. build_grid sorts the
 * roles, cuts the sorted list into columns of similar weight, and folds rows and then columns into
 * a binary tree of splits. Layout::rects reads that tree as fractions of a unit square, while
 * Layout::build walks it with real splits and then passes panes, rectangles and tree to
 * apply_layout for sizing. The named layouts are planned once, on first request, and shared from
 * then on.
 */
#include "zembrel/backends/layouts.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::backends::layouts {

namespace {

// The four-part score of a column split; smaller is better, compared part by part.
using PartitionScore = std::tuple<int, int, int, std::vector<int>>;

// `bounds` runs from 0 to the number of roles, with at least one column between. For weights
// 2,1,1,1, bounds 0,1,4 give column weights 2 and 3 and score (1, 13, 10, {1,3}); bounds 0,2,4
// give 3 and 2 and score (1, 13, 8, {2,2}), which wins on the third part.
PartitionScore score_columns(const std::vector<int>& weights, const std::vector<std::size_t>& bounds) {
    std::vector<int> column_weights;
    std::vector<int> sizes;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        int weight = 0;
        for (std::size_t j = bounds[i]; j < bounds[i + 1]; ++j) weight += weights[j];
        column_weights.push_back(weight);
        sizes.push_back(static_cast<int>(bounds[i + 1] - bounds[i]));
    }
    const auto [lightest, heaviest] = std::minmax_element(column_weights.begin(), column_weights.end());
    int weight_squares = 0;
    int size_squares = 0;
    for (const int w : column_weights) weight_squares += w * w;
    for (const int s : sizes) size_squares += s * s;
    // The sizes come last to settle what is still equal: three roles of weight 1 in two columns
    // split 1+2 rather than 2+1. Different cuts have different sizes, so no two candidates tie.
    return {*heaviest - *lightest, weight_squares, size_squares, sizes};
}

// Steps `cuts` (increasing positions in 1..n-1) to the next set in lexicographic order; false
// after the last.
bool next_cuts(std::vector<std::size_t>& cuts, std::size_t n) {
    const std::size_t k = cuts.size();
    // The rightmost position that can still move is advanced. With n = 5, {1,4} becomes {2,3}: 4
    // is at its limit, so 1 steps to 2 and the next position restarts just after it. {3,4} is the
    // last set.
    for (std::size_t i = k; i-- > 0;) {
        // The largest value position i may hold while leaving room for the positions after it.
        if (cuts[i] < n - (k - i)) {
            ++cuts[i];
            for (std::size_t j = i + 1; j < k; ++j) cuts[j] = cuts[j - 1] + 1;
            return true;
        }
    }
    return false;
}

void walk(const SplitNode& node, const PaneRect& rect, RoleMap<PaneRect>& result) {
    if (node.is_leaf()) {
        result.put(*node.role, rect);
        return;
    }
    if (node.vertical) {
        // The ratio is the first child's share. The second child gets what remains by subtraction,
        // so the two together fill the parent.
        const double first_width = rect.width * node.ratio;
        walk(*node.first, {rect.x, rect.y, first_width, rect.height}, result);
        walk(*node.second, {rect.x + first_width, rect.y, rect.width - first_width, rect.height}, result);
    } else {
        const double first_height = rect.height * node.ratio;
        walk(*node.first, {rect.x, rect.y, rect.width, first_height}, result);
        walk(*node.second, {rect.x, rect.y + first_height, rect.width, rect.height - first_height}, result);
    }
}

void visit(backends::TerminalBackend& backend, const SplitNode& node, const backends::PanePtr& pane,
           RoleMap<backends::PanePtr>& panes) {
    if (node.is_leaf()) {
        panes.put(*node.role, pane);
        return;
    }
    // The split comes before either child is visited, so the new pane takes the second child's
    // whole area; the first child keeps the old pane. Only the direction is passed, as the ratios
    // are applied later through apply_layout.
    const backends::PanePtr second_pane = backend.split_pane(pane, {.vertical = node.vertical});
    visit(backend, *node.first, pane, panes);
    visit(backend, *node.second, second_pane, panes);
}

}  // namespace

int grid_order_index(std::string_view role) {
    const auto it = std::find(GRID_READING_ORDER.begin(), GRID_READING_ORDER.end(), role);
    // A role that is not in the list gets the list's length as its index, and so sorts after every
    // known role.
    return static_cast<int>(it - GRID_READING_ORDER.begin());
}

int role_weight(std::string_view role) {
    const bool heavy = std::find(READ_HEAVY_ROLES.begin(), READ_HEAVY_ROLES.end(), role) != READ_HEAVY_ROLES.end();
    return heavy ? 2 : 1;
}

// Zero or negative counts are treated as one role. Above the threshold the columns are the count
// divided by MAX_GRID_ROWS, rounded up; otherwise they are the smallest number whose square holds
// the count, so 5 gives 3.
int grid_columns(int n_roles) {
    const int n = std::max(1, n_roles);
    if (n > GRID_ROW_CAP_THRESHOLD) return (n + MAX_GRID_ROWS - 1) / MAX_GRID_ROWS;
    int columns = 1;
    while (columns * columns < n) ++columns;
    return columns;
}

int target_columns(int n_roles, std::optional<int> window_width, int min_col_width) {
    int base = grid_columns(n_roles);
    // A missing or zero width, or a minimum that is not positive, leaves the base count and avoids
    // a division by zero.
    if (window_width && *window_width != 0 && min_col_width > 0) {
        // Floor division, as a negative width would round.
        const int fitting = static_cast<int>(std::floor(static_cast<double>(*window_width) / min_col_width));
        // Width can only add columns. With a base of 2, width 300 and minimum 80 give 3, while
        // width 100 stays at 2.
        base = std::max(base, fitting);
    }
    // There are never more columns than roles, and at least one even for no roles.
    return std::max(1, std::min(base, std::max(1, n_roles)));
}

std::vector<std::string> _ordered_roles(const std::vector<std::string>& roles) {
    std::vector<std::string> ordered = roles;
    std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
        // std::string compares bytes; on UTF-8 that is code-point order.
        return std::make_pair(grid_order_index(a), std::string_view(a)) <
               std::make_pair(grid_order_index(b), std::string_view(b));
    });
    return ordered;
}

// Tries every way to cut the list into consecutive groups, so reading order is kept across
// columns. Eight roles in three columns mean 21 candidates.
std::vector<std::vector<std::string>> _best_partition(const std::vector<std::string>& ordered, int cols) {
    const std::size_t n = ordered.size();
    const std::size_t columns = static_cast<std::size_t>(std::max(0, std::min(cols, static_cast<int>(n))));
    // This also covers an empty list, which gives one empty group; below, `columns - 1` would wrap
    // around for zero.
    if (columns <= 1) return {ordered};

    std::vector<int> weights;
    for (const auto& role : ordered) weights.push_back(role_weight(role));

    std::vector<std::size_t> cuts(columns - 1);
    // Cuts 1, 2, 3 and so on are the first set in lexicographic order; next_cuts only moves
    // forward, so another start would skip candidates.
    for (std::size_t i = 0; i < cuts.size(); ++i) cuts[i] = i + 1;
    std::optional<PartitionScore> best_score;
    std::vector<std::size_t> best_bounds;
    do {
        std::vector<std::size_t> bounds{0};
        bounds.insert(bounds.end(), cuts.begin(), cuts.end());
        bounds.push_back(n);
        PartitionScore score = score_columns(weights, bounds);
        if (!best_score || score < *best_score) {
            best_score = std::move(score);
            best_bounds = std::move(bounds);
        }
    } while (next_cuts(cuts, n));

    std::vector<std::vector<std::string>> result;
    for (std::size_t i = 0; i + 1 < best_bounds.size(); ++i) {
        result.emplace_back(ordered.begin() + static_cast<std::ptrdiff_t>(best_bounds[i]),
                            ordered.begin() + static_cast<std::ptrdiff_t>(best_bounds[i + 1]));
    }
    return result;
}

// Needs at least one item, and positive weights for the ratio. Each item ends with its share of
// the total wherever the cuts fall: weights 3,2,2 split after the first at 3/7, then the rest at
// 1/2, giving 3/7, 2/7 and 2/7.
SplitNodePtr _balanced_spine(const std::vector<WeightedItem>& items, bool vertical) {
    if (items.size() == 1) return items.front().second;
    double total = 0.0;
    for (const auto& item : items) total += item.first;

    std::size_t best_k = 1;
    std::optional<double> best_diff;
    double cumulative = 0.0;
    for (std::size_t k = 1; k < items.size(); ++k) {
        cumulative += items[k - 1].first;
        const double diff = std::abs(cumulative - (total - cumulative));
        // On equal differences the earlier cut stays: weights 1,1,1 split after the first item,
        // with ratio 1/3.
        if (!best_diff || diff < *best_diff) {
            best_diff = diff;
            best_k = k;
        }
    }
    const std::vector<WeightedItem> left(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(best_k));
    const std::vector<WeightedItem> right(items.begin() + static_cast<std::ptrdiff_t>(best_k), items.end());
    double left_weight = 0.0;
    for (const auto& item : left) left_weight += item.first;
    return SplitNode::make({.vertical = vertical,
                            .ratio = left_weight / total,
                            .first = _balanced_spine(left, vertical),
                            .second = _balanced_spine(right, vertical)});
}

// Column width follows the column's weight and row height the role's weight within it, so a pane's
// area is its role's share of the total weight.
SplitNodePtr build_grid(const std::vector<std::string>& roles) {
    if (roles.empty()) throw InvalidValue("build_grid requires at least one role");
    const std::vector<std::string> ordered = _ordered_roles(roles);
    const auto groups = _best_partition(ordered, grid_columns(static_cast<int>(roles.size())));

    std::vector<WeightedItem> columns;
    for (const auto& group : groups) {
        std::vector<WeightedItem> rows;
        double column_weight = 0.0;
        for (const auto& role : group) {
            const double weight = role_weight(role);
            rows.emplace_back(weight, SplitNode::leaf(role));
            column_weight += weight;
        }
        columns.emplace_back(column_weight, _balanced_spine(rows, false));
    }
    return _balanced_spine(columns, true);
}

RoleMap<PaneRect> Layout::rects() const {
    RoleMap<PaneRect> result;
    walk(*tree, {0.0, 0.0, 1.0, 1.0}, result);
    return result;
}

// `root` must be an existing pane; it ends up with the first leaf of the tree. apply_layout has to
// come last, since it needs the complete set of panes.
RoleMap<backends::PanePtr> Layout::build(backends::TerminalBackend& backend, const backends::PanePtr& root) const {
    RoleMap<backends::PanePtr> panes;
    visit(backend, *tree, root, panes);
    backend.apply_layout(panes, rects(), tree);
    return panes;
}

const std::vector<std::pair<std::string, Layout>>& registered_layouts() {
    // Made on first use rather than at load, so that a process which never lays out panes (a
    // hook) never plans a grid.
    static const std::vector<std::pair<std::string, Layout>> registry = [] {
        // The order in these lists has no effect, because build_grid sorts the roles itself.
        const Layout main_left_grid_right(build_grid({"researcher", "planner", "principal", "implementer", "reviewer"}));
        const Layout conductor_main_left_grid_right(
            build_grid({"conductor", "researcher", "planner", "principal", "implementer", "reviewer"}));
        const Layout default_main_left_grid_right(build_grid(
            {"chief", "conductor", "researcher", "analyst", "planner", "principal", "implementer", "reviewer"}));
        return std::vector<std::pair<std::string, Layout>>{
            {"main_left_grid_right", main_left_grid_right},
            {"conductor_main_left_grid_right", conductor_main_left_grid_right},
            {"default_main_left_grid_right", default_main_left_grid_right},
        };
    }();
    return registry;
}

// The reference points into the static registry and stays valid for later use. An unknown name
// throws MissingKey with the sorted list of known names.
const Layout& get_layout(std::string_view name) {
    const auto& registry = registered_layouts();
    for (const auto& [registered, layout] : registry) {
        if (registered == name) return layout;
    }
    std::vector<std::string> names;
    for (const auto& entry : registry) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    if (names.empty()) names.push_back("(none registered)");
    throw MissingKey(strings::unknown_message("layout", name, "layouts", names));
}

}  // namespace zembrel::backends::layouts
