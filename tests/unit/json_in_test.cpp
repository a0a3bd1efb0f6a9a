/*
 * Checks how JSON text is made readable for a strict parser and how its nesting is measured. Lone
 * surrogate escapes and bytes that are not UTF-8 are replaced, while other faults stay for the
 * parser to refuse. The nesting count works on the raw text, so it needs no successful parse.
 */
#include "zembrel/support/json_in.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zembrel::json_in {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::string repaired;
};

TEST(JsonIn, RepairReplacesOnlyWhatAStrictReaderRefuses) {
    const Case cases[] = {
        {"a lone high surrogate", R"({"a": "x\ud800y"})", R"({"a": "x\ufffdy"})"},
        {"a lone low surrogate", R"({"a": "\uDC00"})", R"({"a": "\ufffd"})"},
        {"a high surrogate at the end", R"(["\ud83d"])", R"(["\ufffd"])"},
        {"two highs in a row", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
        {"a pair is kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        {"an escaped backslash before u", R"(["\\ud800"])", R"(["\\ud800"])"},
        {"an escaped quote keeps the string open", R"(["\"\ud800"])", R"(["\"\ufffd"])"},
        {"text outside strings is kept", R"({"k": [1, 2]})", R"({"k": [1, 2]})"},
        {"a byte that is not UTF-8", "[\"a\xff\"]", "[\"a\xef\xbf\xbd\"]"},
        {"a malformed escape is left for the reader", R"(["\u12"])", R"(["\u12"])"},
    };
    for (const Case& c : cases) EXPECT_EQ(repair(c.text), c.repaired) << c.name;
}

TEST(JsonIn, ParseReadsWhatTheAgentsWriterEmitsAndRefusesWhatIsNoJson) {
    const nlohmann::ordered_json read = parse(R"({"prompt": "a\ud800b", "n": 1})");
    ASSERT_TRUE(read.is_object());
    // The literal is split because the compiler would otherwise read the b as one more hex digit
    // of \xbd.
    EXPECT_EQ(read["prompt"], "a\xef\xbf\xbd" "b");
    EXPECT_EQ(parse<nlohmann::json>(R"(["\ud83d\ude00"])")[0], "\xf0\x9f\x98\x80");
    // Failure comes back as a discarded value, not as an exception, so callers must test for it.
    EXPECT_TRUE(parse("{not json").is_discarded());
    EXPECT_TRUE(parse("").is_discarded());
    EXPECT_TRUE(parse(R"(["\u12"])").is_discarded());
}

TEST(JsonIn, NestingIsCountedOnBracketsOutsideStrings) {
    struct Depth {
        const char* name;
        std::string text;
        std::size_t limit;
        bool deeper;
    };
    // The first row opens a brace, a bracket and one more level, which makes 3 and is within the
    // limit of 3. In the escaped backslash row the string closes before the comma, so its three
    // brackets count and pass 2.
    const Depth cases[] = {
        {"at the limit", R"({"a": [[1], {"b": 2}]})", 3, false},
        {"one past it", R"({"a": [[[1]]]})", 3, true},
        {"closed levels do not add up", "[][][][][]", 1, false},
        {"brackets inside a string", R"(["[[[{{{"])", 1, false},
        {"an escaped quote keeps the string open", R"(["\"[[[", "x"])", 1, false},
        {"an escaped backslash ends before the quote", R"(["\\", [[1]]])", 2, true},
        {"not JSON at all, still counted", "[[[[", 3, true},
    };
    for (const Depth& c : cases) EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper) << c.name;
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    EXPECT_TRUE(nests_deeper_than(deep));
    // The limit itself is still allowed, even when no bracket is closed.
    EXPECT_FALSE(nests_deeper_than(std::string(MAX_NESTING_DEPTH, '[')));
}

}  // namespace
}  // namespace zembrel::json_in
