/*
 * Checks how panes are resized, measured, evened out and watched for stalls, using real panes in a
 * tmux server. Tests build windows with `session` and `split_window`, call a geometry function,
 * then read the result back through `pane_dims`, the recorded command words or the captured log.
 * Recording starts when a test calls `record_tmux`, so the place of that call decides which
 * commands are counted. The stall test supplies its own clock values and hands the state of one
 * check to the next.
 */
#include "zembrel/backends/tmux/geometry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "support/agent_pane.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::tmux {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using testing::LogCapture;
using testing::SandboxTest;

class TmuxGeometryTest : public SandboxTest {
protected:
    // Returns the id of the new session's pane, which the tests pass on to splits and
    // measurements. The long sleep keeps the pane open while the test runs.
    std::string session(const std::string& name, int width = 120, int height = 40,
                        const std::string& command = "sleep 100000") {
        return testing::start_session(name, command, {}, width, height);
    }
    // tmux commands issued after this call are logged but still reach the server, so later splits
    // and measurements work.
    void record_tmux() { sandbox.install_fake("tmux"); }
    std::vector<std::vector<std::string>> tmux_calls(const std::string& first_word = {}) const {
        return testing::recorded_tmux_words(sandbox, first_word);
    }
};

TEST_F(TmuxGeometryTest, ApplyLayoutSizesEachPaneToItsShareRoundedHalfToEven) {
    struct Case {
        int window_width;
        double width_share;
        double height_share;
        std::string width;
        std::string height;
    };
    record_tmux();
    int n = 0;
    // 100.5 and 101.5 go to the even neighbour; less than half a cell is still one cell.
    for (const Case& c : {Case{201, 0.5, 1.0, "100", "50"}, Case{203, 0.5, 0.5, "102", "25"},
                          Case{120, 0.001, 0.001, "1", "1"}}) {
        const std::string left = session("w" + std::to_string(++n), c.window_width, 50);
        const std::string right = tmux::cli::split_window(left, {.vertical = true});
        // The record grows across the three cases, so only the difference shows what this one call
        // did.
        const std::size_t before = tmux_calls("resize-pane").size();
        // The role without a rectangle keeps its size.
        apply_layout({{"planner", left}, {"implementer", right}},
                     {{"planner", {0.0, 0.0, c.width_share, c.height_share}}, {"reviewer", {0.5, 0.0, 0.5, 1.0}}});
        const auto resized = tmux_calls("resize-pane");
        // One more call, not two: `implementer` has a pane but no rectangle, and `reviewer` has a
        // rectangle but no pane.
        ASSERT_EQ(resized.size(), before + 1) << c.window_width;
        EXPECT_THAT(resized.back(), ElementsAre("resize-pane", "-t", left, "-x", c.width, "-y", c.height));
        // tmux gives the pane what was asked, within a cell.
        EXPECT_NEAR(tmux::cli::pane_dims(left).width, std::stoi(c.width), 1) << c.window_width;
    }
}

TEST_F(TmuxGeometryTest, ApplyLayoutRunsNothingWithoutPanesAndStopsQuietlyAtTheFirstFailure) {
    const std::string a = session("w");
    const std::string b = tmux::cli::split_window(a, {.vertical = true});
    record_tmux();
    apply_layout({}, {{"planner", {0, 0, 1, 1}}});
    EXPECT_TRUE(tmux_calls().empty());

    ::setenv("ZEMBREL_FAKE_TMUX_WHEN", "resize-pane", 1);
    ::setenv("ZEMBREL_FAKE_TMUX_EXIT", "1", 1);
    LogCapture logs;
    apply_layout({{"planner", a}, {"reviewer", b}}, {{"planner", {0, 0, 0.5, 1}}, {"reviewer", {0.5, 0, 0.5, 1}}});
    // Both roles have a pane and a rectangle, so a loop that went on after the failure would
    // record two calls.
    EXPECT_EQ(tmux_calls("resize-pane").size(), 1u);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_THAT(logs.lines.front(), ::testing::StartsWith("apply_layout failed (non-fatal)\nTmuxCommandError"));
}

TEST_F(TmuxGeometryTest, PlacementsMeasureTheWindowsPanesWithTheirRoles) {
    const std::string a = session("ws", 120, 40);
    const std::string b = tmux::cli::split_window(a, {.vertical = true});
    const std::string c = tmux::cli::split_window(b, {.vertical = false});
    tmux::cli::set_pane_option(b, "@zb_role", "planner");

    const auto placed = _placements("ws", b);
    ASSERT_EQ(placed.size(), 3u);
    const tmux::cli::Dims da = tmux::cli::pane_dims(a), db = tmux::cli::pane_dims(b), dc = tmux::cli::pane_dims(c);
    // A one-cell border separates neighbours: b starts at the width of a plus 1, and c, split
    // below b, at the height of b plus 1. Panes without the role option get an empty role.
    EXPECT_EQ(placed[0], (common::PanePlacement{a, "", da.width, da.height, 0, 0}));
    EXPECT_EQ(placed[1], (common::PanePlacement{b, "planner", db.width, db.height, da.width + 1, 0}));
    EXPECT_EQ(placed[2], (common::PanePlacement{c, "", dc.width, dc.height, da.width + 1, db.height + 1}));

    // Without a listing the source pane alone stands at the corner.
    EXPECT_THAT(_placements("no-such-session", b),
                ElementsAre(common::PanePlacement{b, "", db.width, db.height, 0, 0}));
    // The fallback still has to measure the source pane, so when that is gone too the error
    // reaches the caller.
    EXPECT_THROW(_placements("no-such-session", "%9999"), Error);
}

TEST_F(TmuxGeometryTest, EvenPanesSpreadsTheNeighboursAndNeverRaises) {
    const std::string a = session("ws", 121, 40);
    const std::string b = tmux::cli::split_window(a, {.vertical = true});
    const std::string c = tmux::cli::split_window(b, {.vertical = true});
    _even_panes(c);
    // From 60, 30 and 29 cells to thirds, tmux giving the remainder to the last.
    std::vector<int> widths{tmux::cli::pane_dims(a).width, tmux::cli::pane_dims(b).width, tmux::cli::pane_dims(c).width};
    // Two borders take 2 of the 121 cells; 119 over three panes gives 39, 39 and 41, hence a
    // spread of 2.
    EXPECT_LE(*std::max_element(widths.begin(), widths.end()) - *std::min_element(widths.begin(), widths.end()), 2);

    LogCapture logs;
    _even_panes("%9999");
    EXPECT_THAT(logs.lines, ElementsAre("_even_panes failed (non-fatal)\nTmuxCommandError: can't find pane: %9999"));
}

TEST_F(TmuxGeometryTest, AStillScreenWithoutThePromptStallsOnceTheTimeHasPassed) {
    const std::string working = session("busy", 80, 20, "sh -c 'echo working on it; exec sleep 100000'");
    const std::string waiting = session("ready", 80, 20, "sh -c 'printf \"\\342\\235\\257 \\n\"; exec sleep 100000'");
    // Both screens must be final before the first check, since text arriving later would count as
    // a change and restart the stall time.
    ASSERT_TRUE(eventually([&] { return tmux::cli::capture_pane(working) == "working on it"; }));
    ASSERT_TRUE(eventually([&] { return tmux::cli::capture_pane(waiting) == "\u276f"; }));

    struct Pane {
        std::string id;
        std::vector<bool> expected;
    };
    // A pane that is gone reads as an empty screen: it stalls like a frozen one.
    for (const Pane& p : {Pane{working, {false, false, true, true}}, Pane{waiting, {false, false, false, false}},
                          Pane{"%9999", {false, false, true, true}}}) {
        std::optional<StallRecord> previous;
        std::vector<bool> stalled;
        // For a screen first seen at 0, 300 is too early and 600 already stalls, so the limit is
        // inclusive.
        for (double now : {0.0, 300.0, 600.0, 900.0}) {
            const StallCheck check = check_pane_stall(
                p.id, {.role = "implementer", .previous = previous, .now = now, .stall_after_seconds = 600, .agent = "claude"});
            stalled.push_back(check.stalled);
            previous = check.state;
        }
        EXPECT_EQ(stalled, p.expected) << p.id;
        // An unchanged screen without the prompt keeps the time of its first sighting; the prompt
        // moves that time forward, so the last check leaves 900.
        EXPECT_EQ(previous->seen_at, p.id == waiting ? 900.0 : 0.0) << p.id;
    }
}

}  // namespace
}  // namespace zembrel::backends::tmux
