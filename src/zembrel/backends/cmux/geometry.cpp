/*
 * Holds two views of a workspace's panes: an approximate model in cells, updated by arithmetic as
 * panes are split, and measurements read from a pane-list reply. The model is seeded from layout
 * fractions or loaded from JSON, changed by apply_split, and turned into placements from which the
 * shared planner picks the next split. The reply side groups panes into columns by their rounded x
 * position and pairs each measured size with a target size. Nothing here talks to cmux, so callers
 * supply the reply and act on the result. JSON of an unexpected shape raises WrongType, while
 * missing or null members mostly fall back to defaults.
 */
#include "zembrel/backends/cmux/geometry.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::cmux {

// One value of a pane-list reply.
using Value = PaneList;

// The pointer refers to the model's own storage, so copy the entry before calling set, which can
// overwrite it or add items.
const CellEntry* CellModel::find(const std::string& ref) const {
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == ref; });
    return it == items_.end() ? nullptr : &it->second;
}

// Replacing an entry keeps its place and a new ref goes to the end, so iteration follows the order
// in which refs were first added. The placements given to the planner come out in that order.
void CellModel::set(const std::string& ref, CellEntry entry) {
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == ref; });
    if (it != items_.end()) {
        it->second = std::move(entry);
    } else {
        items_.emplace_back(ref, std::move(entry));
    }
}

// Null gives an empty model. The length of an entry is not checked here: one with fewer than two
// numbers loads, and raises only when apply_split or split_placements needs its width and height.
CellModel cell_model_from_json(const StoredModel& panes) {
    CellModel model;
    if (panes.is_null()) return model;
    if (!panes.is_object()) throw WrongType("the cell model is not an object");
    for (const auto& [ref, value] : panes.items()) {
        if (!value.is_array()) throw WrongType("the cell model entry of " + ref + " is not an array");
        CellEntry entry;
        for (const StoredModel& number : value) {
            // A number written with a fraction part, such as 80.0, is a float to the JSON library
            // and is refused too.
            if (!number.is_number_integer()) throw WrongType("the cell model entry of " + ref + " holds a non-integer");
            entry.push_back(number.get<int>());
        }
        model.set(ref, std::move(entry));
    }
    return model;
}

StoredModel cell_model_to_json(const CellModel& model) {
    // Starting from an object makes an empty model serialize as {} and not as null.
    StoredModel out = StoredModel::object();
    for (const auto& [ref, entry] : model) out[ref] = entry;
    return out;
}

// An entry is width, height, left, top, and the last two may be absent. Seeded entries have only
// the first two, so they all count as standing at left 0, top 0.
int entry_left(const CellEntry& entry) { return entry.size() > 2 ? entry[2] : 0; }
int entry_top(const CellEntry& entry) { return entry.size() > 3 ? entry[3] : 0; }

namespace {

// At least one cell is returned, so a tiny share never yields a pane of size zero: 0.25 of 200
// cells gives 50, while 0.001 of 200 rounds to 0 and becomes 1.
int scaled_cells(double fraction, int cells) {
    return static_cast<int>(std::max<long long>(1, pyfmt::round_to_int(fraction * cells)));
}

}  // namespace

CellModel seed_eager_model(const layouts::RoleMap<std::string>& surfaces, const layouts::RoleMap<layouts::PaneRect>& rects) {
    CellModel model;
    for (const auto& [role, surface] : surfaces) {
        const layouts::PaneRect* rect = rects.find(role);
        // A surface whose role has no rectangle in the layout is left out of the model, and a
        // later apply_split on it raises MissingKey.
        if (rect == nullptr) continue;
        model.set(surface, {scaled_cells(rect->width, SEED_COLUMNS), scaled_cells(rect->height, SEED_ROWS)});
    }
    return model;
}

// The target keeps the left or top half and the new ref takes the other one. An unknown target
// raises before the model is changed.
void apply_split(CellModel& model, const std::string& target, const std::string& new_ref, bool vertical) {
    const CellEntry* found = model.find(target);
    if (found == nullptr || found->size() < 2) throw MissingKey(target);
    // A copy, because the first set below overwrites the entry that found points to.
    const CellEntry entry = *found;
    const int w = entry[0];
    const int h = entry[1];
    const int left = entry_left(entry);
    const int top = entry_top(entry);
    // Both halves get the same size: an odd size loses a cell, as the model is approximate anyway.
    if (vertical) {
        // For example, {201, 50, 0, 0} becomes {100, 50, 0, 0} for the target and {100, 50, 100,
        // 0} for the new pane.
        const int half = w / 2;
        model.set(target, {half, h, left, top});
        model.set(new_ref, {half, h, left + half, top});
    } else {
        // Here width and left stay and the new pane starts half the height further down: {80, 50,
        // 10, 0} leaves the target at top 0 and puts the new pane at top 25, both 25 rows high.
        const int half = h / 2;
        model.set(target, {w, half, left, top});
        model.set(new_ref, {w, half, left, top + half});
    }
}

std::map<std::string, int> column_widths(const CellModel& model) {
    std::map<int, std::vector<std::string>> groups;  // left edge -> refs in model order
    // The map is sorted by left edge, so walking it goes through the columns from left to right,
    // the order in which the targets are handed out below.
    for (const auto& [ref, entry] : model) groups[entry_left(entry)].push_back(ref);
    std::map<std::string, int> widths;
    // With one column or none, each ref keeps the width the model gives it.
    if (groups.size() < 2) {
        for (const auto& [ref, entry] : model) widths[ref] = entry.at(0);
        return widths;
    }
    // With two or more columns the planner sees equal columns: the splits halve one column at a
    // time, so the model's own widths would steer every new column to the last one opened.
    long long total = 0;
    for (const std::string& ref : groups.begin()->second) total += model.find(ref)->at(0);
    if (total <= 0) {
        for (const auto& [ref, entry] : model) total += entry.at(0);
        // If all widths are zero the total becomes one cell per entry, so three such panes give 3
        // and the planner still gets something to divide.
        if (total == 0) total = static_cast<long long>(model.size());
    }
    const std::vector<int> targets =
        common::column_targets(std::vector<double>(groups.size(), 1.0), static_cast<int>(total));
    std::size_t i = 0;
    for (const auto& [left, refs] : groups) {
        // Panes stacked in one column share that column's width.
        for (const std::string& ref : refs) widths[ref] = targets[i];
        ++i;
    }
    return widths;
}

// Widths come from column_widths, while height, left and top are the model's own numbers, so with
// several columns a left edge need not equal the sum of the widths before it. A surface without a
// role gets an empty one and still takes part in the planning.
std::vector<common::PanePlacement> split_placements(const CellModel& model, const RoleBySurface& roles) {
    const std::map<std::string, int> width_of = column_widths(model);
    std::vector<common::PanePlacement> placements;
    for (const auto& [ref, entry] : model) {
        const auto role = roles.find(ref);
        const auto width = width_of.find(ref);
        placements.push_back({
            .ref = ref,
            .role = role == roles.end() ? "" : role->second,
            .width = width == width_of.end() ? entry.at(0) : width->second,
            .height = entry.at(1),
            .left = entry_left(entry),
            .top = entry_top(entry),
        });
    }
    return placements;
}

common::RevealSplit plan_split(const CellModel& model, const RoleBySurface& roles, const std::string& role,
                               int target_cols) {
    return common::plan_reveal_split(split_placements(model, roles), role, target_cols);
}

// ---- pane list ----

namespace {

// The listed panes: an empty list for pane-list data without any.
std::vector<Value> listed_panes(const Value& pane_list) {
    if (!pane_list.is_object()) throw WrongType("pane-list data is not an object");
    const auto it = pane_list.find("panes");
    // A missing or null "panes" means no panes, but a value of another type raises, so a changed
    // reply format is not mistaken for an empty workspace.
    if (it == pane_list.end() || it->is_null()) return {};
    if (!it->is_array()) throw WrongType("the pane list's \"panes\" is not an array");
    std::vector<Value> panes;
    for (const Value& pane : *it) {
        if (!pane.is_object()) throw WrongType("a listed pane is not an object");
        panes.push_back(pane);
    }
    return panes;
}

// A member of a pane object: null when missing or null.
const Value* member(const Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The fallback covers only a missing or null member. A value of the wrong type raises.
double number_or(const Value& object, const char* key, double fallback) {
    const Value* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_number() || value->is_boolean()) throw WrongType(std::string("a listed pane's \"") + key + "\" is not a number");
    return value->get<double>();
}

// Presence is tested first, so the 0.0 passed on is never the answer; a missing member stays
// distinct from a real zero.
std::optional<double> optional_number(const Value& object, const char* key) {
    if (member(object, key) == nullptr) return std::nullopt;
    return number_or(object, key, 0.0);
}

int cells(const Value& pane, const char* key) { return static_cast<int>(pyfmt::trunc_to_int(number_or(pane, key, 0))); }

const Value& frame(const Value& pane) {
    // Static because a reference is returned. A pane without a frame reads as an empty object,
    // from which number_or then takes its fallbacks.
    static const Value empty = Value::object();
    const Value* value = member(pane, "pixel_frame");
    if (value == nullptr) return empty;
    if (!value->is_object()) throw WrongType("a listed pane's \"pixel_frame\" is not an object");
    return *value;
}

// Rounding lets panes whose edges differ by a fraction of a point fall into one column: 399.9 and
// 400.2 both give 400. A pane without a frame lands at 0.
long long column_position(const Value& pane) { return pyfmt::round_to_int(number_or(frame(pane), "x", 0)); }

std::optional<std::string> pane_ref(const Value& pane) {
    const Value* value = member(pane, "ref");
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw WrongType("a listed pane's \"ref\" is not text");
    return value->get<std::string>();
}

// The target of a slot: its share of `total` by the layout fraction, else an equal share.
int slot_target(int total, std::optional<double> fraction, std::size_t slots) {
    // A fraction of zero counts as none given. With a total of 200, a fraction of 0.3 gives 60,
    // and three slots without fractions get 67 each; every slot is rounded by itself, so the
    // targets can add up to slightly more or less than the total.
    if (fraction && *fraction != 0.0) return static_cast<int>(pyfmt::round_to_int(total * *fraction));
    return static_cast<int>(pyfmt::round_to_int(static_cast<double>(total) / static_cast<double>(slots)));
}

std::optional<double> fraction_of(const Value& pane, const RoleBySurface& roles,
                                  const layouts::RoleMap<layouts::PaneRect>& rects, bool width) {
    // No fraction results when none of the pane's surfaces has a role or the layout has no
    // rectangle for that role; slot_target then uses an equal share.
    const std::optional<std::string> role = role_of(pane, roles);
    if (!role) return std::nullopt;
    const layouts::PaneRect* rect = rects.find(*role);
    if (rect == nullptr) return std::nullopt;
    return width ? rect->width : rect->height;
}

}  // namespace

ColumnList group_columns(const Value& pane_list) {
    const std::vector<Value> panes = listed_panes(pane_list);
    ColumnList out;
    if (panes.empty()) return out;
    out.cell_points = optional_number(panes.front(), "cell_width_points");
    std::map<long long, ListedColumn> by_position;
    for (const Value& pane : panes) {
        const long long x = column_position(pane);
        const int width = cells(pane, "columns");
        // The first pane listed at a position supplies the column's ref, since try_emplace leaves
        // an existing entry alone. Later panes can only raise the width, so the widest one counts.
        auto [it, fresh] = by_position.try_emplace(x, ListedColumn{pane_ref(pane), width});
        it->second.width = std::max(it->second.width, width);
    }
    for (auto& [x, column] : by_position) out.columns.push_back(std::move(column));
    return out;
}

std::optional<std::string> role_of(const Value& pane, const RoleBySurface& roles) {
    const Value* surfaces = member(pane, "surface_refs");
    if (surfaces == nullptr) return std::nullopt;
    if (!surfaces->is_array()) throw WrongType("a listed pane's \"surface_refs\" is not an array");
    for (const Value& surface : *surfaces) {
        // Entries that are not text are skipped, and a surface without a role does not end the
        // search: the first one with a known role decides for the whole pane.
        if (!surface.is_string()) continue;
        if (const auto it = roles.find(surface.get<std::string>()); it != roles.end()) return it->second;
    }
    return std::nullopt;
}

bool geometry_is_settled(const Value& pane_list) {
    const std::vector<Value> panes = listed_panes(pane_list);
    const bool any_frame =
        std::any_of(panes.begin(), panes.end(), [](const Value& pane) { return number_or(frame(pane), "width", 0) != 0; });
    // An empty list, or one where no frame has a width yet, counts as unsettled.
    if (!any_frame) return false;
    for (const Value& pane : panes) {
        const double cell_points = number_or(pane, "cell_width_points", 0);
        const double frame_width = number_or(frame(pane), "width", 0);
        // A pane lacking either measure cannot be compared and is passed over, which also keeps
        // the division below from a zero divisor.
        if (cell_points == 0 || frame_width == 0) continue;
        // cmux updates a pane's frame before its terminal grid; a grid that lags the frame by
        // more than a rounding would make the column loop measure a size that is about to change.
        const long long grid = pyfmt::round_to_int(frame_width / cell_points);
        // For example, a frame 808 points wide with 8-point cells should hold 101 columns: a grid
        // of 98 is still accepted, one of 97 is not.
        if (std::llabs(grid - cells(pane, "columns")) > 3) return false;
    }
    return true;
}

std::vector<long long> column_positions(const Value& pane_list) {
    std::vector<long long> positions;
    for (const Value& pane : listed_panes(pane_list)) positions.push_back(column_position(pane));
    std::sort(positions.begin(), positions.end());
    // unique drops only neighbouring duplicates, so the sort has to come first.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

// The three lists run in parallel, one slot per column from left to right. Targets are shares of
// the measured total and not of a fixed width: columns of 120 and 80 with fractions of 0.5 each
// both get a target of 100.
Measurement measure_columns(const Value& pane_list, const RoleBySurface& roles,
                            const layouts::RoleMap<layouts::PaneRect>& rects) {
    const std::vector<Value> panes = listed_panes(pane_list);
    if (panes.empty()) return {};
    struct Column {
        std::string ref;
        int size = 0;
        std::optional<double> fraction;
    };
    std::map<long long, Column> columns;
    for (const Value& pane : panes) {
        const std::optional<double> fraction = fraction_of(pane, roles, rects, true);
        const int size = cells(pane, "columns");
        auto [it, fresh] = columns.try_emplace(column_position(pane), Column{pane_ref(pane).value_or(""), size, fraction});
        it->second.size = std::max(it->second.size, size);
        // The first pane in the column with a known fraction provides it, so a pane without a role
        // at the top does not hide the layout share of those below.
        if (!it->second.fraction) it->second.fraction = fraction;
    }
    Measurement m;
    m.cell_points = optional_number(panes.front(), "cell_width_points");
    int total = 0;
    for (const auto& [x, column] : columns) total += column.size;
    for (const auto& [x, column] : columns) {
        m.pane_refs.push_back(column.ref);
        m.sizes.push_back(column.size);
        m.targets.push_back(slot_target(total, column.fraction, columns.size()));
    }
    return m;
}

// Measures the panes of one column from top to bottom. The x must be a rounded position as
// column_positions returns it; one that matches no pane leaves the lists empty.
Measurement measure_rows(const Value& pane_list, long long x, const RoleBySurface& roles,
                         const layouts::RoleMap<layouts::PaneRect>& rects) {
    const std::vector<Value> panes = listed_panes(pane_list);
    if (panes.empty()) return {};
    Measurement m;
    m.cell_points = optional_number(panes.front(), "cell_height_points");
    // These point into the local copy above, which is not changed while they are in use.
    std::vector<const Value*> column;
    for (const Value& pane : panes) {
        if (column_position(pane) == x) column.push_back(&pane);
    }
    // Panes with the same y, including those without a frame, keep the order of the listing.
    std::stable_sort(column.begin(), column.end(), [](const Value* a, const Value* b) {
        return number_or(frame(*a), "y", 0) < number_or(frame(*b), "y", 0);
    });
    int total = 0;
    // The total covers this column alone, so a row's target is its share of the column it stands
    // in.
    for (const Value* pane : column) total += cells(*pane, "rows");
    for (const Value* pane : column) {
        m.pane_refs.push_back(pane_ref(*pane).value_or(""));
        m.sizes.push_back(cells(*pane, "rows"));
        m.targets.push_back(slot_target(total, fraction_of(*pane, roles, rects, false), column.size()));
    }
    return m;
}

}  // namespace zembrel::backends::cmux
