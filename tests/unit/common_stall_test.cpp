#include "zembrel/backends/common/stall.hpp"

#include <gtest/gtest.h>

#include "support/screen_fixtures.hpp"
#include "zembrel/agents/claude.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zembrel::backends::common {
namespace {

// Claude Code 2.1 during a tool call: its input line stays on screen, the tool's bullet blinks,
// the spinner turns and the seconds count (taken from the real program's screen).
std::string tool_call(const char* bullet, const char* spinner, int seconds) {
    const std::string s = std::to_string(seconds);
    return "\xe2\x9d\xaf please work\n" + std::string(bullet) + " Waiting long \xc2\xb7 " + s +
           "s\n  \xe2\x8e\xbf  $ perl -e 'sleep' (" + s + "s)\n" + spinner + " Harmonizing\xe2\x80\xa6 (" + s +
           "s \xc2\xb7 \xe2\x86\x93 5 tokens)\n\xe2\x94\x80\n\xe2\x9d\xaf \n\xe2\x94\x80\n"
           "  \xe2\x8f\xb5\xe2\x8f\xb5 accept edits on (shift+tab to cycle) \xc2\xb7 esc to interrupt\n";
}

TEST(CommonStall, AnAgentsRunningTurnIsNeverReadyAndOnlyItsOwnOutputChangesItsSignature) {
    const agents::ClaudeAgent claude;
    const ScreenSignature idle = agent_screen_signature("Done.\n\xe2\x9d\xaf \n  ? for shortcuts\n", claude);
    EXPECT_TRUE(idle.ready);
    EXPECT_EQ(idle.text, "Done.\n\xe2\x9d\xaf \n  ? for shortcuts\n");

    const ScreenSignature early = agent_screen_signature(tool_call("\xe2\x97\x8f", "\xe2\x9c\xbb", 7), claude);
    const ScreenSignature later = agent_screen_signature(tool_call(" ", "\xc2\xb7", 12), claude);
    const ScreenSignature much_later = agent_screen_signature(tool_call("\xe2\x97\x8f", "\xe2\x9c\xbd", 3605), claude);
    EXPECT_FALSE(early.ready);
    EXPECT_EQ(early, later);
    EXPECT_EQ(early, much_later);
    const ScreenSignature output = agent_screen_signature("3 passed\n" + tool_call(" ", "\xc2\xb7", 12), claude);
    EXPECT_NE(output.text, early.text);
}

// The stall probe on the real program in a workspace's pane at each width a workspace gives it:
// idle, with a long prefill standing in its box or not, the pane is ready (an unchanged screen
// there is a pane waiting for its user, not a stall); while a turn runs it is not.
TEST(CommonStall, ANarrowPaneIsReadyWhenIdleAndNotWhileATurnRuns) {
    const agents::ClaudeAgent claude;
    for (int cols = 20; cols <= 60; ++cols) {
        const std::string size = std::to_string(cols) + "x24";
        SCOPED_TRACE(size);
        for (const char* idle : {"-idle.txt", "-scrolled.txt"}) {
            EXPECT_TRUE(agent_screen_signature(testing::fixture_screen(testing::CLAUDE_2_1_348, size + idle), claude).ready)
                << idle;
        }
        EXPECT_FALSE(agent_screen_signature(testing::fixture_screen(testing::CLAUDE_2_1_348, size + "-busy.txt"), claude).ready);
    }
}

TEST(CommonStall, UnchangedScreenWithoutPromptStallsOnceTheThresholdIsReached) {
    // A pass every 300 s with a threshold of 600 s.
    struct Pass {
        double now;
        const char* text;
        bool stalled;
        double seen_at;
    };
    const std::vector<Pass> passes{
        {0, "working", false, 0},      {300, "working", false, 0},  {600, "working", true, 0},
        {900, "working", true, 0},     {1200, "other", false, 1200}, {1500, "other", false, 1200},
        {1800, "other", true, 1200},
    };
    std::optional<StallRecord> previous;
    for (const Pass& pass : passes) {
        const StallCheck check = stall_decision(previous, {.text = pass.text, .ready = false, .now = pass.now}, 600);
        EXPECT_EQ(check, (StallCheck{StallRecord{pass.text, false, pass.seen_at}, pass.stalled})) << pass.now;
        previous = check.state;
    }
}

TEST(CommonStall, StallClockEdges) {
    const StallRecord seen_at_100{"same", false, 100};
    // First pass: never a stall, whatever the threshold.
    EXPECT_FALSE(stall_decision(std::nullopt, {.text = "same", .ready = false, .now = 1e9}, 0).stalled);
    // Exactly at the threshold is a stall; a moment earlier is not.
    EXPECT_TRUE(stall_decision(seen_at_100, {.text = "same", .ready = false, .now = 700}, 600).stalled);
    EXPECT_FALSE(stall_decision(seen_at_100, {.text = "same", .ready = false, .now = 699.999}, 600).stalled);
    // Threshold 0: the second unchanged pass stalls.
    EXPECT_TRUE(stall_decision(seen_at_100, {.text = "same", .ready = false, .now = 100}, 0).stalled);
    // A pane at its prompt never stalls and restarts the clock.
    EXPECT_EQ(stall_decision(StallRecord{"same", true, 0}, {.text = "same", .ready = true, .now = 5000}, 600),
              (StallCheck{StallRecord{"same", true, 5000}, false}));
    // The previous record's ready flag is not consulted.
    EXPECT_TRUE(stall_decision(StallRecord{"same", true, 0}, {.text = "same", .ready = false, .now = 600}, 600).stalled);
    // A headless worker's log size that cannot be read stays "-1": unchanged, so it can stall.
    EXPECT_TRUE(stall_decision(StallRecord{"-1", false, 0}, {.text = "-1", .ready = false, .now = 600}, 600).stalled);
}

TEST(CommonStall, IdleClockRunsOverReadyPassesWithTheSameText) {
    struct Pass {
        double now;
        const char* text;
        bool ready;
        bool idle;
        double since;
    };
    const std::vector<Pass> passes{
        {0, "busy", false, false, 0},    {300, "done", true, false, 300}, {600, "done", true, false, 300},
        {900, "done", true, true, 300},  {1200, "done2", true, false, 1200}, {1500, "done2", false, false, 1500},
        {1800, "done2", true, false, 1800},
    };
    std::optional<IdleRecord> previous;
    for (const Pass& pass : passes) {
        const IdleCheck check =
            idle_completion_decision(previous, {.text = pass.text, .ready = pass.ready, .now = pass.now}, 600);
        EXPECT_EQ(check, (IdleCheck{IdleRecord{pass.text, pass.ready, pass.since}, pass.idle})) << pass.now;
        previous = check.state;
    }
    // With no wait the first ready pass is already idle; a pass without the prompt never is.
    EXPECT_TRUE(idle_completion_decision(std::nullopt, {.text = "x", .ready = true, .now = 7}, 0).idle);
    EXPECT_FALSE(idle_completion_decision(std::nullopt, {.text = "x", .ready = false, .now = 7}, 0).idle);
}

}  // namespace
}  // namespace zembrel::backends::common
