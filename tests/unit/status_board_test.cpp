/*
 * Pins the two ways a Status board is written out: to_json gives one line of JSON for programs,
 * and render gives blocks of text for a person. Boards are built as literals and compared with the
 * complete expected text, so a change in key order, spacing or wording fails here. Both writers
 * also get a board of 3000 runs, to show that long output loses, repeats and reorders nothing. The
 * age format is tested by itself, because the rendered blocks rely on it.
 */
#include "zembrel/status/board.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "zembrel/status/render.hpp"

namespace zembrel::status {
namespace {

// Inside a test body `Run` would name the fixture's own member function.
using BoardRun = Run;

TEST(StatusBoardTest, OnlyWaitingAndStalledItemsNeedAttention) {
    EXPECT_FALSE(Status{}.needs_attention());
    // Fills the fields other than the two lists and still expects false: running work, a finished
    // run, missing tiers or spend do not call for the user.
    EXPECT_FALSE((Status{.working = {BoardRun{.run_id = "r", .holder = "planner"}}, .run_complete = true,
                         .plan_line = "[plan] x", .untiered = 2, .raises = "Raises: x", .spend = "Spend $1.00"})
                     .needs_attention());
    EXPECT_TRUE(Status{.waiting_on_you = {Item{.role = "planner"}}}.needs_attention());
    EXPECT_TRUE(Status{.stalled = {Item{.role = "planner"}}}.needs_attention());
}

TEST(StatusBoardTest, WritesTheJsonDocumentOnOneLine) {
    // An empty board still writes its lists as [] and the missing plan line as null, so a reader
    // can count on the keys being there.
    EXPECT_EQ(to_json(Status{}),
              "{\"needsAttention\": false, \"runComplete\": false, \"waitingOnYou\": [], \"stalled\": [], "
              "\"working\": [], \"planLine\": null}\n");

    const Status board{
        .waiting_on_you = {Item{.role = "planner", .detail = "paused", .evidence = "/s/planner.paused", .age_seconds = 5}},
        .stalled = {Item{.role = "r\xc3\xa9viewer", .detail = "d\xf0\x9f\x98\x80", .evidence = "journal"}},
        .working = {BoardRun{.run_id = "r1", .holder = "implementer", .hops = 2, .artifacts = {}, .bounces = 0},
                    BoardRun{.run_id = "r2", .item = "x", .holder = "reviewer", .dispatched_by = "chief", .expect = "2h",
                        .hops = 3, .artifacts = {"docs/a.md", "docs/b.md"}, .bounces = 1}},
        .run_complete = true,
        .plan_line = "[plan] x -> reviewer\n  reviewer  deep",
        .untiered = 4,
        .raises = "Raises: r",
        .spend = "Spend $1.00",
    };
    // Several filled fields have no place in the document: the item's age, a run's expect, and the
    // board's untiered, raises and spend. The unset item and dispatcher of r1 are written as null,
    // not left out.
    EXPECT_EQ(to_json(board),
              "{\"needsAttention\": true, \"runComplete\": true, "
              "\"waitingOnYou\": [{\"role\": \"planner\", \"detail\": \"paused\", \"evidence\": \"/s/planner.paused\"}], "
              "\"stalled\": [{\"role\": \"r\\u00e9viewer\", \"detail\": \"d\\ud83d\\ude00\", \"evidence\": \"journal\"}], "
              "\"working\": [{\"runId\": \"r1\", \"item\": null, \"holder\": \"implementer\", \"dispatchedBy\": null, "
              "\"hops\": 2, \"artifacts\": [], \"bounces\": 0}, "
              "{\"runId\": \"r2\", \"item\": \"x\", \"holder\": \"reviewer\", \"dispatchedBy\": \"chief\", "
              "\"hops\": 3, \"artifacts\": [\"docs/a.md\", \"docs/b.md\"], \"bounces\": 1}], "
              "\"planLine\": \"[plan] x -> reviewer\\n  reviewer  deep\"}\n");
}

TEST(StatusBoardTest, EscapesTheTextsOfRunsAsEveryOtherText) {
    // Each text of a run needs a different escape, or is ill-formed UTF-8.
    const Status board{.working = {BoardRun{.run_id = "r\"1\\",
                                            .item = "tab\there\x7f",
                                            .holder = "r\xc3\xa9viewer",
                                            .dispatched_by = "bad\xff",
                                            .artifacts = {"a\nb.md", "\xf0\x9f\x98\x80"}}}};
    EXPECT_EQ(to_json(board),
              "{\"needsAttention\": false, \"runComplete\": false, \"waitingOnYou\": [], \"stalled\": [], "
              "\"working\": [{\"runId\": \"r\\\"1\\\\\", \"item\": \"tab\\there\\u007f\", \"holder\": \"r\\u00e9viewer\", "
              "\"dispatchedBy\": \"bad\\ufffd\", \"hops\": 0, \"artifacts\": [\"a\\nb.md\", \"\\ud83d\\ude00\"], "
              "\"bounces\": 0}], \"planLine\": null}\n");
}

TEST(StatusBoardTest, ListsEveryRunOfALongBoardOnceInOrder) {
    Status board;
    for (int i = 0; i < 3000; ++i) {
        board.working.push_back({.run_id = "run" + std::to_string(i), .holder = "planner", .hops = i, .artifacts = {"docs/x.md"}});
    }
    const std::string text = to_json(board);
    // The first newline must be the last character, which proves both the single line and the
    // closing line end.
    ASSERT_EQ(text.find('\n'), text.size() - 1);
    const nlohmann::json document = nlohmann::json::parse(text);
    // Stops the test on a wrong count, since the loop below indexes 3000 entries of a const
    // document, where an index past the end is not checked by the library.
    ASSERT_EQ(document["working"].size(), 3000U);
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(document["working"][i]["runId"], "run" + std::to_string(i));
        EXPECT_EQ(document["working"][i]["hops"], i);
    }
}

TEST(StatusRenderTest, WritesAgesShort) {
    // Values are cut toward zero, not rounded: 42.9 gives 42s and -5.7 gives -5s. Seconds are used
    // below 90 and whole minutes below 5400, so 3725 / 60 = 62.08 gives 62m. From 5400 on, hours
    // have one decimal, so 5400 / 3600 gives 1.5h. A missing age gives an empty text.
    const std::vector<std::pair<std::optional<double>, std::string>> cases{
        {std::nullopt, ""}, {0.0, "0s"},    {42.9, "42s"},  {89.9, "89s"},   {90.0, "1m"}, {5399.0, "89m"},
        {5400.0, "1.5h"},   {7200.0, "2.0h"}, {-5.7, "-5s"}, {3725.0, "62m"}, {90000.0, "25.0h"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(_ago(seconds), text) << seconds.value_or(-1);
}

TEST(StatusRenderTest, SaysAllClearWhenNothingIsListed) {
    EXPECT_EQ(render(Status{}), "Nothing in flight, and nothing waiting on you.\n");
    EXPECT_EQ(render(Status{.run_complete = true}), "Run complete. Nothing in flight.\n");
    // The spend line follows the all-clear sentence after an empty line; it does not count as
    // something in flight.
    EXPECT_EQ(render(Status{.spend = "Spend $1.00"}), "Nothing in flight, and nothing waiting on you.\n\nSpend $1.00\n");
    // Empty texts count as absent.
    EXPECT_EQ(render(Status{.plan_line = "", .raises = "", .spend = ""}), "Nothing in flight, and nothing waiting on you.\n");
}

TEST(StatusRenderTest, WritesTheBlocksInOrderWithOneEmptyLineBetween) {
    EXPECT_EQ(render(Status{.waiting_on_you = {Item{.role = "planner", .detail = "paused", .age_seconds = 3725}}}),
              "Waiting on you\n  planner: paused  (62m)\n");

    // Pairs a present value with a missing one throughout. Age 0 prints (0s) while a missing age
    // prints no brackets. The run without an item holds "a request" and has no dispatch clause.
    // Its zero bounces are left out, but its zero artifacts are not.
    const Status board{
        .waiting_on_you = {Item{.role = "planner", .detail = "paused", .age_seconds = 0},
                           Item{.role = "implementer", .detail = "3 write(s) denied"}},
        .stalled = {Item{.role = "reviewer", .detail = "wedged", .age_seconds = 400}},
        .working = {BoardRun{.run_id = "r1", .holder = "implementer", .hops = 1},
                    BoardRun{.run_id = "r2", .item = "docs/x.md", .holder = "reviewer", .dispatched_by = "conductor",
                        .age_seconds = 120, .expect = "2h", .hops = 2, .artifacts = {"a", "b", "c"}, .bounces = 1}},
        .run_complete = true,
        .plan_line = "[plan] docs/x.md -> reviewer\n         reviewer  deep",
        .untiered = 2,
        .raises = "Raises: chief 1 (none 1)",
        .spend = "Spend $1.73",
    };
    // With blocks to show, run_complete adds no sentence of its own. The ages are cut as
    // elsewhere: 400 / 60 = 6.67 gives 6m.
    EXPECT_EQ(render(board),
              "Waiting on you\n"
              "  planner: paused  (0s)\n"
              "  implementer: 3 write(s) denied\n"
              "\n"
              "Stalled\n"
              "  reviewer: wedged  (6m)\n"
              "\n"
              "Working\n"
              "  implementer holds a request\n"
              "    1 hop(s), 0 artifact(s)\n"
              "  reviewer holds docs/x.md, dispatched by conductor 2m ago (expected 2h)\n"
              "    2 hop(s), 3 artifact(s), 1 bounce(s)\n"
              "\n"
              "[plan] docs/x.md -> reviewer\n"
              "         reviewer  deep\n"
              "\n"
              "2 hop(s) dispatched with no `tier:` - see `zembrel journal` (event `tier`, detail `<role>:absent`)\n"
              "\n"
              "Raises: chief 1 (none 1)\n"
              "\n"
              "Spend $1.73\n");
}

TEST(StatusRenderTest, WritesALongBoardWholeAndStripsOnlyItsEnd) {
    // Long enough to be written in several pieces; the last run's line ends in white space that
    // only the end of the board may lose.
    Status board;
    for (int i = 0; i < 3000; ++i) {
        board.working.push_back({.run_id = "r", .item = "item " + std::to_string(i), .holder = "planner", .hops = i});
    }
    board.working.back().item = "last  ";
    const std::string text = render(board);
    std::string expected = "Working\n";
    for (int i = 0; i < 2999; ++i) {
        expected += "  planner holds item " + std::to_string(i) + "\n    " + std::to_string(i) + " hop(s), 0 artifact(s)\n";
    }
    // The item's two trailing spaces survive, because the hop line comes after them and they are
    // not at the end of the board.
    expected += "  planner holds last  \n    2999 hop(s), 0 artifact(s)\n";
    EXPECT_EQ(text, expected);

    board.working.back().hops = 0;
    board.working.back().item = "last";
    // Now the board itself ends in mixed white space, including a newline and a tab. All of it
    // goes, and a single newline closes the text.
    board.plan_line = "[plan] x   \n \t ";
    EXPECT_TRUE(render(board).ends_with("  planner holds last\n    0 hop(s), 0 artifact(s)\n\n[plan] x\n"));
}

}  // namespace
}  // namespace zembrel::status
