/*
 * Checks what is read off the text of a Claude pane: whether a turn is running, whether the user
 * interrupted it, and whether a usage limit was hit and when it resets. The functions take the
 * screen as plain text, some of it from recorded fixtures and some built here piece by piece. The
 * limit reader also takes the current time as an argument, so resets can be compared to exact
 * seconds. The last test goes through `ClaudeAgent`, whose methods have to give the same readings.
 * Near misses take up much of the tables, because a loose match would misreport the state of a
 * pane.
 */
#include "zembrel/agents/claude_screen.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "support/screen_fixtures.hpp"
#include "zembrel/agents/claude.hpp"

namespace zembrel::agents::claude_screen {
namespace {

// 14:00, 15:00 and 16:00 on 10 June 2024 in Berlin (summer time, UTC+2).
constexpr double BERLIN_1400 = 1718020800;
constexpr double BERLIN_1500 = 1718024400;
constexpr double BERLIN_1600 = 1718028000;
// Exactly 86400 seconds after `BERLIN_1500`, as no clock change falls between the two days.
constexpr double BERLIN_NEXT_DAY_1500 = 1718110800;

TEST(ClaudeScreen, ReadsABusyTurnFromItsInterruptHint) {
    // Both "esc" and "escape" count, in upper or lower case, with whitespace of any kind between
    // the words; the line break matters because a hint can wrap in a pane. Some whitespace is
    // required, so "escto" doesn't match.
    EXPECT_TRUE(is_busy("  * Thinking... (12s · Esc to interrupt)"));
    EXPECT_TRUE(is_busy("escape   to\ninterrupt"));
    EXPECT_TRUE(is_busy("ESC\tTO INTERRUPT"));
    EXPECT_FALSE(is_busy("esc to cancel"));
    EXPECT_FALSE(is_busy("escto interrupt"));
}

// The real program in a workspace's pane at each width a workspace gives it: below 38 columns
// the status line cuts the interrupt hint ("esc to…", "es…"), below 24 it leaves it out, and the
// spinner line above the box shows the turn. The same pane idle after the turn, and with a long
// text waiting in its box, reads idle.
TEST(ClaudeScreen, ReadsARunningTurnAtEveryWidthOfAWorkspacePane) {
    for (int cols = 20; cols <= 60; ++cols) {
        const std::string size = std::to_string(cols) + "x24";
        SCOPED_TRACE(size);
        EXPECT_TRUE(is_busy(testing::fixture_screen(testing::CLAUDE_2_1_348, size + "-busy.txt")));
        EXPECT_FALSE(is_busy(testing::fixture_screen(testing::CLAUDE_2_1_348, size + "-idle.txt")));
        EXPECT_FALSE(is_busy(testing::fixture_screen(testing::CLAUDE_2_1_348, size + "-scrolled.txt")));
    }
    EXPECT_TRUE(is_busy(testing::fixture_screen(testing::CLAUDE_2_1_353, "30x24-busy.txt")));
    for (const char* idle : {"30x24-idle.txt", "30x24-empty.txt", "30x24-escalation.txt", "30x24-slash-menu.txt"}) {
        EXPECT_FALSE(is_busy(testing::fixture_screen(testing::CLAUDE_2_1_353, idle))) << idle;
    }
    // At 19 columns, just under the range of the loop, only the idle pane is checked.
    EXPECT_FALSE(is_busy(testing::fixture_screen(testing::CLAUDE_2_1_348, "19x24-idle.txt")));
}

// What a narrow pane leaves of a running turn counts only where the program draws it: the cut
// hint at the end of the status line under the box, the spinner line as the nearest line above
// the box that is not indented.
TEST(ClaudeScreen, ReadsACutHintOnlyUnderTheBoxAndTheSpinnerOnlyAboveIt) {
    // The input box: a rule carrying the session name, the prompt line and a closing rule. Text
    // joined before it is above the box and text joined after it is the status line, so the order
    // of joining in the table decides which reading applies.
    const std::string top = "\u2500\u2500 3a475944-reviewer \u2500\n\u276f \n\u2500\u2500\u2500\u2500\u2500\u2500\n";
    const std::string done = "\u25cf Done.\n\n\u273b Baked for 0s \u00b7 done\n  7:04 AM\n\n";
    // A cut hint counts when what is left, up to the ellipsis, is a beginning of "esc to
    // interrupt": one letter `e` is enough, nothing at all is not, and `escape` isn't such a
    // beginning. For the spinner, the indented tip and notice lines are skipped, whereas the
    // unindented reply `Done.` is the nearest line and hides the older spinner above it.
    const struct {
        const char* what;
        std::string screen;
        bool busy;
    } cases[] = {
        {"hint cut, 2.1.353", done + top + "  \u23f8 manual mode on \u00b7 esc to\u2026", true},
        {"hint cut before a blank", done + top + "  \u23f5\u23f5 auto mode on \u00b7 esc to \u2026", true},
        {"hint cut to one letter", done + top + "  \u23f5\u23f5 auto mode on \u00b7 e\u2026", true},
        {"a segment cut to nothing", done + top + "  \u23f5\u23f5 auto mode on \u00b7 \u2026", false},
        {"another hint cut", done + top + "  \u23f8 manual mode on \u00b7 ? for \u2026", false},
        {"another word cut", done + top + "  \u23f5\u23f5 auto mode on \u00b7 escape\u2026", false},
        {"a dialog's hint cut, above the box", done + "  tab to amend \u00b7 esc to\u2026\n" + top, false},
        {"the spinner, a tip and a notice between",
         "\u276f AUDIT-SLOW please\n\n\u273d Proofing\u2026\n  \u23bf  Tip: Start small\n\n  \u25d0 medium\n" + top, true},
        {"the spinner with its seconds", "\u2722 Ruminating\u2026 (18s)\n\n" + top, true},
        {"a finished turn's line", done + top, false},
        {"an old spinner line above a reply", "\u273b Proofing\u2026\n\u25cf Done.\n\n" + top, false},
        {"the spinner, no box drawn", "\u273b Proofing\u2026\n  Loading\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_busy(c.screen), c.busy) << c.what;
}

TEST(ClaudeScreen, ReadsAnInterruptionOnlyWithBothPhrasesCloseAndInOrder) {
    // At most forty characters may stand between the two phrases: forty dots pass and forty-one
    // don't. "Interruptedly" fails because the first phrase has to end as a whole word. The last
    // case has twenty spaces and twenty two-byte dots between them, sixty bytes but forty
    // characters, so counting bytes would reject it.
    EXPECT_TRUE(user_interrupted("  Interrupted by user\n  What should Claude do instead?"));
    EXPECT_TRUE(user_interrupted("INTERRUPTED" + std::string(40, '.') + "what should claude do instead"));
    EXPECT_FALSE(user_interrupted("Interrupted" + std::string(41, '.') + "What should Claude do instead"));
    EXPECT_FALSE(user_interrupted("What should Claude do instead?\nInterrupted by user"));
    EXPECT_FALSE(user_interrupted("Interruptedly What should Claude do instead"));
    // Forty characters, not forty bytes.
    EXPECT_TRUE(user_interrupted("Interrupted" + std::string(20, ' ') + "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7"
                                 "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7"
                                 "What should Claude do instead"));
}

TEST(ClaudeScreen, ReadsTheUsageLimitNoticeAndTheNextResetInItsZone) {
    const std::string screen = "> fix it\n  You've hit your limit \u00b7 resets 3pm (Europe/Berlin)\n  /upgrade";
    const auto before = usage_limit(screen, BERLIN_1400);
    ASSERT_TRUE(before);
    // The raw notice starts at "hit" and runs to the end of that line, leaving out "You've" before
    // it and the `/upgrade` line after it.
    EXPECT_EQ(before->raw, "hit your limit \u00b7 resets 3pm (Europe/Berlin)");
    EXPECT_EQ(before->reset_at, BERLIN_1500);
    EXPECT_EQ(usage_limit(screen, BERLIN_1500)->reset_at, BERLIN_1500) << "a reset equal to now stays";
    // Half a second past three, today's reset is over and the next one is a day later.
    EXPECT_EQ(usage_limit(screen, BERLIN_1500 + 0.5)->reset_at, BERLIN_NEXT_DAY_1500);
    EXPECT_EQ(usage_limit(screen, BERLIN_1600)->reset_at, BERLIN_NEXT_DAY_1500);

    // The machine's own zone plays no part.
    ::setenv("TZ", "America/Los_Angeles", 1);
    EXPECT_EQ(usage_limit(screen, BERLIN_1400)->reset_at, BERLIN_1500);
}

TEST(ClaudeScreen, ResolvesResetTimesOnlyWhenEveryPartExists) {
    constexpr double JAN_4_2024 = 1704369600;  // noon UTC
    constexpr double JAN_6_2024 = 1704542400;
    // Midnight UTC, unlike the two noon values above.
    constexpr double MAR_1_2024 = 1709251200;
    struct Case {
        std::string screen;
        double now;
        std::optional<double> reset_at;
    };
    // A date without a year means its next occurrence: on 6 January 2024 "Jan 5" gives 5 January
    // 2025, on 4 January it gives the next day. Feb 29 asked for on 1 March 2024 falls in 2025,
    // which has no such day, so there is no time. A reset without a zone, or with one that isn't a
    // known name in the exact spelling, gives none either. The reset may also stand on another
    // line than the notice, even before it.
    const Case cases[] = {
        {"Usage limit reached. Resets 3 p.m.", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets Jan 5 at 3:30pm (UTC)", JAN_6_2024, 1736091000},
        {"usage limit reached - resets Jan 5 at 3:30pm (UTC)", JAN_4_2024, 1704468600},
        {"usage limit reached - resets January 5 at approximately 3:30 P.M. (UTC)", JAN_4_2024, 1704468600},
        {"usage limit reached - resets JAN  5 3:30pm (UTC)", JAN_4_2024, 1704468600},
        {"usage limit reached - resets Jan\t5 3:30pm (UTC)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 13pm (UTC)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 3:75pm (UTC)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 3pm (Mars/Olympus_Mons)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 3pm (utc)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 3pm ( UTC)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets Feb 30 3pm (UTC)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets Feb 29 3pm (UTC)", MAR_1_2024, std::nullopt},
        {"resets 3pm (UTC)\nYou've hit your session limit", JAN_4_2024, JAN_4_2024 + 3 * 3600},
        {"usage limit reached - resets 3pm (../../etc/passwd)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 3pm (/usr/share/zoneinfo/UTC)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 3pm (../../../usr/share/zoneinfo/UTC)", JAN_4_2024, std::nullopt},
        {"usage limit reached - resets 3pm (" + std::string(30, 'A') + "/" + std::string(34, 'B') + ")", JAN_4_2024,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto limit = usage_limit(c.screen, c.now);
        // The notice has to be found even when its time can't be resolved: an unknown reset is a
        // limit without `reset_at`, not the absence of a limit. The assertion also guards the
        // dereference below.
        ASSERT_TRUE(limit) << c.screen;
        EXPECT_EQ(limit->reset_at, c.reset_at) << c.screen;
    }
    EXPECT_EQ(usage_limit("You hit a snag. esc to interrupt", JAN_4_2024), std::nullopt);
    // "weekly" and "session" are accepted between "your" and "limit", but "monthly spend" is not a
    // notice.
    EXPECT_EQ(usage_limit("You've hit your weekly limit.", JAN_4_2024)->raw, "hit your weekly limit.");
    EXPECT_EQ(usage_limit("hit your monthly spend limit", JAN_4_2024), std::nullopt);
}

TEST(ClaudeScreen, TakesTheNoticeToTheEndOfItsLineOnly) {
    // The Unicode line separator ends the line just as a line break does, and the blanks before it
    // are trimmed. In the next check the carriage return is left out too.
    EXPECT_EQ(usage_limit("x hit your limit  \u2028next", 0)->raw, "hit your limit");
    EXPECT_EQ(usage_limit("Usage limit reached\r\nmore", 0)->raw, "Usage limit reached");
}

TEST(ClaudeScreen, ReadsTwelveHourClockTimes) {
    struct Case {
        std::string time;
        // Hour and minute on the 24-hour clock, or nothing when the text isn't a valid time.
        std::optional<std::pair<int, int>> clock;
    };
    // Twelve is the special hour: 12:30 a.m. becomes 0:30 and 12pm stays 12:00, while other
    // afternoon hours gain twelve. Hours outside 1 to 12 and minutes above 59 are refused, and so
    // is a time without am or pm. A single minute digit is read as a number, so `3:5pm` is 15:05.
    const Case cases[] = {
        {"12:30 a.m.", std::pair{0, 30}}, {"12pm", std::pair{12, 0}}, {"3:05PM", std::pair{15, 5}},
        {"11 am", std::pair{11, 0}},      {"03pm", std::pair{15, 0}}, {"3:5pm", std::pair{15, 5}},
        {"0am", std::nullopt},            {"13pm", std::nullopt},     {"3:75pm", std::nullopt},
        {"3:05", std::nullopt},           {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_time_of_day(c.time), c.clock) << c.time;
}

TEST(ClaudeScreen, TheAdapterAnswersFromTheSameReading) {
    const ClaudeAgent claude;
    EXPECT_TRUE(claude.is_busy("esc to interrupt"));
    EXPECT_TRUE(claude.user_interrupted("Interrupted by user \u00b7 What should Claude do instead?"));
    // The adapter's method takes no time, so this checks only the notice text and leaves
    // `reset_at` out.
    EXPECT_EQ(claude.usage_limit("Usage limit reached")->raw, "Usage limit reached");
    EXPECT_EQ(claude.usage_limit("all good"), std::nullopt);
}

}  // namespace
}  // namespace zembrel::agents::claude_screen
