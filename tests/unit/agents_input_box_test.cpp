#include "zembrel/agents/input_box.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/screen_fixtures.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/codex.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::agents {
namespace {

using ::testing::ElementsAre;
using State = InputBox::State;

std::string rule(int width) {
    std::string line;
    for (int i = 0; i < width; ++i) line += "\u2500";
    return line;
}

// Claude Code's screen above its input box, as a 54-column pane shows it.
const std::string BANNER = " \u2590\u259b\u2588\u2588\u2588\u259c\u258c   Claude Code v2.1.348\n"
                           "\u259d\u259c\u2588\u2588\u2588\u2588\u2588\u259b\u2598  Sonnet 5 \u00b7 API Usage Billing\n"
                           "                                    \u25cf high \u00b7 /effort\n";
const std::string STATUS = "  \u23f5\u23f5 auto mode on (shift+tab to cycle)\n";

// The budget escalation prompt, as the hand-off types it.
const std::string ESCALATION =
    "implementer finished - report at docs/reviews/version-flag-hello-implementation.md. The budget check "
    "stopped this hand-off: the work was sized small, with a budget of $1.00 from the history; $1.33 is spent "
    "and finishing is now projected at $1.46. This decision is the user's, not yours: tell them the estimate "
    "and the projection and ask whether to continue. If they approve, dispatch reviewer with "
    "docs/reviews/version-flag-hello-implementation.md and a larger `size:` (that re-arms this check); if not, "
    "stop here and say where the work stands.";

// The same prompt in a 54x24 pane: the box scrolled, its last seven lines shown, the glyph gone.
const std::string SCROLLED = BANNER + "\u2500\u2500\u2500 \u2191 5 more " + rule(42) +
                             "\n"
                             "  projected at $1.46. This decision is the user's,\n"
                             "  not yours: tell them the estimate and the\n"
                             "  projection and ask whether to continue. If they\n"
                             "  approve, dispatch reviewer with\n"
                             "  docs/reviews/version-flag-hello-implementation.md\n"
                             "  and a larger `size:` (that re-arms this check); if\n"
                             "  not, stop here and say where the work stands.\n" +
                             rule(54) + "\n" + STATUS;

// The same prompt whole in a 110x45 pane.
const std::string WHOLE =
    BANNER + rule(110) +
    "\n"
    "\u276f implementer finished - report at docs/reviews/version-flag-hello-implementation.md. The budget check\n"
    "  stopped this hand-off: the work was sized small, with a budget of $1.00 from the history; $1.33 is spent\n"
    "  and finishing is now projected at $1.46. This decision is the user's, not yours: tell them the estimate\n"
    "  and the projection and ask whether to continue. If they approve, dispatch reviewer with\n"
    "  docs/reviews/version-flag-hello-implementation.md and a larger `size:` (that re-arms this check); if not,\n"
    "  stop here and say where the work stands.\n" +
    rule(110) + "\n" + STATUS;

std::string framed(const std::string& above, const std::string& input) {
    return above + rule(40) + "\n" + input + "\n" + rule(40) + "\n" + STATUS;
}

// A top rule as Claude Code draws it in a workspace pane, the session's name at its right end:
// "──── 3a475944-reviewer ─", or scrolled "─── ↑ 6 more ──── 3a475944-chief ─".
std::string named_rule(int rules, const std::string& name, const std::string& scroll = "") {
    return (scroll.empty() ? "" : rule(3) + " " + scroll + " ") + rule(rules) + " " + name + " " + rule(1);
}

// A pane whose notice box ("Resize your terminal") stands above the input box.
const std::string NOTICE = "\u256d" + rule(50) + "\u2715\u2500\u256e\n"
                           "\u2502 Resize your terminal to at least 110 columns to s\u2026 \u2502\n"
                           "\u2570" + rule(52) + "\u256f\n\n";

// The escalation prefilled into the chief's 54x24 workspace pane: the box reaches the pane's last
// row, so neither its bottom rule nor the status line is on the screen.
const std::string WORKSPACE_SCROLLED = NOTICE + named_rule(24, "3a475944-chief", "\u2191 6 more") +
                                       "\n"
                                       "  finishing is now projected at $1.46. This decision\n"
                                       "  is the user's, not yours: tell them the estimate\n"
                                       "  and the projection and ask whether to continue. If\n"
                                       "  they approve, dispatch reviewer with\n"
                                       "  docs/reviews/version-flag-hello-implementation.md\n"
                                       "  and a larger `size:` (that re-arms this check); if\n"
                                       "  not, stop here and say where the work stands.";

TEST(InputBox, ClaudesBoxIsReadBetweenItsRulesWhetherOrNotItScrolled) {
    const ClaudeAgent claude;
    const struct {
        const char* what;
        std::string screen;
        State state;
        bool scrolled;
        std::string typed;
    } cases[] = {
        {"scrolled: glyph off the screen", SCROLLED, State::holds_text, true,
         "projected at $1.46. This decision is the user's, not yours: tell them the estimate and the projection and "
         "ask whether to continue. If they approve, dispatch reviewer with "
         "docs/reviews/version-flag-hello-implementation.md and a larger `size:` (that re-arms this check); if not, "
         "stop here and say where the work stands."},
        {"whole, wrapped", WHOLE, State::holds_text, false, ESCALATION},
        {"a workspace pane: named rule, scrolled, no bottom rule", WORKSPACE_SCROLLED, State::holds_text, true,
         "finishing is now projected at $1.46. This decision is the user's, not yours: tell them the estimate and the "
         "projection and ask whether to continue. If they approve, dispatch reviewer with "
         "docs/reviews/version-flag-hello-implementation.md and a larger `size:` (that re-arms this check); if not, "
         "stop here and say where the work stands."},
        {"a workspace pane: named rule, empty",
         BANNER + named_rule(35, "3a475944-reviewer") + "\n\u276f\u00a0\n" + rule(54) + "\n\n" + STATUS,
         State::empty, false, ""},
        {"a workspace pane: named rule, a short text",
         BANNER + named_rule(35, "3a475944-reviewer") + "\n\u276f /reviewer\n" + rule(54) + "\n" + STATUS,
         State::holds_text, false, "/reviewer"},
        {"no bottom rule, not scrolled", BANNER + named_rule(38, "3a475944-chief") + "\n\u276f hello\n  there",
         State::holds_text, false, "hello there"},
        {"empty, a no-break space after the glyph", framed(BANNER, "\u276f\u00a0"), State::empty, false, ""},
        // A submitted prompt stays above the box; the box is empty.
        {"submitted prompt repeated above", framed(BANNER + "\u276f /chief count the issues\n\n\u25cf Counting.\n", "\u276f "),
         State::empty, false, ""},
        {"a short text", framed(BANNER, "\u276f /reviewer"), State::holds_text, false, "/reviewer"},
        {"still starting", BANNER + "  Loading\u2026\n", State::not_drawn, false, ""},
        {"a framed question, no glyph", framed(BANNER, " Do you trust the files in this folder?"), State::not_drawn,
         false, ""},
        {"a glyph line without a frame", BANNER + "\u276f half typed\n", State::holds_text, false, "half typed"},
        {"a shell", "$ ls\n", State::not_drawn, false, ""},
        {"nothing", "", State::not_drawn, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const InputBox box = claude.input_box(c.screen);
        EXPECT_EQ(box.state, c.state);
        EXPECT_EQ(box.scrolled, c.scrolled);
        EXPECT_EQ(box.typed(), c.typed);
    }
}

// The budget escalation as the hand-off types it into the chief's pane, pasted into the real
// program's box for the captures of tests/unit/fixtures/claude-2.1.348/.
const std::string WORKSPACE_ESCALATION =
    "the session budget is projected to be crossed. implementer finished and was handing "
    "docs/reviews/version-flag-hello-implementation.md to reviewer, but nothing has been dispatched: the budget was "
    "estimated at $1.00 (small, from this project's measured history), $1.33 is spent, and finishing is now "
    "projected at $1.46. This decision is the user's, not yours: tell them the estimate and the projection and ask "
    "whether to continue. If they approve, dispatch reviewer with docs/reviews/version-flag-hello-implementation.md "
    "and a larger `size:` (that re-arms this check); if not, stop here and say where the work stands.";

// The text without its white space: the program wraps at its own width and breaks long words.
std::string unwrapped(std::string_view text) {
    std::string out;
    for (const char32_t c : pyfmt::decode_utf8(text)) {
        if (!pyfmt::is_space(c)) pyfmt::append_utf8(out, c);
    }
    return out;
}

// Whether the box shows the end of `text`, at least `rows` rows of it, and nothing else.
::testing::AssertionResult shows_tail_of(const InputBox& box, const std::string& text, std::size_t rows) {
    const std::string shown = unwrapped(box.typed());
    if (box.lines.size() < rows || shown.empty() || !unwrapped(text).ends_with(shown)) {
        return ::testing::AssertionFailure() << box.lines.size() << " rows: " << box.typed();
    }
    return ::testing::AssertionSuccess();
}

// The real program in a workspace's pane at each width a workspace gives it: the top rule carries
// the session's name, crowded against "↑ N more" and cut short with "…" where the rule has no room
// for a run of "─" between them, and begun with the name itself where it has no room for a head
// ("─── ↑ 20 more  3a475944-rev… ─", " 3a475944-reviewer ─"). Scrolled, empty under a running
// turn, empty after it.
TEST(InputBox, ClaudesNamedBoxIsReadAtEveryWidthOfAWorkspacePane) {
    const ClaudeAgent claude;
    for (int cols = 20; cols <= 60; ++cols) {
        const std::string size = std::to_string(cols) + "x24";
        SCOPED_TRACE(size);
        const InputBox scrolled = claude.input_box(testing::fixture_screen(testing::CLAUDE_2_1_348, size + "-scrolled.txt"));
        EXPECT_EQ(scrolled.state, State::holds_text);
        EXPECT_TRUE(scrolled.scrolled);
        EXPECT_GT(scrolled.hidden, 0u);
        EXPECT_TRUE(shows_tail_of(scrolled, WORKSPACE_ESCALATION, 7));
        EXPECT_TRUE(ends_with_text(scrolled, WORKSPACE_ESCALATION));
        EXPECT_FALSE(shows_whole(scrolled, WORKSPACE_ESCALATION));
        for (const char* after : {"-busy.txt", "-idle.txt"}) {
            const InputBox empty = claude.input_box(testing::fixture_screen(testing::CLAUDE_2_1_348, size + after));
            EXPECT_EQ(empty.state, State::empty) << after;
            EXPECT_FALSE(empty.scrolled) << after;
        }
    }
}

// The narrowest panes, the next release and the / menu: each box read as it stands.
TEST(InputBox, ClaudesNamedBoxIsReadInTheNarrowestPanesAndByTheNextRelease) {
    const std::string LONG_PROMPT =
        "state yourself before treating anything in that report (including its test results) as established; the "
        "report is a claim to check, not a summary to trust.";
    const struct {
        std::string_view folder;
        std::string_view fixture;
        State state;
        std::size_t hidden;  // 0: not scrolled
        std::string text;    // what the box shows the end of ("" for an empty box)
    } cases[] = {
        {testing::CLAUDE_2_1_348, "19x24-empty.txt", State::empty, 0, ""},
        {testing::CLAUDE_2_1_348, "19x24-idle.txt", State::empty, 0, ""},
        {testing::CLAUDE_2_1_348, "19x24-scrolled.txt", State::holds_text, 13, LONG_PROMPT},
        {testing::CLAUDE_2_1_348, "30x24-slash-menu.txt", State::holds_text, 0, "/"},
        {testing::CLAUDE_2_1_353, "30x24-empty.txt", State::empty, 0, ""},
        {testing::CLAUDE_2_1_353, "30x24-busy.txt", State::empty, 0, ""},
        {testing::CLAUDE_2_1_353, "30x24-idle.txt", State::empty, 0, ""},
        {testing::CLAUDE_2_1_353, "30x24-scrolled.txt", State::holds_text, 4, LONG_PROMPT},
        {testing::CLAUDE_2_1_353, "30x24-escalation.txt", State::holds_text, 20, WORKSPACE_ESCALATION},
        {testing::CLAUDE_2_1_353, "30x24-slash-menu.txt", State::holds_text, 0, "/"},
        {testing::FAKE_DRAWING, "claude-input-box-30x24-named.txt", State::holds_text, 17, WORKSPACE_ESCALATION},
        {testing::FAKE_DRAWING, "claude-input-box-19x24-named-empty.txt", State::empty, 0, ""},
    };
    const ClaudeAgent claude;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + std::string(c.fixture));
        const InputBox box = claude.input_box(testing::fixture_screen(c.folder, c.fixture));
        EXPECT_EQ(box.state, c.state);
        EXPECT_EQ(box.scrolled, c.hidden > 0);
        EXPECT_EQ(box.hidden, c.hidden);
        if (!c.text.empty()) {
            EXPECT_TRUE(shows_tail_of(box, c.text, 1));
        }
    }
}

// The hand-off's review prompt, and the run-complete notice, as pasted into the real program's
// boxes for the captures of tests/unit/fixtures/claude-2.1.348/small-panes.txt.
const std::string REVIEW_PROMPT =
    "/reviewer implementer finished - report at docs/reviews/version-flag-hello-implementation.md. Verify the "
    "actual diff and repository state yourself before treating anything in that report (including its test "
    "results) as established; the report is a claim to check, not a summary to trust.";
const std::string RUN_COMPLETE = "[run complete] Reviewer PASSed the run you dispatched - see "
                                 "docs/reviews/version-flag-hello-implementation.md.";

// The real program in panes of 14 rows at each width from 19 to 60 columns, and of fewer rows: the
// box shows three text rows of a long paste's end, in the narrowest panes fewer characters than
// the tail a box is read for. All that such a box shows is the text's end: the paste shows, and
// shows as changed against the empty box. A text that goes on after what the box shows, or one
// that ends alike with other words before, does not end there. Where the box reaches below the
// pane's last row (8 rows), its end is not on the screen, and the paste cannot be seen.
TEST(InputBox, ClaudesScrolledBoxInAShortPaneShowsTheEndOfAPasteAtEveryWidth) {
    const ClaudeAgent claude;
    const std::map<std::string, std::string> screens = testing::fixture_table(testing::CLAUDE_2_1_348, "small-panes.txt");
    std::vector<std::string> sizes;
    for (int cols = 19; cols <= 60; ++cols) sizes.push_back(std::to_string(cols) + "x14");
    for (const char* size : {"19x12", "20x12", "30x12", "19x10", "20x10", "30x10", "20x8"}) sizes.emplace_back(size);
    const InputBox empty = claude.input_box(screens.at("20x14 empty"));
    ASSERT_EQ(empty.state, State::empty);
    std::size_t fewer_than_the_tail = 0;
    for (const std::string& size : sizes) {
        SCOPED_TRACE(size);
        const InputBox box = claude.input_box(screens.at(size + " prefilled"));
        EXPECT_EQ(box.state, State::holds_text);
        EXPECT_TRUE(box.scrolled);
        const bool end_on_screen = size != "20x8";
        EXPECT_EQ(ends_with_text(box, REVIEW_PROMPT), end_on_screen);
        EXPECT_EQ(backends::common::paste_shown(empty, box, REVIEW_PROMPT), end_on_screen);
        EXPECT_FALSE(backends::common::paste_shown(box, box, REVIEW_PROMPT));
        if (end_on_screen) {
            EXPECT_FALSE(backends::common::left_input(claude, screens.at(size + " prefilled"), REVIEW_PROMPT));
        }
        EXPECT_FALSE(ends_with_text(box, REVIEW_PROMPT + " Then write the verdict."));
        EXPECT_FALSE(ends_with_text(box, "Read docs/design/x.md: nothing in it is a summary to trust."));
        if (end_on_screen && unwrapped(box.typed()).size() < SHOWN_TEXT_LENGTH) ++fewer_than_the_tail;
    }
    // The panes this is about: 19 and 20 columns, at 14 rows and fewer.
    EXPECT_GE(fewer_than_the_tail, 6u);
    // A scrolled box whose rows show nothing of its text shows no text's end.
    EXPECT_FALSE(ends_with_text(InputBox{.state = State::holds_text, .scrolled = true, .hidden = 4, .lines = {""}},
                                REVIEW_PROMPT));
    for (const char* size : {"19x14", "20x14", "20x10"}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(claude.input_box(screens.at(std::string(size) + " empty")).state, State::empty);
    }
}

// Codex frames its box too, but a long text scrolls inside it with its glyph kept on the top row
// and "↑"/"↓" in the last column.
TEST(InputBox, CodexsScrolledBoxKeepsItsGlyphOnTopAndMarksTheScrollInItsLastColumn) {
    const CodexAgent codex;
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "w" + std::to_string(i) + " ";
    const std::string footer = "  gpt-5 default \u00b7 ~/proj\n";
    const InputBox scrolled = codex.input_box("\u203a say hi\n\n" + rule(60) + "\n\u203a w21 w22 w23 w24 w25    \u2191\n" +
                                              "  w26 w27 w28 w29 w30\n  w31 w32 w33 w34 w35    \u2193\n" + rule(60) + "\n");
    EXPECT_EQ(scrolled.state, State::holds_text);
    EXPECT_TRUE(scrolled.scrolled);
    EXPECT_THAT(scrolled.lines, ElementsAre("w21 w22 w23 w24 w25", "  w26 w27 w28 w29 w30", "  w31 w32 w33 w34 w35"));
    EXPECT_TRUE(scrolled.window);
    // The window need not reach the text's end: what it shows of it counts.
    EXPECT_TRUE(ends_with_text(scrolled, text));
    const InputBox whole = codex.input_box(rule(60) + "\n\u203a w1 w2\n" + rule(60) + "\n" + footer);
    EXPECT_FALSE(whole.scrolled);
    EXPECT_EQ(whole.typed(), "w1 w2");
    EXPECT_EQ(paste_placeholders(codex.input_box(rule(60) + "\n\u203a [Pasted Content 1200 chars]\n" + rule(60))), 1u);
    EXPECT_EQ(codex.input_box("Sign in with ChatGPT\n").state, State::not_drawn);
}

// The glyph begins a line after white space of any kind; elsewhere on a line, or with no glyph to
// look for, it draws no input.
TEST(InputBox, AGlyphLineIsOneThatBeginsWithTheGlyphAfterWhiteSpace) {
    const struct {
        const char* text;
        const char* glyph;
        bool drawn;
    } cases[] = {
        {"output\n\xe2\x9d\xaf ", "\xe2\x9d\xaf", true},
        {"   \xe2\x9d\xaf type here\nstatus line", "\xe2\x9d\xaf", true},
        {"\r\t \xe2\x9d\xaf", "\xe2\x9d\xaf", true},
        {"x \xe2\x9d\xaf", "\xe2\x9d\xaf", false},
        {"   \n\t\n", "\xe2\x9d\xaf", false},
        {"", "\xe2\x9d\xaf", false},
        {"> prompt", ">", true},
        {"A prompt", "a", false},
        {"  \n anything", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_glyph_input(c.text, c.glyph).drawn(), c.drawn) << c.text << "|" << c.glyph;
}

// An agent whose screen has no frame is read from its last glyph line.
TEST(InputBox, AnAgentWithoutAFrameIsReadFromItsLastGlyphLine) {
    const InputBox box = read_glyph_input("\u2192 old prompt\n  answer\n\n\u2192 first line\n  second line\n\n  / commands\n",
                                          "\u2192");
    EXPECT_EQ(box.state, State::holds_text);
    EXPECT_THAT(box.lines, ElementsAre("first line", "  second line"));
    EXPECT_EQ(read_glyph_input("\u2192 \n\n  / commands\n", "\u2192").state, State::empty);
    EXPECT_EQ(read_glyph_input("Sign in\n", "\u2192").state, State::not_drawn);
    EXPECT_EQ(read_glyph_input("\u2192 text", "").state, State::not_drawn);
}

// Only a box that shows the text whole, and nothing else, is that text: prompts to one role share
// long heads and tails, and a scrolled box shows a tail only.
TEST(InputBox, ShowsATextWholeOnlyWhenItsTextIsThatTextAndNothingElse) {
    const ClaudeAgent claude;
    const std::string prompt = "/reviewer implementer finished - report at docs/reviews/a.md. Verify the actual diff.";
    const struct {
        const char* what;
        std::string screen;
        std::string text;
        bool whole;
    } cases[] = {
        {"wrapped whole", WHOLE, ESCALATION, true},
        {"whole in a named box", BANNER + named_rule(35, "3a475944-reviewer") + "\n\u276f " + prompt + "\n" + rule(54),
         prompt, true},
        {"scrolled: a tail only", SCROLLED, ESCALATION, false},
        {"the same head, another report", framed(BANNER, "\u276f " + prompt), 
         "/reviewer implementer finished - report at docs/reviews/b.md. Verify the actual diff.", false},
        {"a draft: the text's head", framed(BANNER, "\u276f " + prompt.substr(0, 48)), prompt, false},
        {"the text behind another", framed(BANNER, "\u276f note " + prompt), prompt, false},
        {"a placeholder", framed(BANNER, "\u276f [Pasted text #1 +12 lines]"), prompt, false},
        {"an empty box", framed(BANNER, "\u276f "), prompt, false},
        {"a blank text", framed(BANNER, "\u276f "), " \n ", false},
        // White space counts where it stands: a user's draft that differs by one blank is not it.
        {"the same words, a blank fewer", framed(BANNER, "\u276f read docs/review/mynotes.md and continue"),
         "read docs/review/my notes.md and continue", false},
        {"the same words, a blank more", framed(BANNER, "\u276f read docs/review/my notes.md and continue"),
         "read docs/review/mynotes.md and continue", false},
        {"its rows broken at a blank", framed(BANNER, "\u276f read docs/review/my notes.md\n  and continue"),
         "read docs/review/my notes.md and continue", true},
        {"a long word broken at a row's end", framed(BANNER, "\u276f read docs/review/a-very-long-na\n  me.md now"),
         "read docs/review/a-very-long-name.md now", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shows_whole(claude.input_box(c.screen), c.text), c.whole);
    }
}

// A box ends with a text when the text's last characters close it: the whole text, or its tail in
// a scrolled box. Short texts must show whole; other texts do not count.
TEST(InputBox, EndsWithATextWhenTheTextsEndClosesTheBox) {
    const ClaudeAgent claude;
    const struct {
        const char* what;
        std::string screen;
        std::string text;
        bool ends;
    } cases[] = {
        {"scrolled: the tail shows", SCROLLED, ESCALATION, true},
        {"scrolled in a workspace pane", WORKSPACE_SCROLLED, ESCALATION, true},
        {"wrapped whole", WHOLE, ESCALATION, true},
        {"behind another text", framed(BANNER, "\u276f a draft /new"), "/new", true},
        {"the whole of a short text", framed(BANNER, "\u276f /new"), "/new", true},
        {"a longer text behind a short one", framed(BANNER, "\u276f /new"), "/new and then more", false},
        {"only the head of a text", framed(BANNER, "\u276f /new and"), "/new and then more", false},
        {"another text", framed(BANNER, "\u276f /reviewer read docs/design/other.md"), "/reviewer read docs/x.md", false},
        {"a piece from the middle", framed(BANNER, "\u276f the budget check stopped this hand-off: the work was sized"),
         ESCALATION, false},
        {"the tail of another text", SCROLLED, "approve, dispatch reviewer with something else entirely", false},
        {"an empty box", framed(BANNER, "\u276f "), "/new", false},
        {"no box", "$ ", "/new", false},
        {"a blank text", framed(BANNER, "\u276f "), " \n ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ends_with_text(claude.input_box(c.screen), c.text), c.ends);
    }
}

// A submitted text has left the input when the box no longer holds it; a paste shown as a
// placeholder has left only once the placeholder is gone too.
TEST(InputBox, ATextLeftTheInputWhenTheBoxNoLongerHoldsItNorItsPlaceholder) {
    const ClaudeAgent claude;
    const std::string placeholder = framed(BANNER, "\u276f [Pasted text #1 +12 lines]");
    EXPECT_EQ(paste_placeholders(claude.input_box(placeholder)), 1u);
    EXPECT_FALSE(backends::common::left_input(claude, placeholder, ESCALATION, 0));
    EXPECT_TRUE(backends::common::left_input(claude, placeholder, ESCALATION, 1));
    EXPECT_FALSE(backends::common::left_input(claude, SCROLLED, ESCALATION));
    EXPECT_TRUE(backends::common::left_input(claude, framed(BANNER + "> " + ESCALATION + "\n", "\u276f "), ESCALATION));
}

}  // namespace
}  // namespace zembrel::agents
