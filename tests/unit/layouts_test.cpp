/*
 * Checks pane layouts as pure geometry and as the calls they make on a multiplexer backend. Split
 * trees are compared by value and turned into unit-square rectangles, where a vertical node shares
 * out width and a stacked one height. Building a layout runs against a recording backend that
 * names panes A, B, C in order of creation, so the order of splits and the role each pane ends up
 * with can be read as text. The later tests take the grid planner in steps, from column counts
 * through role order, partition and spine to the finished tree.
 */
#include "zembrel/backends/layouts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_backend.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::layouts {
namespace {

using testing::RecordingBackend;

struct ExpectedRect {
    const char* role;
    PaneRect rect;
};

// The rectangles in depth-first order, each equal to the expected fractions to 1e-12.
void expect_rects(const RoleMap<PaneRect>& rects, const std::vector<ExpectedRect>& expected) {
    // ASSERT leaves this helper at once on a size mismatch. The loop below advances `it` without
    // testing for the end, so a shorter map would otherwise be read past its last entry.
    ASSERT_EQ(rects.size(), expected.size());
    auto it = rects.begin();
    for (const auto& e : expected) {
        // Adds the role to each failure message, since the bare numbers below would not tell which
        // pane is off.
        SCOPED_TRACE(e.role);
        EXPECT_EQ(it->first, e.role);
        EXPECT_NEAR(it->second.x, e.rect.x, 1e-12);
        EXPECT_NEAR(it->second.y, e.rect.y, 1e-12);
        EXPECT_NEAR(it->second.width, e.rect.width, 1e-12);
        EXPECT_NEAR(it->second.height, e.rect.height, 1e-12);
        ++it;
    }
}

SplitNodePtr leaf(const char* role) { return SplitNode::leaf(role); }
SplitNodePtr node(bool vertical, double ratio, SplitNodePtr first, SplitNodePtr second) {
    return SplitNode::make({.vertical = vertical, .ratio = ratio, .first = first, .second = second});
}

TEST(RegisteredLayouts, RectanglesAreTheWorkedFractions) {
    // The root gives 2/7 to the left column and leaves 5/7. The next cut takes 0.6 of that, 5/7 *
    // 0.6 = 3/7, for the middle, and reviewer gets the last 2/7 starting at 5/7.
    expect_rects(get_layout("main_left_grid_right").rects(),
                 {{"researcher", {0, 0, 2.0 / 7, 0.5}},
                  {"planner", {0, 0.5, 2.0 / 7, 0.5}},
                  {"principal", {2.0 / 7, 0, 3.0 / 7, 1.0 / 3}},
                  {"implementer", {2.0 / 7, 1.0 / 3, 3.0 / 7, 2.0 / 3}},
                  {"reviewer", {5.0 / 7, 0, 2.0 / 7, 1}}});
    // The first cut is at 5/9, and 0.6 of it makes the conductor column 5/9 * 0.6 = 1/3 wide. The
    // planner column takes what is left of the 5/9, which is 2/9.
    expect_rects(get_layout("conductor_main_left_grid_right").rects(),
                 {{"conductor", {0, 0, 1.0 / 3, 2.0 / 3}},
                  {"researcher", {0, 2.0 / 3, 1.0 / 3, 1.0 / 3}},
                  {"planner", {1.0 / 3, 0, 2.0 / 9, 0.5}},
                  {"principal", {1.0 / 3, 0.5, 2.0 / 9, 0.5}},
                  {"implementer", {5.0 / 9, 0, 4.0 / 9, 0.5}},
                  {"reviewer", {5.0 / 9, 0.5, 4.0 / 9, 0.5}}});
    // In twelfths the four columns are 3, 3, 2 and 4 wide, so they start at 0, 3/12, 6/12 and
    // 8/12.
    expect_rects(get_layout("default_main_left_grid_right").rects(),
                 {{"chief", {0, 0, 0.25, 1.0 / 3}},
                  {"conductor", {0, 1.0 / 3, 0.25, 2.0 / 3}},
                  {"researcher", {0.25, 0, 0.25, 1.0 / 3}},
                  {"analyst", {0.25, 1.0 / 3, 0.25, 2.0 / 3}},
                  {"planner", {0.5, 0, 1.0 / 6, 0.5}},
                  {"principal", {0.5, 0.5, 1.0 / 6, 0.5}},
                  {"implementer", {2.0 / 3, 0, 1.0 / 3, 0.5}},
                  {"reviewer", {2.0 / 3, 0.5, 1.0 / 3, 0.5}}});
}

TEST(RegisteredLayouts, TreesAreTheWorkedSplits) {
    // Both sides are dereferenced so that whole trees are compared. Comparing the pointers would
    // fail, because the expected tree is built afresh here.
    EXPECT_EQ(*get_layout("main_left_grid_right").tree,
              *node(true, 2.0 / 7, node(false, 0.5, leaf("researcher"), leaf("planner")),
                    node(true, 0.6, node(false, 1.0 / 3, leaf("principal"), leaf("implementer")), leaf("reviewer"))));
    EXPECT_EQ(*get_layout("conductor_main_left_grid_right").tree,
              *node(true, 5.0 / 9,
                    node(true, 0.6, node(false, 2.0 / 3, leaf("conductor"), leaf("researcher")),
                         node(false, 0.5, leaf("planner"), leaf("principal"))),
                    node(false, 0.5, leaf("implementer"), leaf("reviewer"))));
}

TEST(GetLayout, ReturnsTheSameObjectAndListsKnownNamesForOthers) {
    // The addresses are compared, not the contents: a layout is handed out by reference to one
    // lasting object, which the build test below holds on to.
    EXPECT_EQ(&get_layout("main_left_grid_right"), &get_layout("main_left_grid_right"));
    // Another letter case, an empty name and an unlisted name all miss, so names must match
    // exactly.
    for (const char* name : {"Main_Left_Grid_Right", "", "grid"}) {
        try {
            get_layout(name);
            // Reached when no exception came. The try block is used in place of EXPECT_THROW
            // because the key of the caught error is checked too.
            ADD_FAILURE() << name;
        } catch (const MissingKey& error) {
            EXPECT_EQ(error.key(), std::string("Unknown layout '") + name +
                                       "'. Known layouts: conductor_main_left_grid_right, "
                                       "default_main_left_grid_right, main_left_grid_right");
        }
    }
}

TEST(LayoutBuild, MainLeftGridRightSplitsDepthFirstThenAppliesOnce) {
    RecordingBackend backend;
    const Layout& layout = get_layout("main_left_grid_right");

    const auto panes = layout.build(backend, backend.first_pane());

    // The new pane takes the second child and the split pane keeps the first. A is cut into A and
    // B, then the left subtree is finished (A gives C) before B is touched. B then gives D for
    // reviewer and, cut again, E for implementer.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"split_pane A vertical -> B", "split_pane A stacked -> C",
                                                       "split_pane B vertical -> D", "split_pane B stacked -> E",
                                                       "apply_layout"}));
    ASSERT_EQ(backend.applied_layouts.size(), 1u);
    const auto& applied = backend.applied_layouts.front();
    // Roles are listed in leaf order, not in order of creation, which is why the pane letters run
    // A, C, B, E, D.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"researcher", "A"}, {"planner", "C"}, {"principal", "B"}, {"implementer", "E"}, {"reviewer", "D"}};
    EXPECT_EQ(applied.panes, expected);
    EXPECT_EQ(applied.rects, layout.rects());
    EXPECT_EQ(applied.tree, layout.tree);
    EXPECT_EQ(*panes.find("researcher"), backend.first_pane());
    EXPECT_EQ(RecordingBackend::id_of(*panes.find("reviewer")), "D");
}

TEST(LayoutBuild, SingleLeafMakesNoSplitButStillAppliesTheLayout) {
    RecordingBackend backend;
    const Layout layout(leaf("planner"));
    EXPECT_EQ(layout.roles(), (std::set<std::string>{"planner"}));
    expect_rects(layout.rects(), {{"planner", {0, 0, 1, 1}}});

    // With no split to make, the pane passed in becomes the planner's own, yet the backend is
    // still told the layout once.
    layout.build(backend, backend.first_pane());

    EXPECT_EQ(backend.calls, std::vector<std::string>{"apply_layout"});
    EXPECT_EQ(backend.applied_layouts.front().panes, (std::vector<std::pair<std::string, std::string>>{{"planner", "A"}}));
}

TEST(LayoutBuild, AFailedSplitStopsBeforeApplyingAndKeepsEarlierPanes) {
    RecordingBackend backend;
    // The third split request fails. It would have been B's vertical cut, so the two cuts before
    // it are already on record.
    backend.fail_split_at = 3;
    EXPECT_THROW(get_layout("main_left_grid_right").build(backend, backend.first_pane()), BackendUnavailableError);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"split_pane A vertical -> B", "split_pane A stacked -> C",
                                                       "split_pane B failed"}));
    // The exception leaves the build before the layout step, so the backend never receives a
    // layout with roles missing.
    EXPECT_TRUE(backend.applied_layouts.empty());
}

TEST(LayoutRects, SplitsByRatioAndARepeatedRoleKeepsItsFirstPlace) {
    // The ratio is the first child's share: 0.25 gives "a" a quarter and "b" the other three,
    // across for a vertical node and downwards for a stacked one.
    expect_rects(Layout(node(true, 0.25, leaf("a"), leaf("b"))).rects(),
                 {{"a", {0, 0, 0.25, 1}}, {"b", {0.25, 0, 0.75, 1}}});
    expect_rects(Layout(node(false, 0.25, leaf("a"), leaf("b"))).rects(),
                 {{"a", {0, 0, 1, 0.25}}, {"b", {0, 0.25, 1, 0.75}}});

    // The leaves run a, b, a. The second "a" overwrites the rectangle of the first, giving the
    // lower right quarter, but the entry stays ahead of "b" in the order.
    const Layout twice(node(true, 0.5, leaf("a"), node(false, 0.5, leaf("b"), leaf("a"))));
    EXPECT_EQ(twice.roles(), (std::set<std::string>{"a", "b"}));
    expect_rects(twice.rects(), {{"a", {0.5, 0.5, 0.5, 0.5}}, {"b", {0.5, 0, 0.5, 0.5}}});
    RecordingBackend backend;
    const auto panes = twice.build(backend, backend.first_pane());
    EXPECT_EQ(backend.calls.size(), 3u);  // two splits, then apply_layout
    // The root cut makes B and the stacked cut of B makes C. "a" is first tied to A and then to C,
    // and the later pane wins just as the later rectangle does.
    EXPECT_EQ(RecordingBackend::id_of(*panes.find("a")), "C");
}

TEST(GridColumns, FollowsTheSquareRootThenHalves) {
    // Two roles need 2 columns, the root of 2 rounded up, where half would give 1. Seven need 4,
    // half rounded up, where the root would give 3. Zero and negative counts still give one
    // column.
    const std::vector<std::pair<int, int>> table{{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {4, 2}, {5, 3},
                                                 {6, 3},  {7, 4}, {8, 4}, {9, 5}, {10, 5}};
    for (const auto& [n, columns] : table) EXPECT_EQ(grid_columns(n), columns) << n;
}

TEST(TargetColumns, WideWindowsRaiseTheGridDefaultUpToTheRoleCount) {
    struct Case {
        int n_roles;
        std::optional<int> width;
        int min_col_width;
        int expected;
    };
    // Width 400 fits 400 / 80 = 5 columns, above the grid default of 3 for five roles, but three
    // roles cap it at 3. Width 200 fits 2, and the default of 3 stands. An unknown or zero width
    // leaves the default, and so does a minimum width of 0, which must not be divided by.
    const Case table[] = {{5, std::nullopt, 80, 3}, {5, 400, 80, 5}, {5, 200, 80, 3}, {3, 400, 80, 3},
                          {8, 1000, 80, 8},         {8, 0, 80, 4},   {0, std::nullopt, 80, 1}, {6, 250, 0, 3}};
    for (const auto& c : table) {
        EXPECT_EQ(target_columns(c.n_roles, c.width, c.min_col_width), c.expected)
            << c.n_roles << " " << c.width.value_or(-1) << " " << c.min_col_width;
    }
    EXPECT_EQ(target_columns(5, 400), 5);
}

TEST(GridPlanner, OrdersWeighsAndPartitions) {
    EXPECT_EQ(grid_order_index("analyst"), 3);
    // A name outside the known order gets index 8, which places it behind the known roles.
    EXPECT_EQ(grid_order_index("zz"), 8);
    EXPECT_EQ(role_weight("reviewer"), 2);
    EXPECT_EQ(role_weight("zz"), 1);
    // Known roles come first in grid order, the others follow alphabetically, and a repeated name
    // is kept both times.
    EXPECT_EQ(_ordered_roles({"zeta", "reviewer", "alpha", "chief", "alpha"}),
              (std::vector<std::string>{"chief", "reviewer", "alpha", "alpha", "zeta"}));

    using Columns = std::vector<std::vector<std::string>>;
    // The column count is held between one and the number of roles: 5 becomes 2 here, and 0
    // becomes 1 below.
    EXPECT_EQ(_best_partition({"a", "b"}, 5), (Columns{{"a"}, {"b"}}));
    EXPECT_EQ(_best_partition({"a", "b"}, 1), (Columns{{"a", "b"}}));
    EXPECT_EQ(_best_partition({"a", "b"}, 0), (Columns{{"a", "b"}}));
    // Both two-column cuts score (1, 5, 5, ...); the sizes (1, 2) win.
    EXPECT_EQ(_best_partition({"researcher", "planner", "principal"}, 2),
              (Columns{{"researcher"}, {"planner", "principal"}}));

    // A tie between cuts keeps the earlier one: weights 2, 3, 2 split after the first.
    const SplitNodePtr spine = _balanced_spine({{2, leaf("a")}, {3, leaf("b")}, {2, leaf("c")}}, true);
    // The total is 7. Cutting after "a" leaves 2 against 5 and cutting after "b" leaves 5 against
    // 2, equally uneven, so the first cut wins with ratio 2/7. The rest splits 3 against 2, ratio
    // 3/5.
    EXPECT_EQ(*spine, *node(true, 2.0 / 7, leaf("a"), node(true, 0.6, leaf("b"), leaf("c"))));
}

TEST(BuildGrid, SmallGrids) {
    try {
        build_grid({});
        ADD_FAILURE();
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "build_grid requires at least one role");
    }
    EXPECT_EQ(*build_grid({"planner"}), *leaf("planner"));
    // The ratio follows the weights: 1 for researcher against 2 for reviewer gives 1 / (1 + 2).
    EXPECT_EQ(*build_grid({"researcher", "reviewer"}), *node(true, 1.0 / 3, leaf("researcher"), leaf("reviewer")));
    // The roles are sorted before they are placed, so chief is on the left although it was named
    // second.
    EXPECT_EQ(*build_grid({"reviewer", "chief"}), *node(true, 1.0 / 3, leaf("chief"), leaf("reviewer")));
    // Two columns weigh 1 and 1 + 1, hence the cut at 1/3, and the two equal roles in the second
    // column share its height.
    EXPECT_EQ(*build_grid({"researcher", "planner", "principal"}),
              *node(true, 1.0 / 3, leaf("researcher"), node(false, 0.5, leaf("planner"), leaf("principal"))));
    // A role named twice gets two leaves.
    EXPECT_EQ(*build_grid({"planner", "planner"}), *node(true, 0.5, leaf("planner"), leaf("planner")));
}

}  // namespace
}  // namespace zembrel::backends::layouts
