/*
 * Checks how role sections, the name of the live role and a clock value become one line of
 * progress text. The helpers build sections with chosen start and end times, and _format_progress
 * turns them into icons, stage, role, seconds, verb and latest event. Expected lines are written
 * out in full because spacing, icon order and the 160 code point limit all matter. Times are plain
 * numbers passed in, so no test waits or reads a clock.
 */
#include "zembrel/mcp/progress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zembrel::mcp {
namespace {

// Keeps the entries in the order given, and the icons on the line follow that order.
Sections sections_of(std::initializer_list<std::pair<std::string, RoleSection>> entries) {
    Sections sections;
    for (const auto& [role, section] : entries) sections.put_last(role, section);
    return sections;
}

// Builds a finished section; a RoleSection made from a start time alone has no end and counts as
// still open.
RoleSection ended_at(double started, double ended) {
    RoleSection section(started);
    section.ended = ended;
    return section;
}

// Builds an open section holding one event, whose kind selects the symbol before the text.
RoleSection with_event(double started, std::string kind, std::string text) {
    RoleSection section(started);
    section.add_event({.kind = std::move(kind), .text = std::move(text)});
    return section;
}

// A text of `count` code points, each two bytes long.
std::string accented(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\u00e9";
    return text;
}

// Covers a live role with and without an event, no live role, a role outside the main stages, and
// a return to an earlier stage.
TEST(ProgressLine, TheSixShapesOfTheLine) {
    EXPECT_EQ(_format_progress(sections_of({{"researcher", ended_at(-30, 0)}, {"planner", RoleSection(0)}}), "planner", 0),
              "\U0001F50E\u2713 \U0001F5FA\uFE0F\u25cf \u00b7 2/5 \u00b7 planner \u00b7 0s \u00b7 Actioning\u2026");
    EXPECT_EQ(code_point_count(_format_progress(
                  sections_of({{"researcher", ended_at(-30, 0)}, {"planner", RoleSection(0)}}), "planner", 0)),
              40u);

    const Sections reading = sections_of(
        {{"researcher", ended_at(-30, 0)}, {"planner", with_event(0, "tool", "Read: docs/research/auth-notes.md")}});
    const std::string line = _format_progress(reading, "planner", 12.3);
    EXPECT_EQ(line,
              "\U0001F50E\u2713 \U0001F5FA\uFE0F\u25cf \u00b7 2/5 \u00b7 planner \u00b7 12s \u00b7 Fibbergibbiting\u2026 "
              "\u00b7 \U0001F527 Read: docs/research/auth-notes.md");
    // The prefix takes 47 code points, the separator 3, the symbol and its space 2, and the event
    // text 33.
    EXPECT_EQ(code_point_count(line), 85u);

    EXPECT_EQ(_format_progress(sections_of({{"researcher", ended_at(0, 5)}, {"planner", ended_at(5, 9)}}), std::nullopt, 9),
              "\U0001F50E\u2713 \U0001F5FA\uFE0F\u2713 \u00b7 idle");

    EXPECT_EQ(_format_progress(sections_of({{"chief", with_event(0, "text", "still running")}}), "chief", 25),
              "\U0001F9ED\u25cf \u00b7 chief \u00b7 25s \u00b7 Delegating\u2026 \u00b7 \U0001F4AD still running");

    // The reviewer was entered before the implementer and keeps that place among the icons, while
    // 4/5 comes from the implementer's fixed stage. The 31.9 seconds since its start are rounded
    // to 32s.
    const Sections back = sections_of({{"researcher", ended_at(0, 1)},
                                       {"planner", ended_at(1, 2)},
                                       {"principal", ended_at(2, 3)},
                                       {"reviewer", ended_at(4, 5)},
                                       {"implementer", with_event(100, "result", "12 passed")}});
    EXPECT_EQ(_format_progress(back, "implementer", 131.9),
              "\U0001F50E\u2713 \U0001F5FA\uFE0F\u2713 \U0001F3DB\uFE0F\u2713 \U0001F9D0\u2713 \U0001F6E0\uFE0F\u25cf "
              "\u00b7 4/5 \u00b7 implementer \u00b7 32s \u00b7 Percolating\u2026 \u00b7 \U0001F4C4 12 passed");
}

TEST(ProgressLine, AnEventTextIsCutToTheBudgetWithAnEllipsis) {
    // The planner line's prefix is 47 code points, so an event may take 108.
    const auto line_with = [](std::size_t length) {
        return _format_progress(sections_of({{"researcher", ended_at(-30, 0)}, {"planner", with_event(0, "text", accented(length))}}),
                                "planner", 12.3);
    };
    // Of 160 code points, 47 + 3 + 2 are used before the text, which leaves 108. A text of 158
    // keeps 107 and the ellipsis takes the last place.
    const std::string cut = line_with(158);
    EXPECT_EQ(code_point_count(cut), 160u);
    EXPECT_TRUE(cut.ends_with(accented(107) + "\u2026")) << cut;
    // Exactly 108 fits uncut although it is 216 bytes long, so the limit must be counted in code
    // points.
    EXPECT_EQ(code_point_count(line_with(108)), 160u);
    EXPECT_TRUE(line_with(108).ends_with(" " + accented(108)));
    EXPECT_TRUE(line_with(109).ends_with(accented(107) + "\u2026"));
}

// The first idle case has a researcher section that never ended, yet it gets a check mark: the
// filled dot belongs to the live role, not to an open section.
TEST(ProgressLine, EdgesOfTheSections) {
    EXPECT_EQ(_format_progress({}, "planner", 3), "\u2026");
    // A live role without a section, or with an ended one: the idle line.
    EXPECT_EQ(_format_progress(sections_of({{"researcher", RoleSection(0)}}), "planner", 3), "\U0001F50E\u2713 \u00b7 idle");
    EXPECT_EQ(_format_progress(sections_of({{"researcher", ended_at(0, 1)}}), "researcher", 3), "\U0001F50E\u2713 \u00b7 idle");
    // A role outside the tables: the robot, no stage, a shared verb, "·" for an unknown kind.
    EXPECT_EQ(_format_progress(sections_of({{"ops", with_event(0, "odd", "x")}}), "ops", 1),
              "\U0001F916\u25cf \u00b7 ops \u00b7 1s \u00b7 " + _verb("ops", 1) + "\u2026 \u00b7 \u00b7 x");
    EXPECT_EQ(_verb("ops", 0), "Percolating");  // only the shared pool: 338 % 8 = 2
    // The clock stepped back: the seconds print negative, the verb is that of 0.
    EXPECT_EQ(_format_progress(sections_of({{"chief", RoleSection(10)}}), "chief", 9.7),
              "\U0001F9ED\u25cf \u00b7 chief \u00b7 -0s \u00b7 Percolating\u2026");
    // Many roles: the line is the prefix cut at 160 code points.
    Sections many;
    // Each unknown role takes three code points (robot, check mark, space), so sixty need 180 and
    // the cut falls among the icons, before the chief's event.
    for (int i = 0; i < 60; ++i) many.put_last("r" + std::to_string(i), ended_at(0, 1));
    many.put_last("chief", with_event(0, "text", "hidden"));
    const std::string crowded = _format_progress(many, "chief", 1);
    EXPECT_EQ(code_point_count(crowded), 160u);
    EXPECT_EQ(crowded.find("hidden"), std::string::npos);
}

// The start is the sum of the name's character codes modulo the number of verbs. For "chief" that
// is 511 % 11 = 5: past its own three verbs, at the third shared one.
TEST(ProgressLine, VerbsStartWhereTheRoleNameSumPutsThem) {
    const std::pair<const char*, const char*> starts[] = {
        {"chief", "Percolating"},   {"conductor", "Whirring"},  {"principal", "Percolating"},
        {"planner", "Actioning"},   {"researcher", "Actioning"}, {"analyst", "Percolating"},
        {"implementer", "Whirring"}, {"reviewer", "Actioning"},
    };
    // Each verb lasts four seconds, so 3.9 still shows the first; three own and eight shared verbs
    // make the 44-second round.
    for (const auto& [role, verb] : starts) EXPECT_EQ(_verb(role, 3.9), verb) << role;
    // A negative time counts as zero, so a clock set back cannot produce a negative index.
    EXPECT_EQ(_verb("reviewer", -5), _verb("reviewer", 0));
    // A role's own three verbs come round once in 44 seconds.
    EXPECT_EQ(_verb("chief", 44), _verb("chief", 0));
}

TEST(ProgressLine, StagesAndSections) {
    EXPECT_EQ(MAIN_STAGES(), (std::vector<std::string>{"researcher", "planner", "principal", "implementer", "reviewer"}));
    EXPECT_EQ(_stage_position("researcher"), "1/5");
    EXPECT_EQ(_stage_position("reviewer"), "5/5");
    EXPECT_EQ(_stage_position("chief"), "");
    EXPECT_EQ(_stage_position(std::nullopt), "");

    RoleSection section(1);
    // One event more than the history holds: the oldest, "1", is dropped and "2" to "5" remain.
    for (int i = 1; i <= 5; ++i) section.add_event({.kind = "text", .text = std::to_string(i)});
    ASSERT_EQ(section.events.size(), PROGRESS_HISTORY_LINES);
    EXPECT_EQ(section.events.front().text, "2");
    EXPECT_EQ(section.events.back().text, "5");
    section.ended = 7;
    // Reopening starts the role afresh: new start time, no end, and none of the earlier events, so
    // old text cannot show up beside the new run.
    section.reopen(9);
    EXPECT_EQ(section.started, 9);
    EXPECT_FALSE(section.ended);
    EXPECT_TRUE(section.events.empty());
}

}  // namespace
}  // namespace zembrel::mcp
