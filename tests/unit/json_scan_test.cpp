#include "zembrel/support/json_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// Everything one walk of the reader gives for `text`: each member with its escape flag, in order,
// up to where the walk stopped, and whether it took the text as one object.
struct Walked {
    std::vector<std::pair<Seen, bool>> members;
    bool valid = false;
    bool operator==(const Walked&) const = default;
};

Walked walk(std::string_view text, ObjectReader::Walk how) {
    ObjectReader reader(text, how);
    Member member;
    Walked walked;
    while (reader.next(member)) {
        walked.members.emplace_back(Seen{std::string(member.key), member.kind, std::string(member.raw)}, member.escaped);
    }
    walked.valid = reader.valid();
    return walked;
}

// The lines the short walk is held to: plain lines the tool writes and every way of breaking them,
// and lines that are not plain, whose bytes must send them the general way wherever they stand.
std::vector<std::string> tricky_lines() {
    const std::string ledger =
        R"({"ts": 1700000000.5, "instance": "bench", "role": "planner", "calls": 3, "input": 1003, )"
        R"("output": 900, "cost": 0.0042, "effort": "", "size": null, "ok": true, "no": false})";
    std::vector<std::string> lines = {
        ledger,
        "{}",
        " { } ",
        R"({"a":1,"b":[],"c":{},"d":[1,[2,[3]],{"e":{"f":null}}],"g":"x"})",
        R"({ "a" : 1 , "b" : [ 1 , 2 ] , "c" : { "d" : "e" } })",
        R"({"n": NaN, "i": Infinity, "m": -Infinity, "z": -0, "e": 1E+5, "f": 1.5e-3, "g": 0.0})",
        R"({"n": Nan, "i": Infinit, "m": -Inf, "p": -, "q": 1e400})",
        R"({"a": 1, "a": "twice", "a": [1]})",
        R"({"k": "v"} x)",
        R"({"k": "v"}})",
        R"({"k": "v",})",
        R"({"k" "v"})",
        R"({"k": 01})",
        R"({"k": [1,]})",
        R"({"k": {"n": 1,}})",
        R"({"k": tru, "l": nul})",
        R"({"k": "unterminated})",
        R"({"k": "a\"b", "\u0041": "\u00e9\ud83d\ude00", "s": "\/\b\f\n\r\t"})",
        R"({"k": "\x"})",
        R"({"k": "\ud800"})",
        "{\t\"k\":\t1\r\n}",
        "{\"k\": \"raw\ttab\"}",
        "{\"k\": \"caf\xc3\xa9\", \"\xe2\x82\xac\": 1}",
        "{\"k\": \"\xff\"}",
        "{\"k\": \"\x7f\"}",
        "{\"k\": 1}\n",
        "{\"k\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
        "{\"k\": " + std::string(999, '[') + std::string(999, ']') + "}",
    };
    // Every cut of a plain line: a line torn off mid-write.
    for (std::size_t size = 0; size < ledger.size(); ++size) lines.push_back(ledger.substr(0, size));
    // A byte put in each place: the short walk must give way to the general one for the bytes
    // that make a line not plain, wherever they stand (the look over the line takes sixteen and
    // sixty-four bytes at a time), and agree with it on every other byte.
    for (const char byte : {' ', '"', '\\', '\t', '\n', '\x01', '\x1f', '\x7f', '\x80', '\xc3', '}', ',', ':', '0', 'e', '-'}) {
        for (std::size_t at = 0; at < ledger.size(); ++at) {
            std::string line = ledger;
            line[at] = byte;
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(JsonScan, TheShortWalkOfPlainLinesGivesWhatTheGeneralWalkGives) {
    int plain = 0;
    for (const std::string& line : tricky_lines()) {
        const Walked fast = walk(line, ObjectReader::Walk::fastest);
        EXPECT_EQ(fast, walk(line, ObjectReader::Walk::general)) << line;
        const bool is_plain = ObjectReader(line).plain();
        plain += is_plain ? 1 : 0;
        EXPECT_EQ(is_plain, line.find_first_of("\\\t\n\r\x01\x1f\x80\xc3\xe2\xff") == std::string::npos) << line;
        // A JSON parser takes the same lines, but for the literals and lone surrogates the reader
        // takes besides and the nesting it refuses.
        const bool extension = line.find("NaN") != std::string::npos || line.find("Infinity") != std::string::npos ||
                               line.find("\\ud800\"") != std::string::npos || line.find("[[[[") != std::string::npos;
        if (!extension) {
            const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
            EXPECT_EQ(fast.valid, !parsed.is_discarded() && parsed.is_object()) << line;
        }
    }
    EXPECT_GT(plain, 1000);  // the short walk is held to many plain lines, whole and broken
}

TEST(JsonScan, DecodesStringsAndNumbers) {
    EXPECT_EQ(decode_string(R"(plain)"), "plain");
    EXPECT_EQ(decode_string(R"(\"\\\/\b\f\n\r\t)"), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(decode_string(R"(\u00e9\ud83d\ude00)"), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(decode_string(R"(\ud800x\udc00)"), "\xef\xbf\xbdx\xef\xbf\xbd");
    EXPECT_EQ(number_value("1700000000.25"), 1700000000.25);
    // Short decimals as strtod rounds them, on both sides of the fifteen digits taken directly.
    for (const char* text : {"0.1", "0.0042", "-2.5", "123456789012345", "0.123456789012345", "1234567890123456",
                             "9007199254740993", "0.30000000000000004", "1e3", "-0.0", "1700000000.5"}) {
        EXPECT_EQ(number_value(text), std::strtod(text, nullptr)) << text;
    }
    EXPECT_TRUE(std::signbit(number_value("-0.0")));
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
