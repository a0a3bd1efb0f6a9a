/*
 * These tests check the arithmetic that plans and measures pane layouts in character cells. One
 * half works on a cell model, which maps a surface reference to width, height and optional left
 * and top: it is seeded from layout fractions, changed by splits, read to plan the next split, and
 * stored as JSON. The other half works on pane listings, grouping panes into columns by pixel
 * position and working out current and target sizes. Each test builds its own data and shares no
 * state with the others.
 */
#include "zembrel/backends/cmux/geometry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "zembrel/support/errors.hpp"

namespace zembrel::backends::cmux {
namespace {

using layouts::PaneRect;
using layouts::RoleMap;

TEST(CmuxGeometry, SeedingScalesTheLayoutRectanglesToTheVirtualWindowRoundingHalvesToEven) {
    // Surfaces and rectangles are both keyed by role, while the resulting model is keyed by
    // surface reference.
    const RoleMap<std::string> surfaces{{"researcher", "s:1"}, {"planner", "s:2"}, {"analyst", "s:3"},
                                        {"implementer", "s:4"}, {"reviewer", "s:5"}, {"chief", "s:6"}};
    const RoleMap<PaneRect> rects{
        {"researcher", {0, 0, 0.5, 1.0}},
        {"planner", {0, 0, 1.0 / 3, 1.0 / 3}},
        {"analyst", {0, 0, 2.0 / 3, 3.0 / 32}},  // 4.5 rows round to 4
        {"implementer", {0, 0, 1.0 / 64, 1.0}},  // 2.5 columns round to 2
        {"reviewer", {0, 0, 3.0 / 1000, 1.0}},   // 0.48 rounds to 0, raised to 1
    };
    // The numbers follow from a window of 160 by 48 cells: a third of 160 is 53.3, giving 53, and
    // two thirds is 106.7, giving 107. Seeded entries hold a size only, with no left or top.
    const CellModel expected{{"s:1", {80, 48}}, {"s:2", {53, 16}}, {"s:3", {107, 4}}, {"s:4", {2, 48}}, {"s:5", {1, 48}}};
    EXPECT_EQ(seed_eager_model(surfaces, rects), expected);  // the chief has no rectangle: no entry
}

TEST(CmuxGeometry, EntryPositionsDefaultToTheWindowCorner) {
    EXPECT_EQ(entry_left({80, 48}), 0);
    EXPECT_EQ(entry_top({80, 48}), 0);
    // An entry may hold two, three or four numbers, in the order width, height, left, top;
    // whichever position is absent reads as 0.
    EXPECT_EQ(entry_left({80, 48, 40}), 40);
    EXPECT_EQ(entry_top({80, 48, 40}), 0);
    EXPECT_EQ(entry_left({80, 48, 40, 24}), 40);
    EXPECT_EQ(entry_top({80, 48, 40, 24}), 24);
}

TEST(CmuxGeometry, SplitsHalveDownAndPlaceTheNewPaneBesideOrBelow) {
    struct Case {
        CellEntry target;
        bool vertical;
        CellEntry split;
        CellEntry added;
    };
    // Both halves get the rounded-down size, so an odd cell is lost: 81 columns become 40 and 40,
    // and 47 rows become 23 and 23. The new pane starts at the target's own position plus the
    // halved size, so a target at left 80 split downwards puts the new pane at left 80, top 24.
    const std::vector<Case> cases{
        {{81, 48}, true, {40, 48, 0, 0}, {40, 48, 40, 0}},
        {{80, 48, 80, 0}, false, {80, 24, 80, 0}, {80, 24, 80, 24}},
        {{80, 47, 0, 0}, false, {80, 23, 0, 0}, {80, 23, 0, 23}},
    };
    for (const Case& c : cases) {
        // The new name already has an entry here, to show that a split replaces it.
        CellModel model{{"T", c.target}, {"N", {1, 1}}};
        apply_split(model, "T", "N", c.vertical);
        EXPECT_EQ(model, (CellModel{{"T", c.split}, {"N", c.added}}));
    }
    CellModel model{{"T", {80, 48}}};
    EXPECT_THROW(apply_split(model, "missing", "N", true), MissingKey);
    // The unknown target is noticed before anything is written, so the failed split leaves no
    // entry for the new pane.
    EXPECT_EQ(model, (CellModel{{"T", {80, 48}}}));
}

TEST(CmuxGeometry, PlanningWidthsShareTheLeftmostColumnEquallyOnceThereAreColumns) {
    struct Case {
        const char* name;
        CellModel model;
        std::map<std::string, int> widths;
    };
    // With a single left edge each pane keeps its own width, which is also why a seeded model
    // without positions is unchanged. With several, the widths at the leftmost edge are added up
    // and divided by the number of columns, and each pane gets the result: 80 / 3 gives 27, and
    // two stacked panes of 80 over two columns give 160 / 2 = 80. If the leftmost column has no
    // width, the model's remaining width is shared instead, 5 / 2 rounding to 2, and the result is
    // at least 1.
    const std::vector<Case> cases{
        {"one pane", {{"A", {160, 48}}}, {{"A", 160}}},
        {"empty model", {}, {}},
        {"seeded, no positions", {{"A", {64, 48}}, {"B", {96, 24}}, {"C", {96, 24}}}, {{"A", 64}, {"B", 96}, {"C", 96}}},
        {"two columns", {{"A", {80, 48, 0, 0}}, {"B", {80, 48, 80, 0}}}, {{"A", 40}, {"B", 40}}},
        {"stacked leftmost column", {{"A", {80, 24, 0, 0}}, {"C", {80, 24, 0, 24}}, {"B", {80, 48, 80, 0}}},
         {{"A", 80}, {"B", 80}, {"C", 80}}},
        {"three columns", {{"A", {80, 48, 0, 0}}, {"B", {40, 48, 80, 0}}, {"C", {40, 48, 120, 0}}},
         {{"A", 27}, {"B", 27}, {"C", 27}}},
        {"empty leftmost column", {{"A", {0, 48, 0, 0}}, {"B", {5, 48, 10, 0}}}, {{"A", 2}, {"B", 2}}},
        {"no width at all", {{"A", {0, 48, 0, 0}}, {"B", {0, 48, 10, 0}}}, {{"A", 1}, {"B", 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(column_widths(c.model), c.widths) << c.name;
}

TEST(CmuxGeometry, SplitPlacementsCarryPlanningWidthsAndKnownRoles) {
    const CellModel model{{"S0", {80, 48, 0, 0}}, {"S1", {80, 48, 80, 0}}};
    // Only the width is replaced by the planning width, 80 / 2 = 40; height and position come
    // straight from the model. A surface with no known role gets an empty role, not an error.
    const std::vector<common::PanePlacement> expected{{"S0", "researcher", 40, 48, 0, 0}, {"S1", "", 40, 48, 80, 0}};
    EXPECT_EQ(split_placements(model, {{"S0", "researcher"}}), expected);
}

TEST(CmuxGeometry, LazyRevealsFillThreeColumnsThenStack) {
    CellModel model{{"E", {160, 48}}};
    // Plans on the current model and then applies the plan to it, so each reveal depends on the
    // ones before and their order matters.
    const auto reveal = [&](const std::string& new_ref) {
        const common::RevealSplit plan = plan_split(model, {}, "role", 3);
        apply_split(model, plan.target_ref, new_ref, plan.vertical);
        return plan;
    };
    // E of 160 columns is halved to 80, then N1 to 40 beside N2, which makes three columns. From
    // there the splits go downwards, first in E's column and then in N1's, each cutting 48 rows to
    // 24.
    EXPECT_EQ(reveal("N1"), (common::RevealSplit{"E", true}));
    EXPECT_EQ(reveal("N2"), (common::RevealSplit{"N1", true}));
    EXPECT_EQ(reveal("N3"), (common::RevealSplit{"E", false}));
    EXPECT_EQ(reveal("N4"), (common::RevealSplit{"N1", false}));
    const CellModel expected{{"E", {80, 24, 0, 0}},     {"N1", {40, 24, 80, 0}}, {"N2", {40, 48, 120, 0}},
                             {"N3", {80, 24, 0, 24}},   {"N4", {40, 24, 80, 24}}};
    EXPECT_EQ(model, expected);
}

TEST(CmuxGeometry, TheCellModelRoundTripsThroughItsStoredFormInOrder) {
    // The keys are deliberately out of alphabetical order, so a container that sorts them would
    // fail the text comparison below. The two-number entry must also come back with two numbers,
    // not padded with zeros.
    const StoredModel stored = StoredModel::parse(R"({"s:9": [160, 48], "s:1": [80, 24, 0, 24]})");
    const CellModel model = cell_model_from_json(stored);
    EXPECT_EQ(model, (CellModel{{"s:9", {160, 48}}, {"s:1", {80, 24, 0, 24}}}));
    EXPECT_EQ(cell_model_to_json(model).dump(), stored.dump());
    // A default-constructed value is JSON null, and it loads as an empty model. A list, or an
    // entry with a non-number in it, is refused instead.
    EXPECT_TRUE(cell_model_from_json(StoredModel()).empty());
    EXPECT_THROW(cell_model_from_json(StoredModel::parse("[1, 2]")), WrongType);
    EXPECT_THROW(cell_model_from_json(StoredModel::parse(R"({"s:1": [80, "x"]})")), WrongType);
}

PaneList listed(const char* text) { return PaneList::parse(text); }

// A measurement's fields, comparable and printable.
auto fields(const Measurement& m) { return std::tuple(m.pane_refs, m.sizes, m.targets, m.cell_points); }

TEST(CmuxGeometry, ListedPanesGroupIntoColumnsByRoundedFramePosition) {
    const ColumnList three = group_columns(listed(R"({"panes": [
        {"ref": "p:1", "columns": 80, "pixel_frame": {"x": 0}, "cell_width_points": 7},
        {"ref": "p:2", "columns": 79, "pixel_frame": {"x": 648.4}, "cell_width_points": 9},
        {"ref": "p:3", "columns": 81, "pixel_frame": {"x": 648.0}}]})"));
    // Both 648.4 and 648.0 round to 648, so those panes form one column. It is named after its
    // first listed pane but takes the widest column count, 81 from p:3. The cell width is the
    // first pane's 7, not the 9 that follows.
    EXPECT_EQ(three, (ColumnList{{{"p:1", 80}, {"p:2", 81}}, 7.0}));

    const ColumnList halves = group_columns(listed(R"({"panes": [
        {"ref": "a", "columns": 5, "pixel_frame": {"x": 11.5}},
        {"ref": "b", "columns": 6, "pixel_frame": {"x": 10.5}},
        {"ref": "c"}]})"));
    // Columns come out from left to right whatever the listing order. A pane without a frame
    // counts as position 0 and one without a column count as 0 wide, so c comes first.
    EXPECT_EQ(halves, (ColumnList{{{"c", 0}, {"b", 6}, {"a", 5}}, std::nullopt}));

    for (const char* empty : {"{}", R"({"panes": null})", R"({"panes": []})"}) {
        EXPECT_EQ(group_columns(listed(empty)), ColumnList{}) << empty;
    }
    EXPECT_THROW(group_columns(listed(R"({"panes": [{"columns": "wide"}]})")), WrongType);
}

TEST(CmuxGeometry, ARoleOfAListedPaneIsItsFirstKnownSurface) {
    const PaneList pane = listed(R"({"surface_refs": ["s1", "s2"]})");
    // An unknown surface does not end the search: s1 has no role, so s2 decides.
    EXPECT_EQ(role_of(pane, {{"s2", "planner"}}), "planner");
    EXPECT_EQ(role_of(pane, {{"s1", "researcher"}, {"s2", "planner"}}), "researcher");
    EXPECT_EQ(role_of(pane, {{"s3", "analyst"}}), std::nullopt);
    EXPECT_EQ(role_of(listed("{}"), {{"s1", "researcher"}}), std::nullopt);
}

TEST(CmuxGeometry, GeometryIsSettledWhenEachGridIsWithinThreeCellsOfItsFrame) {
    const auto pane_list = [](const std::string& pane) { return listed(("{\"panes\": [" + pane + "]}").c_str()); };
    struct Case {
        std::string pane;
        bool settled;
    };
    // A frame of 700 points with cells of 7 should hold 100 columns, so 97 and 103 pass while 96
    // and 104 do not. A frame with no width is unsettled even where the column count of 0 agrees
    // with it.
    const std::vector<Case> cases{
        {R"({"pixel_frame": {"width": 700}, "cell_width_points": 7, "columns": 97})", true},
        {R"({"pixel_frame": {"width": 700}, "cell_width_points": 7, "columns": 103})", true},
        {R"({"pixel_frame": {"width": 700}, "cell_width_points": 7, "columns": 96})", false},
        {R"({"pixel_frame": {"width": 700}, "cell_width_points": 7, "columns": 104})", false},
        {R"({"pixel_frame": {"width": 700}, "cell_width_points": 7})", false},  // missing columns count as 0
        {R"({"pixel_frame": {"width": 700}, "columns": 3})", true},             // no cell width: skipped
        {R"({"pixel_frame": {"width": 0}, "cell_width_points": 7, "columns": 0})", false},
        {R"({"cell_width_points": 7, "columns": 100})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(geometry_is_settled(pane_list(c.pane)), c.settled) << c.pane;
    // No panes at all counts as unsettled, not as trivially settled.
    EXPECT_FALSE(geometry_is_settled(listed("{}")));
}

TEST(CmuxGeometry, ColumnMeasurementTakesLayoutFractionsOfTheColumnsTotal) {
    const RoleMap<PaneRect> rects{{"researcher", {0, 0, 0.5, 1.0}}, {"planner", {0.5, 0, 0.5, 0.5}}};
    const RoleBySurface roles{{"s:1", "researcher"}, {"s:3", "planner"}};
    // The right column's first pane has no role; its second carries the planner's fraction.
    const PaneList data = listed(R"({"panes": [
        {"ref": "p:1", "columns": 60, "pixel_frame": {"x": 0}, "cell_width_points": 7, "surface_refs": ["s:1"]},
        {"ref": "p:2", "columns": 97, "pixel_frame": {"x": 799.6}, "surface_refs": ["s:2"]},
        {"ref": "p:3", "columns": 90, "pixel_frame": {"x": 800.4}, "surface_refs": ["s:3"]}]})");
    // The frames at 799.6 and 800.4 both round to 800 and form one column, 97 wide. The total is
    // 60 + 97 = 157, and half of it, 78.5, rounds to 78 for both, so targets need not add up to
    // the total.
    EXPECT_EQ(fields(measure_columns(data, roles, rects)), fields(Measurement{{"p:1", "p:2"}, {60, 97}, {78, 78}, 7.0}));

    const PaneList halves = listed(R"({"panes": [
        {"ref": "a", "columns": 80, "pixel_frame": {"x": 0}, "surface_refs": ["s:1"]},
        {"ref": "b", "columns": 79, "pixel_frame": {"x": 600}}]})");
    // The total is 159 and half is 79.5, rounding to 80. Pane b has no role, so it falls back to
    // an equal share, here one of two columns.
    EXPECT_EQ(fields(measure_columns(halves, roles, rects)), fields(Measurement{{"a", "b"}, {80, 79}, {80, 80}, std::nullopt}));

    const PaneList roleless = listed(R"({"panes": [
        {"ref": "a", "columns": 60, "pixel_frame": {"x": 0}}, {"ref": "b", "columns": 60, "pixel_frame": {"x": 500}},
        {"ref": "c", "columns": 39, "pixel_frame": {"x": 900}}]})");
    // With no roles at all, each of the three columns gets a third of 159.
    EXPECT_EQ(measure_columns(roleless, roles, rects).targets, (std::vector<int>{53, 53, 53}));
    EXPECT_EQ(fields(measure_columns(listed("{}"), roles, rects)), fields(Measurement{}));
}

TEST(CmuxGeometry, RowMeasurementOrdersAColumnTopToBottom) {
    const RoleMap<PaneRect> rects{{"planner", {0, 0, 1, 0.25}}};
    const RoleBySurface roles{{"s:2", "planner"}};
    const PaneList data = listed(R"({"panes": [
        {"ref": "low", "rows": 30, "pixel_frame": {"x": 0, "y": 400}, "cell_height_points": 16},
        {"ref": "top", "rows": 10, "pixel_frame": {"x": 0, "y": 0}, "surface_refs": ["s:2"]},
        {"ref": "other", "rows": 48, "pixel_frame": {"x": 700, "y": 0}},
        {"ref": "tie", "rows": 8, "pixel_frame": {"x": 0, "y": 400}}]})");
    // Total 48: the planner a quarter (12), the others an equal third (16).
    EXPECT_EQ(fields(measure_rows(data, 0, roles, rects)), fields(Measurement{{"top", "low", "tie"}, {10, 30, 8}, {12, 16, 16}, 16.0}));
    // No pane stands at position 5, yet the cell height is still reported, because it is read from
    // the listing as a whole and not from the chosen column.
    EXPECT_EQ(fields(measure_rows(data, 5, roles, rects)), fields(Measurement{{}, {}, {}, 16.0}));
    // These rounded positions, each given once, are the values measure_rows() takes to pick a
    // column.
    EXPECT_EQ(column_positions(data), (std::vector<long long>{0, 700}));
}

}  // namespace
}  // namespace zembrel::backends::cmux
