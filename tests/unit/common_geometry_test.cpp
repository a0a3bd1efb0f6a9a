/*
 * Checks the layout arithmetic for panes: which one to split for a new role, how wide the columns
 * should be and which border to move next. The functions take plain rectangles and cell counts and
 * return a plan, so no terminal is needed. column_targets() supplies the widths that
 * next_border_nudge() measures the borders against. The tables pin tie-breaks and roundings,
 * because a change there picks another pane or border.
 */
#include "zembrel/backends/common/geometry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembrel::backends::common {
namespace {

PanePlacement pane(std::string ref, int width, int height, int left, int top) {
    return {.ref = std::move(ref), .role = "", .width = width, .height = height, .left = left, .top = top};
}

TEST(CommonGeometry, CellAreaCountsACellAsHalfAsWideAsHigh) {
    EXPECT_EQ(cell_area(80, 24), 960.0);
    EXPECT_EQ(cell_area(7, 3), 10.5);
}

TEST(CommonGeometry, RevealSplitFollowsTheTwoColumnWalkThrough) {
    const PanePlacement researcher{.ref = "%1", .role = "researcher", .width = 100, .height = 50, .left = 0, .top = 0};
    const PanePlacement planner{.ref = "%2", .role = "planner", .width = 99, .height = 50, .left = 101, .top = 0};
    // Fewer columns than wanted: the rightmost pane is split side by side.
    EXPECT_EQ(plan_reveal_split({researcher, planner}, "principal", 3), (RevealSplit{"%2", true}));
    // Enough columns, both with one pane: the leftmost column gets the new pane below.
    EXPECT_EQ(plan_reveal_split({researcher, planner}, "principal", 2), (RevealSplit{"%1", false}));
    // After that reveal the right column is the emptier one.
    const std::vector<PanePlacement> after{pane("%1", 100, 24, 0, 0), pane("%3", 100, 25, 0, 25), planner};
    EXPECT_EQ(plan_reveal_split(after, "implementer", 2), (RevealSplit{"%2", false}));
}

TEST(CommonGeometry, RevealSplitBreaksTiesByColumnThenHeightThenAreaThenRef) {
    struct Case {
        const char* name;
        std::vector<PanePlacement> panes;
        int target_cols;
        RevealSplit expected;
    };
    // With too few columns the rightmost pane is split side by side; otherwise the column with the
    // fewest panes, leftmost on a tie, gives up its lowest pane. Refs are compared as text and not
    // as numbers, so "%10" comes before "%9" because '1' sorts before '9'.
    const std::vector<Case> cases{
        {"single pane, one column wanted", {pane("%1", 80, 24, 0, 0)}, 1, {"%1", false}},
        {"single pane, two columns wanted", {pane("%1", 80, 24, 0, 0)}, 2, {"%1", true}},
        {"left edges one cell apart are two columns", {pane("%1", 50, 24, 0, 0), pane("%2", 50, 24, 1, 0)}, 2,
         {"%1", false}},
        {"new column: larger area wins at the same left edge",
         {pane("%1", 40, 10, 50, 0), pane("%2", 40, 20, 50, 11)}, 3, {"%2", true}},
        {"new column: equal areas go to the smaller ref by character code",
         {pane("%9", 40, 10, 50, 0), pane("%10", 40, 10, 50, 11)}, 3, {"%10", true}},
        {"stacking: the lowest pane of the column wins",
         {pane("%1", 50, 10, 0, 0), pane("%2", 50, 10, 0, 11), pane("%3", 50, 10, 60, 0), pane("%4", 50, 10, 60, 11)},
         2, {"%2", false}},
        {"stacking: same top, larger area wins",
         {pane("%1", 30, 10, 0, 5), pane("%2", 60, 10, 0, 5)}, 1, {"%2", false}},
        {"stacking: same top and area, smaller ref wins",
         {pane("%7", 30, 10, 0, 5), pane("%12", 30, 10, 0, 5)}, 1, {"%12", false}},
        {"more columns than wanted still stacks",
         {pane("%1", 30, 10, 0, 0), pane("%2", 30, 10, 40, 0), pane("%3", 30, 10, 80, 0)}, 2, {"%1", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_reveal_split(c.panes, "role", c.target_cols), c.expected) << c.name;
}

TEST(CommonGeometry, RevealSplitRefusesAnEmptyWindow) {
    try {
        plan_reveal_split({}, "planner", 2);
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "plan_reveal_split needs at least the handoff source pane");
    }
}

TEST(CommonGeometry, ColumnTargetsRoundHalfToEvenWithoutCorrectingTheSum) {
    struct Case {
        std::vector<double> weights;
        int total;
        std::vector<int> expected;
    };
    // Each share is rounded on its own. 200 / 3 is 66.67, so three columns get 67 and add up to
    // 201. Exact halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. Weights that
    // add up to zero give zero widths.
    const std::vector<Case> cases{
        {{1.0, 1.0, 1.0}, 200, {67, 67, 67}},
        {{1.0, 1.0, 1.0, 1.0}, 10, {2, 2, 2, 2}},
        {{1.0, 1.0}, 7, {4, 4}},
        {{2, 1, 1}, 101, {50, 25, 25}},
        {{1.0, 1.0}, 5, {2, 2}},
        {{0, 0}, 80, {0, 0}},
        {{}, 80, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(column_targets(c.weights, c.total), c.expected) << c.total;
}

TEST(CommonGeometry, BorderNudgesWalkThreeColumnsToTheirTargets) {
    const std::vector<int> targets = column_targets({1.0, 1.0, 1.0}, 200);
    // The left edge sums decide: 70 against 67 is 3 too many, 70 + 50 against 134 is 14 too few.
    // The second border is worse and moves by 14 * 8 = 112 points. The flag is false when the
    // columns left of the border are too narrow and true when they are too wide. The next line
    // starts from the widths this nudge leads to.
    EXPECT_EQ(next_border_nudge({70, 50, 80}, targets, 8, 2), (BorderNudge{1, false, 112}));
    EXPECT_EQ(next_border_nudge({70, 64, 66}, targets, 8, 2), (BorderNudge{0, true, 24}));
    EXPECT_EQ(next_border_nudge({67, 67, 66}, targets, 8, 2), std::nullopt);
}

TEST(CommonGeometry, BorderNudgeEdgeCases) {
    struct Case {
        const char* name;
        std::vector<int> widths;
        std::vector<int> targets;
        double cell_points;
        int tol;
        std::optional<BorderNudge> expected;
    };
    // In the first row the errors are +3 and -3, and the lower index wins. A cell size of 0 would
    // give a nudge of 0, so 1 is the least amount. 3 cells at 2.5 points are 7.5, which becomes 8.
    // With one target for three columns, the second border compares 20 with 10 + 0.
    const std::vector<Case> cases{
        {"equal errors keep the lower border", {70, 61, 69}, {67, 67, 66}, 8, 2, BorderNudge{0, true, 24}},
        {"an error equal to the tolerance stays", {69, 65}, {67, 67}, 8, 2, std::nullopt},
        {"one cell past the tolerance moves", {70, 64}, {67, 67}, 8, 2, BorderNudge{0, true, 24}},
        {"no cell points still moves one unit", {70, 64}, {67, 67}, 0, 2, BorderNudge{0, true, 1}},
        {"fractional points round half to even", {64, 70}, {67, 67}, 2.5, 2, BorderNudge{0, false, 8}},
        {"a single column has no border", {100}, {100}, 8, 2, std::nullopt},
        {"no columns", {}, {}, 8, 2, std::nullopt},
        {"missing targets count as zero", {10, 10, 10}, {10}, 1, 2, BorderNudge{1, true, 10}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_border_nudge(c.widths, c.targets, c.cell_points, c.tol), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zembrel::backends::common
