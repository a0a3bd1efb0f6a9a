/*
 * Checks how status entries are read back as runs, artifact paths, a plan line and one-line
 * summaries. Most tests build entries in memory with `event` and compare the whole result, so
 * order and wording count too. The plan line is tested through `FakeComposer`, while the choice of
 * agent goes through `default_plan_composer` in a sandbox.
 */
#include "zembrel/status/runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/status/summaries.hpp"

namespace zembrel::status {
namespace {

// Inside a test body `Run` would name the fixture's own member function.
using BoardRun = Run;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Entry event(std::string event, std::optional<std::string> run_id, std::optional<std::string> detail = std::nullopt) {
    return {.role = "r", .event = std::move(event), .detail = std::move(detail), .run_id = std::move(run_id)};
}

// _artifacts takes pointers, so these point into the caller's entries, which must outlive the
// call; a list written inline in a test lives until its full expression ends.
std::vector<std::string> artifacts_of(const std::vector<Entry>& entries) {
    std::vector<const Entry*> pointers;
    for (const Entry& entry : entries) pointers.push_back(&entry);
    return _artifacts(pointers);
}

TEST(StatusRunsTest, ListsRunsInTheOrderOfTheirFirstHandOff) {
    EXPECT_THAT(_run_ids({event("handoff", "A"), event("handoff", "B"), event("handoff", "A"), event("handoff", "C")}),
                ElementsAre("A", "B", "C"));
    // Other events never add a run, nor move it forward; hand-offs without a run id add nothing.
    EXPECT_THAT(_run_ids({event("tier", "B"), event("handoff", "A"), event("handoff", "B"), event("tier", "Z"),
                          event("handoff", ""), event("handoff", std::nullopt)}),
                ElementsAre("A", "B"));
    EXPECT_THAT(_run_ids({event("stalled", "A")}), IsEmpty());
}

TEST(StatusRunsTest, TakesTheFirstPieceAfterTheColonAsTheArtifact) {
    // The path ends at the first blank, so the expect and tier words fall away, and plan.md,
    // handed off twice, is listed once at its first place.
    EXPECT_THAT(artifacts_of({event("handoff", "A", "done:docs/planning/plan.md expect=2h tier=deep"),
                              event("handoff", "A", "blocked:docs/research/question.md"),
                              event("handoff", "A", "done:docs/planning/plan.md")}),
                ElementsAre("docs/planning/plan.md", "docs/research/question.md"));
    // A blank straight after the colon makes the first piece empty, so the path behind it is not
    // picked up either.
    EXPECT_THAT(artifacts_of({event("handoff", "A", "done:"), event("handoff", "A", "done: docs/planning/plan.md"),
                              event("handoff", "A", "done: expect=2h"), event("handoff", "A", "no colon"),
                              event("handoff", "A")}),
                IsEmpty());
    EXPECT_THAT(artifacts_of({event("handoff", "A", "done:see docs/planning/plan.md")}), ElementsAre("see"));
}

// Puts the label, role and agent into its answer, so the expected line shows which run was chosen
// and which fields were passed on.
struct FakeComposer : PlanComposer {
    std::string agent() override { return "codex"; }
    std::string compose(std::string_view, const state::Instance&, const std::string& role, const std::string& agent,
                        const std::string& label, tiers::budget::UsageReadings*) override {
        if (fail) throw std::runtime_error("broken templates");
        return "[plan] " + label + " -> " + role + " (" + agent + ")";
    }
    bool fail = false;
};

TEST(StatusRunsTest, ComposesThePlanLineForTheRunDispatchedLast) {
    FakeComposer composer;
    EXPECT_EQ(_compose_plan_line("/p", std::nullopt, {}, composer), std::nullopt);
    const std::deque<BoardRun> runs{
        {.run_id = "a", .item = "old", .holder = "planner", .age_seconds = 120},
        {.run_id = "b", .item = "first young", .holder = "principal", .age_seconds = 30},
        {.run_id = "c", .item = "second young", .holder = "reviewer", .age_seconds = 30},
    };
    // The lowest age wins: b and c both stand at 30 seconds against 120 for a, and the earlier of
    // the two is taken.
    EXPECT_EQ(_compose_plan_line("/p", std::nullopt, runs, composer), "[plan] first young -> principal (codex)");
    // A run without an age counts as just dispatched; one without an item gets a label anyway.
    std::deque<BoardRun> with_unaged = runs;
    // d comes last in the list yet beats the 30-second runs, so it cannot have won by its
    // position.
    with_unaged.push_back({.run_id = "d", .holder = "implementer"});
    EXPECT_EQ(_compose_plan_line("/p", std::nullopt, with_unaged, composer),
              "[plan] (no item recorded) -> implementer (codex)");
    // An exception from the composer must not reach the caller: the plan line is simply left out.
    composer.fail = true;
    EXPECT_EQ(_compose_plan_line("/p", std::nullopt, runs, composer), std::nullopt);
}

class StatusAgentTest : public testing::SandboxTest {};

TEST_F(StatusAgentTest, FallsBackToClaudeWhenTheConfigurationCannotChoose) {
    sandbox.install_program("claude", "/bin/true");
    sandbox.install_program("codex", "/bin/true");
    EXPECT_EQ(default_plan_composer().agent(), "claude");
    // With claude gone the next call must answer codex, so a choice remembered from the call above
    // would fail here.
    sandbox.hide_program("claude");
    EXPECT_EQ(default_plan_composer().agent(), "codex");
}

TEST(StatusSummariesTest, CountsHopsWithoutATierDirective) {
    const auto absent = [](std::string role) { return event("tier", "r", role + ":absent resolved:deep"); };
    // Followed by a bounce back up: not counted; by a done hand-off, another event or nothing: counted.
    EXPECT_EQ(untiered_hops({absent("conductor"), event("handoff", "r", "blocked:docs/q.md")}), 0);
    // Counted are conductor before a done hand-off, planner before stalled, and principal with
    // nothing after it.
    EXPECT_EQ(untiered_hops({absent("conductor"), event("handoff", "r", "done:docs/p.md"), absent("planner"),
                             event("stalled", "r"), absent("principal")}),
              3);
    // Only the entry directly after the directive matters, so the later bounce cannot cancel the
    // hop once stalled stands between them.
    EXPECT_EQ(untiered_hops({absent("conductor"), event("stalled", "r"), event("handoff", "r", "blocked:docs/q.md")}), 1);
    EXPECT_EQ(untiered_hops({event("tier", "r", "conductor absent resolved"), event("tier", "r", "conductor:absent"),
                             event("handoff", "r", "x:absent y"), event("tier", "r")}),
              0);
}

TEST(StatusSummariesTest, SummarisesRaisesPerRole) {
    const auto tier = [](std::string detail) { return event("tier", "r", std::move(detail)); };
    // The dispatch entry is counted under chief. For conductor, why=irreversible comes twice and
    // why=bounced once, so the larger count is printed first; the two irreversible ones make 2 of
    // 3 unverifiable, and the single not-applied entry is the refused one.
    EXPECT_EQ(raise_summary({tier("conductor:deep applied:deep why=bounced"),
                             tier("conductor:max not-applied:artifact in hand why=irreversible"),
                             tier("conductor:deep applied:deep why=irreversible"),
                             tier("dispatch:deep not-applied:unjustified raise why=none")}),
              "Raises: chief 1 (none 1), 1 refused; conductor 3 (irreversible 2, bounced 1), 2 of 3 unverifiable - "
              "mostly unverifiable, 1 refused");

    struct Case {
        std::vector<std::string> details;
        std::optional<std::string> line;
    };
    // Roles are sorted by name, and reasons with equal counts keep the order in which they first
    // came. Contested and irreversible count as unverifiable, bounced and none do not. A high
    // share alone does not earn the word mostly: 2 of 3 gets it, but neither 2 of 4 nor 2 of 2
    // does.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"conductor:absent resolved:deep", "implementer:deep why=bounced applied:deep"}, std::nullopt},
        {{"planner:deep not-applied:unjustified raise why=none"}, "Raises: planner 1 (none 1), 1 refused"},
        {{"x:a why=bounced", "x:a why=bounced", "x:a why=none", "x:a why=none"}, "Raises: x 4 (bounced 2, none 2)"},
        {{"x:a why=irreversible", "x:a why=irreversible"}, "Raises: x 2 (irreversible 2), 2 of 2 unverifiable"},
        {{"x:a why=contested", "x:a why=bounced", "x:a why=contested"},
         "Raises: x 3 (contested 2, bounced 1), 2 of 3 unverifiable - mostly unverifiable"},
        {{"x:a why=contested", "x:a why=bounced", "x:a why=irreversible", "x:a why=none"},
         "Raises: x 4 (contested 1, bounced 1, irreversible 1, none 1), 2 of 4 unverifiable"},
        {{"chief:a why=none", "analyst:a why=none"}, "Raises: analyst 1 (none 1); chief 1 (none 1)"},
    };
    for (const Case& c : cases) {
        std::vector<Entry> entries;
        for (const std::string& detail : c.details) entries.push_back(tier(detail));
        EXPECT_EQ(raise_summary(entries), c.line) << ::testing::PrintToString(c.details);
    }
    // Only "tier" events count.
    EXPECT_EQ(raise_summary({event("handoff", "r", "x:a why=none")}), std::nullopt);
}

TEST(StatusSummariesTest, TakesTheWhyWordOnlyAtTheEndOfTheDetail) {
    struct Case {
        std::string detail;
        std::optional<std::string> line;
    };
    // The why word must run to the end of the detail, so in the second case the first reason
    // cannot match and the last is taken. A hyphen, a trailing blank or a byte that is not valid
    // UTF-8 breaks the match, which leaves no raise and hence no line.
    const std::vector<Case> cases{
        {"x:a why=under_score9", "Raises: x 1 (under_score9 1)"},
        {"x:a why=one why=two", "Raises: x 1 (two 1)"},
        {"x:a why=ok\n", "Raises: x 1 (ok 1)"},  // before a final line feed only
        {"x:a why=ok\n\n", std::nullopt},
        {"x:a why=caf\xc3\xa9", "Raises: x 1 (caf\xc3\xa9 1)"},  // words of every script
        {"x:a why=\xe2\x80\x83", std::nullopt},                   // but not their spaces
        {"x:a why=bad\xff", std::nullopt},
        {"x:a why=", std::nullopt},
        {"x:a why=one two", std::nullopt},
        {"x:a why=a-b", std::nullopt},
        {"x:a why=ok\r", std::nullopt},
        {"x:a why=ok ", std::nullopt},
        {"x:a why=ok\n why=", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raise_summary({event("tier", "r", c.detail)}), c.line) << ::testing::PrintToString(c.detail);
    }
}

}  // namespace
}  // namespace zembrel::status
