/*
 * Checks how a list of journal entries, oldest first, is folded into the present state of one run,
 * and how the parts of an entry's detail text are read. run_state() looks at the entries of one
 * run id and works out item, holder, dispatcher, start, expected time and number of bounces;
 * in_flight_items() goes over the whole list. The two readers of the detail text are tested on
 * their own, as most of the edge cases lie in the text. The tests share no state but a constant
 * example list.
 */
#include "zembrel/state/journal_fold.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace zembrel::state::journal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a handoff entry: role is the one receiving the work, by the one giving it away.
Entry handoff(double ts, std::string role, std::optional<std::string> item, std::string by, std::string detail,
              std::optional<std::string> run_id) {
    return Entry{.ts = ts,
                 .role = std::move(role),
                 .event = "handoff",
                 .item = std::move(item),
                 .dispatched_by = std::move(by),
                 .detail = std::move(detail),
                 .run_id = std::move(run_id)};
}

// Two runs of one session: r1 bounces once and moves on after its dispatch; r2 is dispatched
// by the chief without an expected time.
const std::vector<Entry>& worked_example() {
    // Built once and returned by reference. The stalled entry has no run id and must not disturb
    // the fold of r1.
    static const std::vector<Entry> entries = {
        handoff(100.0, "planner", "docs/research/topic.md", "conductor", "done:docs/research/topic.md expect=2h", "r1"),
        Entry{.ts = 160.0, .role = "planner", .event = "stalled"},
        handoff(400.0, "principal", "docs/research/topic.md", "planner",
                "done:docs/planning/plan.md expect=30m tier=applied:deep", "r1"),
        handoff(700.0, "planner", "docs/research/topic.md", "principal", "blocked:docs/planning/plan.md", "r1"),
        handoff(900.0, "principal", std::nullopt, "planner", "done:docs/planning/plan-b.md", "r1"),
        handoff(950.0, "implementer", "docs/design/fix.md", "chief", "done:docs/design/fix.md", "r2"),
        handoff(990.0, "reviewer", "docs/design/fix.md", "implementer", "done:docs/design/fix.md expect=1h", "r2"),
    };
    return entries;
}

TEST(RunState, FoldsTheWorkedExample) {
    // In r1 the conductor's handoff at 100.0 sets dispatcher, start and 2h; the planner's later
    // expect=30m does not replace them. The blocked handoff at 700.0 is the one bounce. The last
    // handoff names no item, so the earlier one stays while the holder becomes principal.
    EXPECT_EQ(run_state(worked_example(), "r1"),
              (ItemState{"docs/research/topic.md", "principal", "conductor", 100.0, "2h", 1}));
    // The chief gave no expected time, and the expect=1h of the implementer's handoff does not
    // fill the gap: only a dispatch sets it.
    EXPECT_EQ(run_state(worked_example(), "r2"), (ItemState{"docs/design/fix.md", "reviewer", "chief", 950.0, std::nullopt, 0}));
    // An unknown run and an empty journal both give the default state, not an error.
    EXPECT_EQ(run_state(worked_example(), "r3"), ItemState{});
    EXPECT_EQ(run_state({}, "r1"), ItemState{});
    // Seven entries but two items: each is listed once, in the order in which it first appears.
    EXPECT_THAT(in_flight_items(worked_example()), ElementsAre("docs/research/topic.md", "docs/design/fix.md"));
    EXPECT_THAT(in_flight_items({}), IsEmpty());
}

TEST(RunState, TakesTheDispatcherOnlyFromDispatcherRoles) {
    const std::vector<Entry> entries = {
        handoff(1.0, "planner", std::nullopt, "researcher", "done:a expect=1h", "r"),
        handoff(2.0, "principal", std::nullopt, "planner", "blocked:a", "r"),
        handoff(3.0, "planner", std::nullopt, "principal", "blocked:b", "r"),
        handoff(4.0, "planner", std::nullopt, "principal", "blocked:b", "other"),
        handoff(5.0, "reviewer", "orphan-item", "implementer", "done:c", std::nullopt),
    };
    // No conductor or chief hands over here, so dispatcher, start and expected time stay empty
    // although the first entry says expect=1h. The bounces are those at 2.0 and 3.0; the one at
    // 4.0 belongs to another run.
    EXPECT_EQ(run_state(entries, "r"), (ItemState{std::nullopt, "planner", std::nullopt, std::nullopt, std::nullopt, 2}));
    // Only the last entry names an item, and it is listed even though it has no run id.
    EXPECT_THAT(in_flight_items(entries), ElementsAre("orphan-item"));
}

TEST(RunState, RestartsTheClockAtEachDispatch) {
    const std::vector<Entry> entries = {
        handoff(1.0, "planner", "i", "conductor", "done:a expect=1h", "r"),
        handoff(5.0, "implementer", "i", "chief", "done:b", "r"),
    };
    // The chief's dispatch at 5.0 replaces the conductor's as a whole: the start moves from 1.0 to
    // 5.0, and the old 1h is cleared, not carried over.
    EXPECT_EQ(run_state(entries, "r"), (ItemState{"i", "implementer", "chief", 5.0, std::nullopt, 0}));
}

TEST(RunState, ReadsTheExpectedTimeFromTheLastExpectWord) {
    EXPECT_EQ(_expect_from_detail("done:a expect=1h tier=x expect=3h"), "3h");
    // The last expect word wins even when it is empty, so the earlier 1h is not used.
    EXPECT_EQ(_expect_from_detail("done:a expect=1h expect="), std::nullopt);
    EXPECT_EQ(_expect_from_detail("done:a\texpect=2m\n"), "2m");
    // White space as str.split knows it beyond ASCII, and bytes that are neither.
    EXPECT_EQ(_expect_from_detail("done:a\u00a0expect=4h\u3000x"), "4h");
    // An accented letter is no white space, so the text is one single word that does not begin
    // with expect=.
    EXPECT_EQ(_expect_from_detail("done:a\u00e9expect=4h"), std::nullopt);
    // The control character 1f separates words while 7f does not and stays in the value. The
    // literal is split because the e of expect would otherwise be read as part of the hex escape.
    EXPECT_EQ(_expect_from_detail("done:a\x1f" "expect=5h\x7f"), "5h\x7f");
    // A stray byte that is not valid UTF-8 is part of the word it touches, so this word does not
    // begin with expect= either.
    EXPECT_EQ(_expect_from_detail("done:a \xff" "expect=6h"), std::nullopt);
    EXPECT_EQ(_expect_from_detail("done:a"), std::nullopt);
    EXPECT_EQ(_expect_from_detail(""), std::nullopt);
    EXPECT_EQ(_expect_from_detail(std::nullopt), std::nullopt);
}

TEST(RunState, ReadsTheArtifactOfADetailUpToItsFirstOptionalPart) {
    struct Case {
        std::optional<std::string> detail;
        std::optional<std::string> artifact;
    };
    // The artifact runs from the first colon to the first optional part and is trimmed, so blanks
    // inside it are kept. With "budget=over size=small" the cut is at budget=. Nothing left after
    // the trim gives no value, not an empty string, and the word before the colon is not checked,
    // as "stalled" shows.
    const std::vector<Case> cases = {
        {"done:docs/planning/plan.md expect=30m tier=applied:deep", "docs/planning/plan.md"},
        {"blocked:docs/planning/plan.md", "docs/planning/plan.md"},
        {"done:docs/planning/plan-b.md", "docs/planning/plan-b.md"},
        {"done: a sentence with blanks  expect=1h", "a sentence with blanks"},
        {"done:docs/x.md tier=applied:deep", "docs/x.md"},
        {"done:docs/x.md budget=over size=small", "docs/x.md"},
        {"done:docs/x.md size=small", "docs/x.md"},
        {"done:docs/x.md budget-reroute=planner", "docs/x.md"},
        {"done:", std::nullopt},
        {"done: expect=1h", std::nullopt},
        {"no colon here", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"stalled:pane 3", "pane 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(artifact_from_detail(c.detail), c.artifact) << c.detail.value_or("<none>");
}

}  // namespace
}  // namespace zembrel::state::journal
