// The cmux backend's geometry, as pure functions: the cell model it keeps of a workspace's panes
// (which pane a lazy reveal splits, and how each split changes the model), and the readings of
// cmux's live pane list that the rebalancing loops (cmux/rebalance) measure with.
//
// The cell model is no measurement: it starts from a virtual window of 160 x 48 cells (or from a
// layout's fractions of it) and follows the splits by halving. cmux reports the real sizes only
// through the pane list, which the loops read and never write back into the model.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/common/geometry.hpp"
#include "zembrel/backends/split_tree.hpp"

namespace zembrel::backends::cmux {

// The cell model as the state file stores it, and cmux's pane-list replies as the command layer
// parses them.
using StoredModel = nlohmann::ordered_json;
using PaneList = nlohmann::json;

// One pane of the model: width and height, then left and top when known (missing ones count as 0).
using CellEntry = std::vector<int>;

// The cell model: surface ref to entry, in insertion order (new refs go last, as in the stored
// JSON object). Entries are replaced, never removed.
class CellModel {
public:
    using Item = std::pair<std::string, CellEntry>;

    CellModel() = default;
    CellModel(std::initializer_list<Item> items) {
        for (const auto& [ref, entry] : items) set(ref, entry);
    }
    const CellEntry* find(const std::string& ref) const;
    void set(const std::string& ref, CellEntry entry);
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    bool operator==(const CellModel&) const = default;

private:
    std::vector<Item> items_;
};

// The model stored under "panes": an object of integer arrays (an absent or null value, or an
// empty object, gives an empty model). Throws WrongType for any other shape.
CellModel cell_model_from_json(const StoredModel& panes);
StoredModel cell_model_to_json(const CellModel& model);

// Surface ref to role name.
using RoleBySurface = std::map<std::string, std::string>;

// The entry's left and top cell: its third and fourth element, 0 where it has none.
int entry_left(const CellEntry& entry);
int entry_top(const CellEntry& entry);

// The model an eager build starts with: for every role of `surfaces` (role to surface ref) that
// has a rectangle, [max(1, round(width x SEED_COLUMNS)), max(1, round(height x 48))], halves to even, with
// no position. Roles without a rectangle get no entry.
CellModel seed_eager_model(const layouts::RoleMap<std::string>& surfaces, const layouts::RoleMap<layouts::PaneRect>& rects);

// Records that `target` was split: to the right when `vertical`, else downward. Both panes get
// half the split size, rounded down, and all four numbers. Throws MissingKey, changing nothing,
// when `target` has no entry of at least two numbers.
void apply_split(CellModel& model, const std::string& target, const std::string& new_ref, bool vertical);

// The width each pane is planned with: its model width while the model has fewer than two left
// edges; otherwise every pane gets an equal share of the leftmost column's total width (of all
// widths when that is 0, of the number of entries when that is 0 too).
std::map<std::string, int> column_widths(const CellModel& model);

// The model as the shared split planner takes it: one placement per entry, in model order, with
// the planning width and the role of `roles` ("" when unknown).
std::vector<common::PanePlacement> split_placements(const CellModel& model, const RoleBySurface& roles);

// The pane to split for `role`, and whether the split opens a new column to the right.
common::RevealSplit plan_split(const CellModel& model, const RoleBySurface& roles, const std::string& role,
                               int target_cols);

// ---- cmux's pane list ("pane.list" replies) ----

// One column of panes, as the column loop resizes it: the ref of the first listed pane at its
// position and the widest pane's width in cells.
struct ListedColumn {
    std::optional<std::string> ref;
    int width = 0;
    bool operator==(const ListedColumn&) const = default;
};

struct ColumnList {
    std::vector<ListedColumn> columns;  // left to right
    std::optional<double> cell_points;  // the first pane's cell width in points
    bool operator==(const ColumnList&) const = default;
};

// Groups the listed panes into columns by their frame's x rounded (halves to even). Pane-list data
// without panes gives no columns and no cell size. Throws WrongType for fields of the wrong kind.
ColumnList group_columns(const PaneList& pane_list);

// The role of the first of the pane's surfaces that `roles` knows; none when none.
std::optional<std::string> role_of(const PaneList& pane, const RoleBySurface& roles);

// Whether every listed pane's terminal grid has caught up with its frame: at least one pane has a
// frame width, and no pane with a frame width and a cell width is more than 3 cells off.
bool geometry_is_settled(const PaneList& pane_list);

// The distinct column positions of the listed panes, ascending.
std::vector<long long> column_positions(const PaneList& pane_list);

// The columns of the pane list against the layout's width fractions: each column's target is its
// share (its first role's fraction, else an equal share) of the columns' total width.
Measurement measure_columns(const PaneList& pane_list, const RoleBySurface& roles,
                            const layouts::RoleMap<layouts::PaneRect>& rects);

// The panes of the column at position `x`, top to bottom, against the layout's height fractions.
Measurement measure_rows(const PaneList& pane_list, long long x, const RoleBySurface& roles,
                         const layouts::RoleMap<layouts::PaneRect>& rects);

}  // namespace zembrel::backends::cmux
