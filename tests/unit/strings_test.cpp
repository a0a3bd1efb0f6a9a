/*
 * Checks splitting text at a separator or at line breaks, and the Python-style quoting of lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Strings, SplitGivesOneMorePieceThanSeparatorsEmptyOnesIncluded) {
    const struct {
        std::string_view text;
        Pieces pieces;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a\n", {"a", ""}},
        {"\n", {"", ""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb", {"a\r", "b"}},  // only the separator splits
    };
    for (const auto& c : cases) EXPECT_EQ(strings::split(c.text, '\n'), c.pieces) << pyfmt::repr(c.text);
}

TEST(Strings, SplitPiecesPointIntoTheText) {
    const std::string text = "ab\ncd";
    const Pieces pieces = strings::split(text, '\n');
    ASSERT_EQ(pieces.size(), 2u);
    // Offset 3 is two letters plus the line feed, so the piece is a view into text and not a copy;
    // text must outlive it.
    EXPECT_EQ(pieces[1].data() - text.data(), 3);
}

TEST(Strings, LinesEndAtEveryLineBreakAndDropTheLastEmptyOne) {
    // A carriage return with its line feed is one break; counted as two it would add an empty line
    // after a. An empty text gives no line at all, while split gives one empty piece.
    EXPECT_EQ(strings::lines("a\r\nb\rc\nd"), (Pieces{"a", "b", "c", "d"}));
    EXPECT_EQ(strings::lines("a\n"), (Pieces{"a"}));
    EXPECT_EQ(strings::lines(""), Pieces{});
}

TEST(Strings, ListReprQuotesEachItemAsReprDoes) {
    EXPECT_EQ(pyfmt::list_repr(std::vector<std::string>{}), "[]");
    EXPECT_EQ(pyfmt::list_repr(std::vector<std::string>{"a", "it's", "x\ny"}), "['a', \"it's\", 'x\\ny']");
}

}  // namespace
}  // namespace zembrel
