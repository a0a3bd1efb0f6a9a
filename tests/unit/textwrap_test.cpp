/*
 * Checks that wrapping breaks text at blanks and hyphens, cuts words too long for a line, and puts
 * indents in front.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zembrel/support/textwrap.hpp"

namespace zembrel::textwrap {
namespace {

TEST(Textwrap, BreaksLinesWherePythonBreaksThem) {
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    // Width counts characters, not bytes: "naïve café –" is exactly 12. A long word first fills
    // the line already begun, so at width 10 "a " leaves room for the 8 letters of "supercal". The
    // tab widens to blanks, which are dropped at the line's end, and a line feed counts as a
    // blank. Blanks that open the text are kept.
    const std::vector<Case> cases = {
        {"Look, goof-ball -- use the -b option!", 10, {"Look,", "goof-ball", "-- use the", "-b option!"}},
        {"read-only well-known state-of-the-art x-y --flag", 12, {"read-only", "well-known", "state-of-", "the-art x-y", "--flag"}},
        {"a supercalifragilisticexpialidocious word", 10, {"a supercal", "ifragilist", "icexpialid", "ocious", "word"}},
        {"averyveryvery-long-hyphenated-word here", 12, {"averyveryver", "y-long-", "hyphenated-", "word here"}},
        {"naïve café – “quoted” text wraps by characters", 12, {"naïve café –", "“quoted”", "text wraps", "by", "characters"}},
        {"tab\there and\nnewline", 8, {"tab", "here and", "newline"}},
        {"  leading blanks stay on the first line", 15, {"  leading", "blanks stay on", "the first line"}},
        {"", 10, {}},
        {"---- dashes-only-----", 6, {"---- d", "ashes-", "only--", "---"}},
        // Dashes at either end of a word, where the split looks past the word's edge.
        {"x --y and end.--next a-- b word--", 6, {"x --y", "and", "end.--", "next", "a-- b", "word--"}},
        {"said--and then- -x-y- ü-ber--", 5, {"said", "--and", "then-", "-x-y-", "ü-", "ber--"}},
        {"Iñtër-nâtiô-nàl-izætiøn done", 8, {"Iñtër-", "nâtiô-", "nàl-", "izætiøn", "done"}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.lines) << c.text;
}

TEST(Textwrap, FillIndentsFirstAndFollowingLinesApart) {
    // The indents count towards the width: "> one two" is exactly 9, and "  three four" would be
    // 12. No line feed follows the last line.
    EXPECT_EQ(fill("one two three four", 9, {.initial_indent = "> ", .subsequent_indent = "  "}),
              "> one two\n  three\n  four");
}

TEST(Textwrap, RefusesAWidthBelowOne) { EXPECT_THROW(wrap("x", 0), std::invalid_argument); }

}  // namespace
}  // namespace zembrel::textwrap
