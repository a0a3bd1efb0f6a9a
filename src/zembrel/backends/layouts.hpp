// The layout engine: how a workspace window is shared among the panes of its roles. A `Layout`
// wraps a split tree and gives its roles, each role's rectangle, and the procedure that makes the
// panes on a backend (split one pane again and again, then size them). The grid planner turns a
// set of roles into such a tree: roles in a fixed reading order, cut into contiguous columns of
// balanced weight, each column split into rows, every split in proportion to the weights on its
// two sides (read-heavy roles weigh twice as much). The shipped layouts are grids registered by
// name; templates name theirs in their `layout` field.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/split_tree.hpp"

namespace zembrel::backends::layouts {

// The order in which roles fill the grid: the leftmost column top-down, then the next column.
inline constexpr std::array<std::string_view, 8> GRID_READING_ORDER = {
    "chief", "conductor", "researcher", "analyst", "planner", "principal", "implementer", "reviewer"};
// Roles of weight 2; every other role, known or not, weighs 1.
inline constexpr std::array<std::string_view, 4> READ_HEAVY_ROLES = {"conductor", "reviewer", "implementer", "analyst"};
// Up to this many roles the default column count is ceil(sqrt(n)); above it ceil(n / MAX_GRID_ROWS).
inline constexpr int GRID_ROW_CAP_THRESHOLD = 6;
inline constexpr int MAX_GRID_ROWS = 2;
// The least column width target_columns assumes, in terminal cells.
inline constexpr int MIN_COL_WIDTH = 80;

// The role's 0-based place in GRID_READING_ORDER; 8 (after every listed role) for others.
int grid_order_index(std::string_view role);
// 2 for a read-heavy role, else 1.
int role_weight(std::string_view role);
// The default column count for that many roles (a count below 1 counts as 1).
int grid_columns(int n_roles);
// How many pane columns a window of that width (in cells; none or 0: unknown) should have: the
// grid default, raised (never lowered) to as many columns of min_col_width as fit, capped at the
// role count, and at least 1. Never fails.
int target_columns(int n_roles, std::optional<int> window_width = std::nullopt, int min_col_width = MIN_COL_WIDTH);
// The grid tree of the roles (any order; a role named twice gets two leaves). Throws
// InvalidValue "build_grid requires at least one role" for none.
SplitNodePtr build_grid(const std::vector<std::string>& roles);

// A weight and the subtree it belongs to, for the split chains of the planner.
using WeightedItem = std::pair<double, SplitNodePtr>;

// The planner's steps, exposed for their tests.
// The roles sorted by (reading-order index, name); stable, duplicates kept.
std::vector<std::string> _ordered_roles(const std::vector<std::string>& roles);
// The best cut of reading-ordered roles into `cols` contiguous columns (exhaustive search, scored
// by weight spread, sum of squared weights, sum of squared sizes, then the sizes themselves).
std::vector<std::vector<std::string>> _best_partition(const std::vector<std::string>& ordered, int cols);
// A chain of splits over non-empty `items`, kept in order, each split cutting the weight as
// evenly as one cut can (ties keep the earlier cut), its ratio the weight share of its first side.
SplitNodePtr _balanced_spine(const std::vector<WeightedItem>& items, bool vertical);

// A split tree with the operations that read it. Immutable.
class Layout {
public:
    explicit Layout(SplitNodePtr tree_) : tree(std::move(tree_)) {}

    const SplitNodePtr tree;

    std::set<std::string> roles() const { return tree->roles(); }
    // Each role's rectangle, in depth-first leaf order. A role in two leaves keeps its first
    // place with the later leaf's rectangle.
    RoleMap<PaneRect> rects() const;
    // Makes the panes on `backend` starting from `root`: splits depth-first (a node before the
    // nodes below it, one split at a time; n leaves make n - 1 splits), then calls apply_layout
    // once with the panes, rects() and the tree. `root` becomes the first leaf's pane. An error of
    // a split stops it at once: no further split, no apply_layout, the panes made so far stay.
    RoleMap<backends::PanePtr> build(backends::TerminalBackend& backend, const backends::PanePtr& root) const;
};

// The registry of shipped layouts (LAYOUTS), in registration order, made on first use:
// "main_left_grid_right", "conductor_main_left_grid_right", "default_main_left_grid_right".
const std::vector<std::pair<std::string, Layout>>& registered_layouts();

// The registered layout itself (the same object on every call). Throws MissingKey "Unknown
// layout '<name>'. Known layouts: <sorted names>" for a name not registered (case matters).
const Layout& get_layout(std::string_view name);

}  // namespace zembrel::backends::layouts
