#include "zembrel/support/json_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zembrel::json_scan {
namespace {

struct Seen {
    std::string key;
    Kind kind;
    std::string raw;
    bool operator==(const Seen&) const = default;
};

// The members of `text`, or none when the reader refuses it.
std::optional<std::vector<Seen>> scan(std::string_view text) {
    ObjectReader reader(text);
    Member member;
    std::vector<Seen> seen;
    while (reader.next(member)) seen.push_back({std::string(member.key), member.kind, std::string(member.raw)});
    if (!reader.valid()) return std::nullopt;
    return seen;
}

TEST(JsonScan, HandsOutEveryMemberInOrder) {
    const auto seen = scan(R"( {"s": "a\"b", "n": -1.5e3, "t": true, "f": false, "z": null, "a": [1, {"x": []}], "o": {"k": "v"}, "\u0041": 0} )");
    ASSERT_TRUE(seen);
    EXPECT_THAT(*seen, ::testing::ElementsAre(Seen{"s", Kind::string, R"(a\"b)"}, Seen{"n", Kind::number, "-1.5e3"},
                                              Seen{"t", Kind::boolean, "true"}, Seen{"f", Kind::boolean, "false"},
                                              Seen{"z", Kind::null, "null"}, Seen{"a", Kind::array, R"([1, {"x": []}])"},
                                              Seen{"o", Kind::object, R"({"k": "v"})"}, Seen{"A", Kind::number, "0"}));
    EXPECT_EQ(scan("{}"), std::vector<Seen>{});
    EXPECT_EQ(scan("{\"n\": NaN, \"i\": -Infinity}")->at(1).raw, "-Infinity");
}

TEST(JsonScan, RefusesWhatIsNotExactlyOneObject) {
    const std::vector<std::string> refused = {
        "", " ", "[]", "\"s\"", "1", "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\": 1,}", "{,}", "{\"a\": 1} {}",
        "{\"a\": 1} x", "{a: 1}", "{'a': 1}", "{\"a\": 01}", "{\"a\": 1.}", "{\"a\": .5}", "{\"a\": 1e}",
        "{\"a\": +1}", "{\"a\": tru}", "{\"a\": nul}", "{\"a\": \"\\x\"}", "{\"a\": \"\\u12g4\"}",
        "{\"a\": \"tab\there\"}", "{\"a\": \"\xff\"}", "{\"a\": \"\xc0\xaf\"}", "{\"a\": \"\xed\xa0\x80\"}",
        "{\"a\": \"open}", "{\"a\": [1, 2}", "{\"a\": {\"b\" 1}}", "{\"a\": [1 2]}",
        "{\"a\": " + std::string(1001, '[') + std::string(1001, ']') + "}",
    };
    for (const std::string& text : refused) EXPECT_EQ(scan(text), std::nullopt) << text;
    EXPECT_TRUE(scan("{\"a\": " + std::string(900, '[') + std::string(900, ']') + "}"));
}

TEST(JsonScan, DecodesStringsAndNumbers) {
    EXPECT_EQ(decode_string(R"(plain)"), "plain");
    EXPECT_EQ(decode_string(R"(\"\\\/\b\f\n\r\t)"), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(decode_string(R"(\u00e9\ud83d\ude00)"), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(decode_string(R"(\ud800x\udc00)"), "\xef\xbf\xbdx\xef\xbf\xbd");
    EXPECT_EQ(number_value("1700000000.25"), 1700000000.25);
    EXPECT_EQ(number_value("-0"), 0.0);
    EXPECT_TRUE(std::isinf(number_value("1e400")));
    EXPECT_EQ(number_value("1e-400"), 0.0);
    EXPECT_TRUE(std::isnan(number_value("NaN")));
    EXPECT_TRUE(is_integer_literal("-12"));
    EXPECT_FALSE(is_integer_literal("1e3"));
    EXPECT_FALSE(is_integer_literal("Infinity"));
}

}  // namespace
}  // namespace zembrel::json_scan
