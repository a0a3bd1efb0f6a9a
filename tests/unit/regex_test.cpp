/*
 * Builds a Regex from each pattern, runs one operation on a text, and compares the resulting texts
 * or offsets with fixed values. Offsets count bytes of UTF-8 text, while classes, case folding and
 * word boundaries work on whole characters. Options given at construction change what a pattern
 * matches; a start offset or a count given with the call limits where or how often it is applied.
 * Malformed patterns, bad templates and unknown groups surface as InvalidValue, whereas a failed
 * search is an empty result.
 */
#include "zembrel/support/regex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "zembrel/support/errors.hpp"

namespace zembrel::regex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Reduces matches to half-open byte ranges, so a whole finditer result fits in one comparison and
// an empty match shows as an equal pair such as {1, 1}.
Spans spans(const std::vector<Match>& matches) {
    Spans out;
    for (const auto& m : matches) out.emplace_back(m.start(), m.end());
    return out;
}

TEST(Regex, SearchesWithUnicodeAwareClasses) {
    struct Case {
        const char* pattern;
        Options options;
        const char* text;
        // nullopt means that the search must find nothing, which differs from finding an empty
        // text.
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {R"(\w+)", {}, "¡héllo wörld", "héllo"},
        {R"(\d)", {}, "a٣b", "٣"},
        {R"(a\sb)", {}, "a\u00a0b", "a\u00a0b"},
        {R"(\bwörld\b)", {}, "héllo wörld!", "wörld"},
        {R"(\w+)", {.ascii = true}, "héllo", "h"},
        {"É", {.ignore_case = true}, "café", "é"},
        {"^b", {}, "a\nb", std::nullopt},
        {"^b", {.multiline = true}, "a\nb", "b"},
        {"a.b", {}, "a\nb", std::nullopt},
        {"a.b", {.dotall = true}, "a\nb", "a\nb"},
        {"a b  # comment", {.verbose = true}, "ab", "ab"},
        // `\Z` is the very end; `$` also matches before a final line feed.
        {R"(a\Z)", {}, "a\n", std::nullopt},
        {R"(a$)", {}, "a\n", "a"},
        {R"([]Z]\Z)", {}, "Z", "Z"},
        // Bytes that are not UTF-8 match nothing but do not stop the search.
        {"é", {}, "a\xff\xfe é", "é"},
    };
    for (const auto& c : cases) {
        const auto m = Regex(c.pattern, c.options).search(c.text);
        // group() itself returns an optional, so a failed search and an expected nullopt compare
        // directly, without dereferencing an empty result.
        EXPECT_EQ(m ? m->group() : std::nullopt, c.found) << c.pattern << " in " << c.text;
    }
}

TEST(Regex, MatchAnchorsAtTheStartAndFullmatchAtBothEnds) {
    const Regex digits(R"(\d+)");
    EXPECT_FALSE(digits.match("a12"));
    // The offset also moves the anchor: from 1 the remaining text is "12", so the match succeeds
    // where the call above failed.
    EXPECT_EQ(digits.match("a12", 1)->str(), "12");
    EXPECT_EQ(digits.match("12a")->str(), "12");
    EXPECT_FALSE(digits.fullmatch("12a"));
    EXPECT_EQ(digits.fullmatch("123")->str(), "123");
    // Offset 2 is the space, so the digit at 1 is passed over. The result 3 still counts from the
    // beginning of the whole text, not from the offset.
    EXPECT_EQ(digits.search("a1 22", 2)->start(), 3u);
    // A start beyond the text's length gives no match rather than an error.
    EXPECT_FALSE(digits.search("12", 3));
}

TEST(Regex, GivesGroupsByNumberAndName) {
    const Regex reset(R"(resets\s+(?:(?P<mday>\w+ \d+)\s+)?(?P<time>\d+[ap]m)(?:\s*\((?P<tz>[^)]+)\))?)");
    EXPECT_EQ(reset.group_count(), 3u);
    // There is no date between "resets" and "3pm", so the optional group mday takes no part in the
    // match while time and tz do.
    const auto m = reset.search("You've hit your limit · resets 3pm (Europe/Berlin)");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("mday"), std::nullopt);
    // A group that took no part has no position, which is reported as npos.
    EXPECT_EQ(m->start(1), std::string::npos);
    EXPECT_EQ(m->group("time"), "3pm");
    EXPECT_EQ(m->str(3), "Europe/Berlin");
    // str() turns a group without a match into an empty text; code that must tell the two apart
    // has to use group().
    EXPECT_EQ(m->str(1), "");
    // size() includes the whole match as group 0, so it is one more than group_count(), and 4 is
    // the first number out of range.
    EXPECT_EQ(m->size(), 4u);
    EXPECT_THROW(m->group(4), InvalidValue);
    EXPECT_THROW(m->group("zone"), InvalidValue);
}

TEST(Regex, FinditerMovesOnAfterEmptyMatches) {
    // After an empty match the scan steps on by one character. The x at 2 gives {2, 3}, and an
    // empty match directly behind it at 3 still counts, as does the one at the end, 4.
    EXPECT_EQ(spans(Regex("x*").finditer("abxd")), (Spans{{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}));
    // The empty match at 0 does not use up the place: the next try at 0 must be non-empty and so
    // finds "foo".
    EXPECT_EQ(spans(Regex(R"(^|\w+)").finditer("foo bar")), (Spans{{0, 0}, {0, 3}, {4, 7}}));
    // Each é takes two bytes, which puts the a at 2 and the second é at 3 to 5.
    EXPECT_EQ(spans(Regex("é").finditer("éaé")), (Spans{{0, 2}, {3, 5}}));
    EXPECT_TRUE(Regex("z").finditer("abc").empty());
}

TEST(Regex, SubstitutesTemplatesAndFunctions) {
    const Regex mail(R"((\w+)@(?P<host>\w+))");
    EXPECT_EQ(mail.sub("joe@x and al@y", R"(\2 at \1 (\g<host>, \g<1>))"),
              "x at joe (x, joe) and y at al (y, al)");
    EXPECT_EQ(mail.sub("joe@x and al@y", "<>", 1), "<> and al@y");
    EXPECT_EQ(mail.sub("nothing here", "<>"), "nothing here");
    // These are the same five matches as in the finditer test: the x becomes one dash and the
    // empty match after it adds another, hence "--".
    EXPECT_EQ(Regex("x*").sub("abxd", "-"), "-a-b--d-");
    // For the a, group 1 took no part and is inserted as nothing; for the b it holds "b".
    EXPECT_EQ(Regex("a|(b)").sub("ab", R"([\1])"), "[][b]");
    // The escapes \n, \t and \0 become single characters, a doubled backslash becomes one, and \&
    // keeps its backslash. The explicit length of 8 is needed because the result contains a NUL.
    EXPECT_EQ(Regex(",").sub("a,b", R"(\n\t\\\&\0)"), std::string("a\n\t\\\\&\0b", 8));
    EXPECT_EQ(Regex(R"(\d+)").sub("a1b22", [](const Match& m) { return std::to_string(m.str().size()); }), "a1b2");

    struct Bad {
        const char* replacement;
        const char* message;
    };
    // mail has two groups, so 3 is the first invalid number. An unknown letter escape is refused,
    // unlike \& above, which is kept.
    for (const auto& bad : {Bad{R"(\q)", "bad escape \\q"}, Bad{R"(\3)", "invalid group reference 3"},
                            Bad{R"(\g<nope>)", "unknown group name 'nope'"}, Bad{R"(\g<1)", "missing group name"},
                            Bad{"\\", "bad escape (end of pattern)"}}) {
        try {
            mail.sub("joe@x", bad.replacement);
            ADD_FAILURE() << bad.replacement << " was accepted";
        } catch (const InvalidValue& e) {
            EXPECT_EQ(std::string(e.what()), bad.message);
        }
    }
}

TEST(Regex, SplitsKeepingGroupTexts) {
    using Pieces = std::vector<std::optional<std::string>>;
    // The separator's group becomes a piece of its own. At the semicolon group 1 took no part, so
    // its piece is nullopt, not an empty text.
    EXPECT_EQ(Regex("(,)|;").split("a,b;c"), (Pieces{"a", ",", "b", std::nullopt, "c"}));
    EXPECT_EQ(Regex(",").split("a,b,c", 1), (Pieces{"a", "b,c"}));
    // Empty matches split too: the boundaries at 0, 1, 2 and 3 yield five pieces, the outer two
    // empty.
    EXPECT_EQ(Regex(R"(\b)").split("a b"), (Pieces{"", "a", " ", "b", ""}));
    EXPECT_EQ(Regex(",").split(""), (Pieces{""}));
}

TEST(Regex, RefusesAMalformedPattern) {
    try {
        Regex("(a");
        ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
        // Position 2 is the end of the pattern, where the closing parenthesis was still expected.
        EXPECT_THAT(e.what(), HasSubstr("at position 2"));
    }
    EXPECT_THROW(Regex("[z-a]"), InvalidValue);
}

TEST(Regex, CopesWithLongLines) {
    // About a million characters: a matcher that recursed for each repetition could run out of
    // stack here.
    const std::string line(1 << 20, 'a');
    EXPECT_EQ(Regex("(a|b)+").search(line)->end(), line.size());
    // Without a c the match can fail only after the line has been read, and it must then report no
    // match instead of throwing.
    EXPECT_EQ(Regex("^(a|b)+c").search(line), std::nullopt);
    EXPECT_EQ(Regex("a+$").search(line)->end(), line.size());
}

}  // namespace
}  // namespace zembrel::regex
