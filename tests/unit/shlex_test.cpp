/*
 * Checks both directions of shell quoting: quote and join turn words into text that a shell reads
 * as those same words, and split takes such text apart again. Unfinished text is refused with
 * InvalidValue, and a round trip ties the two directions together.
 */
#include <gtest/gtest.h>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::shlex {
namespace {

using Words = std::vector<std::string>;

TEST(Shlex, QuotesOnlyWhatNeedsIt) {
    // A single quote cannot occur within single quotes, so it is written by closing them, adding
    // it in double quotes and opening them again. Empty text needs quotes to remain a word, and
    // non-ASCII letters are quoted as well.
    const struct {
        std::string_view text, expected;
    } cases[] = {
        {"", "''"},
        {"safe-@%+=:,./_X9", "safe-@%+=:,./_X9"},
        {"it's", R"('it'"'"'s')"},
        {"b c", "'b c'"},
        {"$HOME", "'$HOME'"},
        {"*", "'*'"},
        {"\u00fc", "'\u00fc'"},
        {"a\nb", "'a\nb'"},
        {"''", R"(''"'"''"'"'')"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.expected) << c.text;
    EXPECT_EQ(join({"a", "", "it's", "b c"}), R"(a '' 'it'"'"'s' 'b c')");
    EXPECT_EQ(join({}), "");
}

TEST(Shlex, SplitsLikeAPosixShell) {
    // Within double quotes a backslash escapes a quote or another backslash but stays in front of
    // $ and q. An escaped line feed is kept, # starts no comment, and the explicit length of 2
    // lets a NUL through.
    const struct {
        std::string_view text;
        Words words;
    } cases[] = {
        {R"(a 'b c' "d\"e" f\ g '')", {"a", "b c", "d\"e", "f g", ""}},
        {"", {}},
        {" \t\r\n ", {}},
        {R"(x"a 'b' \\ \$ \q"y  '"\'	tab a#b z\ )", {R"(xa 'b' \ \$ \qy)", R"("\)", "tab", "a#b", "z "}},
        {"a\\\nb \"c\nd\" ''\"\" a'' ", {"a\nb", "c\nd", "", "a"}},
        {std::string_view("\0z", 2), {std::string("\0z", 2)}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text), c.words) << c.text;
}

TEST(Shlex, SplitRefusesUnfinishedText) {
    const struct {
        std::string_view text, message;
    } cases[] = {
        {"'x", "No closing quotation"},
        {"\"abc", "No closing quotation"},
        {"it's", "No closing quotation"},
        {"a\\", "No escaped character"},
        {"\"a\\", "No escaped character"},
    };
    // In the last row both the quotes and the escape are unfinished; the escape is what gets
    // reported.
    for (const auto& c : cases) {
        try {
            split(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const InvalidValue& e) {
            EXPECT_EQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(Shlex, QuotedWordsSplitBackToThemselves) {
    const Words words = {"plain", "", "it's", "a \"b\" \\c", "$(rm -rf ~)", "tab\there", "\u00e9\n"};
    EXPECT_EQ(split(join(words)), words);
}

}  // namespace
}  // namespace zembrel::shlex
