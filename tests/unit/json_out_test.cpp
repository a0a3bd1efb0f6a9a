/*
 * Pins the exact text the JSON writer produces. One sample document goes through the spaced,
 * compact and indented styles, so those tests differ in layout alone, and the others fix the rules
 * for floats, escapes, member order and values that have no JSON form.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/json_out.hpp"

namespace zembrel::json_out {
namespace {

using nlohmann::ordered_json;

// Members in a deliberate, unsorted order, with every kind of value.
ordered_json sample() {
    // The two long integers are the smallest signed and the largest unsigned 64-bit values; a
    // writer that passed them through a double would lose digits.
    return ordered_json::parse(R"({"z": 1, "a": {"n": null, "t": true, "f": false, "e": {}, "l": []},
        "s": "\ud83d\ude00\u007f\"\\\b\f\n\r\t/",
        "x": [1.5e-7, 1e16, -0.0, -9223372036854775808, 18446744073709551615]})");
}

TEST(JsonOut, WritesTheOneLineStyle) {
    // The compiler turns these escapes into real characters, while the raw literal below keeps
    // them as typed, so the test compares a character with its written escape. The library reads
    // the outer list of name and value pairs as an object and {1, 2.0} as an array.
    const ordered_json row = {{"a", "\u00e9/\u0001"}, {"b", {1, 2.0}}};
    EXPECT_EQ(dump(row, Style::spaced), R"({"a": "\u00e9/\u0001", "b": [1, 2.0]})");
    // Leaving out the style gives the spaced one. Exponents get at least two digits, so 1.5e-7 is
    // written as 1.5e-07.
    EXPECT_EQ(dump(sample()),
              R"({"z": 1, "a": {"n": null, "t": true, "f": false, "e": {}, "l": []}, )"
              R"("s": "\ud83d\ude00\u007f\"\\\b\f\n\r\t/", )"
              R"("x": [1.5e-07, 1e+16, -0.0, -9223372036854775808, 18446744073709551615]})");
}

TEST(JsonOut, WritesTheCompactStyle) {
    EXPECT_EQ(dump(sample(), Style::compact),
              R"({"z":1,"a":{"n":null,"t":true,"f":false,"e":{},"l":[]},)"
              R"("s":"\ud83d\ude00\u007f\"\\\b\f\n\r\t/",)"
              R"("x":[1.5e-07,1e+16,-0.0,-9223372036854775808,18446744073709551615]})");
}

TEST(JsonOut, WritesTheIndentedStyle) {
    EXPECT_EQ(dump(sample(), Style::indent2), R"({
  "z": 1,
  "a": {
    "n": null,
    "t": true,
    "f": false,
    "e": {},
    "l": []
  },
  "s": "\ud83d\ude00\u007f\"\\\b\f\n\r\t/",
  "x": [
    1.5e-07,
    1e+16,
    -0.0,
    -9223372036854775808,
    18446744073709551615
  ]
})");
    EXPECT_EQ(dump(ordered_json::array(), Style::indent2), "[]");
    EXPECT_EQ(dump(ordered_json::object(), Style::indent2), "{}");
    // An empty container stays closed on its line even as an element, and no newline follows the
    // last bracket.
    EXPECT_EQ(dump(ordered_json::array({ordered_json::array()}), Style::indent2), "[\n  []\n]");
    EXPECT_EQ(dump(ordered_json("x"), Style::indent2), "\"x\"");
}

TEST(JsonOut, WritesFloatsAsTheirShortestForm) {
    // The digits are the fewest that read back as the same double, and a whole number keeps .0 so
    // that it stays a float.
    const struct {
        double x;
        std::string_view expected;
    } cases[] = {
        {2.0, "2.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1700000000.5, "1700000000.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump(ordered_json(c.x)), c.expected);
}

TEST(JsonOut, EscapesEveryNonAsciiCharacter) {
    // DEL, 0x7f, is escaped although it is ASCII. The control row states its length of 3 because
    // its first byte is a NUL, which would otherwise end the text. The bytes ed a0 80 encode a
    // surrogate, which UTF-8 forbids, and each of the three gets its own replacement.
    const struct {
        std::string_view text, expected;
    } cases[] = {
        {"plain ~ text", R"("plain ~ text")"},
        {"caf\u00e9 \u65e5 \uffff", R"("caf\u00e9 \u65e5 \uffff")"},
        {"\U0001F600\U0010FFFF", R"("\ud83d\ude00\udbff\udfff")"},
        {std::string_view("\x00\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
        // Ill-formed bytes become the replacement character, so the file still reads back.
        {"a\xff\xe2\x82z", R"("a\ufffd\ufffd\ufffdz")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.text), c.expected);
        const std::string written = dump(ordered_json{{"k", std::string(c.text)}});
        EXPECT_TRUE(ordered_json::accept(written)) << written;
    }
}

TEST(JsonOut, KeepsStoredOrderAndWritesSortedJsonSorted) {
    ordered_json ordered;
    ordered["b"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(dump(ordered, Style::compact), R"({"b":1,"a":2})");
    // Plain nlohmann::json keeps its members sorted by key, so the writer need only follow the
    // order of the container.
    nlohmann::json sorted;
    sorted["b"] = 1;
    sorted["a"] = 2;
    EXPECT_EQ(dump(sorted, Style::compact), R"({"a":2,"b":1})");
}

TEST(JsonOut, RefusesBinaryValues) {
    EXPECT_THROW(dump(ordered_json::binary({1, 2})), InvalidValue);
}

}  // namespace
}  // namespace zembrel::json_out
