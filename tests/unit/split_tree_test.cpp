/*
 * Checks the binary tree that describes how panes are split, and the small ordered map kept by
 * role. A SplitNode is made through make or leaf, which refuse an invalid structure or ratio with
 * InvalidValue. Trees share their children through pointers, yet compare by content.
 */
#include "zembrel/backends/split_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zembrel/support/errors.hpp"

namespace zembrel::backends::layouts {
namespace {

// Returns the refusal's message or a marker for success, so accepted and refused fields can stand
// in one table.
std::string creation_error(SplitNode::Fields fields) {
    try {
        SplitNode::make(std::move(fields));
    } catch (const InvalidValue& error) {
        return error.what();
    }
    return "(created)";
}

TEST(SplitNode, RefusesNodesThatAreNeitherLeafNorInnerNode) {
    const std::string structure = "SplitNode must have either 'role' or both children, not both/neither";
    const SplitNodePtr a = SplitNode::leaf("a");
    const SplitNodePtr b = SplitNode::leaf("b");
    EXPECT_EQ(creation_error({}), structure);
    EXPECT_EQ(creation_error({.role = "x", .first = a, .second = b}), structure);
    // One child without a role is neither a leaf nor a complete inner node.
    EXPECT_EQ(creation_error({.first = a}), structure);
    // The structure is checked before the ratio.
    EXPECT_EQ(creation_error({.ratio = 1.0}), structure);
}

TEST(SplitNode, RatioMustLieStrictlyBetweenZeroAndOne) {
    // Both bounds are excluded. NaN makes every ordered comparison false, so a check for "too
    // small or too large" alone would let it through.
    struct Case {
        double ratio;
        const char* error;
    };
    const Case cases[] = {
        {1.0, "SplitNode.ratio must be in (0.0, 1.0), got 1.0"},
        {0.0, "SplitNode.ratio must be in (0.0, 1.0), got 0.0"},
        {-0.25, "SplitNode.ratio must be in (0.0, 1.0), got -0.25"},
        {std::numeric_limits<double>::quiet_NaN(), "SplitNode.ratio must be in (0.0, 1.0), got nan"},
        {0.001, "(created)"},
        {0.999, "(created)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        // Leaves are checked too.
        EXPECT_EQ(creation_error({.role = "r", .ratio = c.ratio}), c.error);
    }
}

TEST(SplitNode, RolesAreTheLeavesRolesOnce) {
    // A role with a single child is accepted as a leaf, and that child's role is left out; only a
    // role together with both children is refused.
    const SplitNodePtr lone = SplitNode::make({.role = "planner", .first = SplitNode::leaf("ignored")});
    EXPECT_TRUE(lone->vertical);
    EXPECT_EQ(lone->roles(), (std::set<std::string>{"planner"}));

    const SplitNodePtr tree = SplitNode::make(
        {.vertical = false,
         .first = SplitNode::leaf("a"),
         .second = SplitNode::make({.first = SplitNode::leaf("b"), .second = SplitNode::leaf("a")})});
    // The role "a" occurs in two leaves at different depths but once in the set.
    EXPECT_EQ(tree->roles(), (std::set<std::string>{"a", "b"}));
    // The right-hand node is a separate object, so this compares contents and not addresses; the
    // next line shows that swapping the children makes a difference.
    EXPECT_EQ(*tree->second, *SplitNode::make({.first = SplitNode::leaf("b"), .second = SplitNode::leaf("a")}));
    EXPECT_FALSE(*tree->second == *SplitNode::make({.first = SplitNode::leaf("a"), .second = SplitNode::leaf("b")}));
}

TEST(RoleMap, KeepsFirstPlaceAndLatestValue) {
    RoleMap<int> map;
    map.put("b", 1);
    map.put("a", 2);
    map.put("b", 3);
    // The second put for "b" replaced its value but did not move it behind "a".
    EXPECT_EQ(map.roles(), (std::vector<std::string>{"b", "a"}));
    ASSERT_NE(map.find("b"), nullptr);
    EXPECT_EQ(*map.find("b"), 3);
    EXPECT_EQ(map.find("c"), nullptr);
}

}  // namespace
}  // namespace zembrel::backends::layouts
