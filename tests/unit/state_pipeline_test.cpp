/*
 * Checks the role pipeline table and the name rules that go with it. find_stage gives a pointer to
 * a role's stage or nullptr, next_role_chain follows next_role from a start role until a stage has
 * none, and the canonical-role and instance checks come as a yes/no test and a throwing one. Rules
 * that hold across the table are tested by looping over PIPELINE, exact contents by literal names.
 * The tests share no state and need no order.
 */
#include "zembrel/state/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zembrel/support/errors.hpp"

namespace zembrel::state {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> strings(std::span<const std::string_view> views) {
    return {views.begin(), views.end()};
}

TEST(Pipeline, FindsStagesOnlyByTheExactLowerCaseName) {
    EXPECT_NE(find_stage("researcher"), nullptr);
    EXPECT_EQ(find_stage("Researcher"), nullptr);
    EXPECT_EQ(find_stage("researcher "), nullptr);
    EXPECT_EQ(find_stage("hub"), nullptr);
    EXPECT_EQ(find_stage(""), nullptr);
}

TEST(Pipeline, ReviewerAndChiefEndTheirChains) {
    const Stage& reviewer = *find_stage("reviewer");
    EXPECT_EQ(reviewer.next_role, std::nullopt);
    EXPECT_THAT(strings(reviewer.bounce_to), ElementsAre("implementer"));
    EXPECT_EQ(reviewer.alt_next_roles.front(), "conductor");

    const Stage& chief = *find_stage("chief");
    EXPECT_EQ(chief.next_role, std::nullopt);
    EXPECT_TRUE(chief.bounce_to.empty());
    // Chief has no next role, so only chief itself is left out of the eight roles: 8 - 1 = 7.
    EXPECT_EQ(chief.alt_next_roles.size(), 7u);
}

TEST(Pipeline, WalksTheNextRoleChains) {
    EXPECT_THAT(next_role_chain("conductor"),
                ElementsAre("conductor", "researcher", "planner", "principal", "implementer", "reviewer"));
    EXPECT_THAT(next_role_chain("analyst"), ElementsAre("analyst", "implementer", "reviewer"));
    EXPECT_THAT(next_role_chain("chief"), ElementsAre("chief"));
    EXPECT_TRUE(next_role_chain("hub").empty());
}

TEST(Pipeline, RouteTargetsAreEveryOtherRoleButTheNextOne) {
    for (const auto& [role, stage] : PIPELINE) {
        for (const auto& [other, _] : PIPELINE) {
            const bool listed = std::ranges::find(stage.alt_next_roles, other) != stage.alt_next_roles.end();
            // For a stage whose next_role is empty the second comparison is true for any name, so
            // only the role itself is excluded.
            const bool expected = other != role && other != stage.next_role;
            EXPECT_EQ(listed, expected) << role << " -> " << other;
        }
    }
}

TEST(Pipeline, OnlyPlannerAnalystAndReviewerHaveASingleBounceTarget) {
    std::vector<std::string> single;
    for (const auto& [role, stage] : PIPELINE) {
        if (stage.bounce_to.size() == 1) single.emplace_back(role);
    }
    // ElementsAre checks order too, and the names are gathered in PIPELINE's own order, so
    // reordering the table changes this result.
    EXPECT_THAT(single, ElementsAre("planner", "reviewer", "analyst"));
}

TEST(Pipeline, StagesCompareByTheirContents) {
    static constexpr std::array<std::string_view, 1> implementer{"implementer"};
    const Stage& reviewer = *find_stage("reviewer");
    // The local array has another address than the table's, so equality holds only if bounce_to is
    // compared by its elements.
    EXPECT_EQ(reviewer, (Stage{std::nullopt, implementer, reviewer.alt_next_roles}));
    EXPECT_NE(reviewer, (Stage{"x", implementer, reviewer.alt_next_roles}));
}

TEST(Pipeline, ChecksRoleNamesAgainstTheCanonicalSet) {
    for (std::string_view role : CANONICAL_ROLES) {
        EXPECT_TRUE(is_canonical_role(role)) << role;
        EXPECT_NE(find_stage(role), nullptr) << role;
    }
    EXPECT_FALSE(is_canonical_role("Chief"));
    EXPECT_FALSE(is_canonical_role("../chief"));
    EXPECT_NO_THROW(require_canonical_role("reviewer"));
    try {
        require_canonical_role("boss");
        FAIL() << "no error";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(),
                     "Unknown role 'boss'. Known roles: analyst, chief, conductor, implementer, planner, "
                     "principal, researcher, reviewer");
    }
}

TEST(Pipeline, AcceptsOnlyInstanceNamesThatStayOneDirectoryName) {
    struct Case {
        std::string instance;
        bool valid;
    };
    // Dots, dashes and underscores are fine inside a name but not as its first character. The NUL
    // case gives its length, since a plain literal would end at the "a".
    const std::vector<Case> cases = {
        {"7f3e", true},
        {"6f1c1d2e-1234-4abc-9def-0123456789ab", true},
        {"a.b_c-d", true},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"-x", false},
        {"_x", false},
        {"a/b", false},
        {"a b", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_instance(c.instance), c.valid) << c.instance;
    // The throwing check lets the empty name through although is_valid_instance refuses it, so the
    // two differ on this one input.
    EXPECT_NO_THROW(require_valid_instance(""));
    EXPECT_THROW(require_valid_instance("../x"), InvalidValue);
}

}  // namespace
}  // namespace zembrel::state
