#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::pyfmt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(PyfmtRepr, QuotesAndEscapesStrings) {
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", R"("it's")"},
        {R"(a'b"c)", R"('a\'b"c')"},
        {R"(say "hi")", R"('say "hi"')"},
        {R"(back\slash)", R"('back\\slash')"},
        {"tab\there\nnl\rcr", R"('tab\there\nnl\rcr')"},
        {std::string_view("\x00\x1f\x7f", 3), R"('\x00\x1f\x7f')"},
        {"caf\u00e9 \u65e5\u672c \U0001F600", "'caf\u00e9 \u65e5\u672c \U0001F600'"},
        {"\u0080\u009f\u00a0\u00ad", R"('\x80\x9f\xa0\xad')"},
        {"\u200b\u2028\u3000\ue000", R"('\u200b\u2028\u3000\ue000')"},
        {"\U000E0001", R"('\U000e0001')"},
        // An ill-formed byte shows as its surrogate escape.
        {"a\xff", R"('a\udcff')"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.text), c.expected) << c.text;
}

TEST(PyfmtRepr, ShowsOtherValuesAsStrDoes) {
    EXPECT_EQ(repr(std::optional<std::string>()), "None");
    EXPECT_EQ(repr(std::optional<std::string>("x")), "'x'");
    EXPECT_EQ(repr(none), "None");
    EXPECT_EQ(repr(true), "True");
    EXPECT_EQ(repr(-3), "-3");
    EXPECT_EQ(repr(2.0), "2.0");
    EXPECT_EQ(str(std::string("it's")), "it's");
    EXPECT_EQ(str(false), "False");
    EXPECT_EQ(str(0.1), "0.1");
}

TEST(PyfmtFloat, ReprIsShortestRoundTripWithPythonsExponentRule) {
    const struct {
        double x;
        std::string_view expected;
    } cases[] = {
        {1700000000.0, "1700000000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1.5e-07, "1.5e-07"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {123456.789, "123456.789"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNan, "nan"},
        {-kNan, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.expected);
}

TEST(PyfmtFloat, RoundsHalfEvenOnTheExactBinaryValue) {
    const struct {
        double x;
        int ndigits;
        double expected;
    } cases[] = {
        {2.675, 2, 2.67},        // 2.675 is stored just below the tie
        {0.2 * 1.5, 4, 0.3},
        {0.125, 2, 0.12},        // an exact tie goes to the even digit
        {0.375, 2, 0.38},
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {-2.5, 0, -2.0},
        {1234.5678, 1, 1234.6},
        {1234.5, -1, 1230.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {50.0, -2, 0.0},
        {51.0, -2, 100.0},
        {-51.0, -2, -100.0},
        {4.0, -3, 0.0},
        {1e300, -301, 0.0},
        {1.23456789e-10, 12, 1.23e-10},
        {7.0, 400, 7.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round(c.x, c.ndigits), c.expected) << c.x << " " << c.ndigits;
    }
    EXPECT_TRUE(std::signbit(round(-4.0, -3)));
    EXPECT_TRUE(std::isnan(round(kNan, 2)));
    EXPECT_EQ(round(-kInf, 2), -kInf);
    EXPECT_THROW(round(std::numeric_limits<double>::max(), -308), InvalidValue);
}

TEST(PyfmtFloat, WritesFixedNotation) {
    const struct {
        double x;
        int precision;
        std::string_view expected;
    } cases[] = {
        {2.675, 2, "2.67"},
        {0.125, 2, "0.12"},
        {2.5, 0, "2"},
        {-0.001, 2, "-0.00"},
        {1e22, 0, "10000000000000000000000"},
        {0.1, 20, "0.10000000000000000555"},
        {kNan, 1, "nan"},
        {-kInf, 0, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.x, c.precision), c.expected);
}

TEST(PyfmtFloat, ConvertsToIntegersLikeIntAndRound) {
    EXPECT_EQ(trunc_to_int(7.9), 7);
    EXPECT_EQ(trunc_to_int(-7.9), -7);
    EXPECT_EQ(trunc_to_int(-0.5), 0);
    EXPECT_EQ(round_to_int(2.5), 2);
    EXPECT_EQ(round_to_int(3.5), 4);
    EXPECT_EQ(round_to_int(-0.5), 0);
    EXPECT_EQ(round_to_int(2.6), 3);
    const auto message = [](double x) {
        try {
            trunc_to_int(x);
        } catch (const InvalidValue& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(kNan), "cannot convert float NaN to integer");
    EXPECT_EQ(message(-kInf), "cannot convert float infinity to integer");
    EXPECT_THROW(round_to_int(1e19), InvalidValue);
    EXPECT_EQ(trunc_to_int(-9223372036854775808.0), std::numeric_limits<long long>::min());
}

TEST(PyfmtParse, IntAcceptsWhatIntOfTextAccepts) {
    const struct {
        std::string_view text;
        std::optional<long long> expected;
    } cases[] = {
        {" 300_000 ", 300000},
        {"42", 42},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"\t\n12\u3000", 12},
        {"\u0661\u0662", 12},  // Arabic-Indic digits
        {"\U0001D7D8", 0},     // mathematical double-struck zero
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},  // does not fit
        {"1e6", std::nullopt},
        {"3__0", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"+_1", std::nullopt},
        {"1.0", std::nullopt},
        {"- 1", std::nullopt},
        {"0x10", std::nullopt},
        {"\u00bd", std::nullopt},  // a number, but not a decimal digit
        {"1\xff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.expected) << c.text;
}

TEST(PyfmtParse, FloatAcceptsWhatFloatOfTextAccepts) {
    const struct {
        std::string_view text;
        std::optional<double> expected;
    } cases[] = {
        {"1.5", 1.5},
        {" -2 ", -2.0},
        {"1_000.000_1", 1000.0001},
        {"1e1_0", 1e10},
        {".5", 0.5},
        {"5.", 5.0},
        {"5.e3", 5000.0},
        {"+1E-3", 0.001},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"+iNF", kInf},
        {"1e999", kInf},
        {"-1e999", -kInf},
        {"1e-999", 0.0},
        {"3e-324", 5e-324},
        {"0.000000001e-320", 0.0},
        {"1234567890123456789e300", kInf},
        {"\u0663.\u0665", 3.5},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1_.5", std::nullopt},
        {"1._5", std::nullopt},
        {"1e_5", std::nullopt},
        {"1__0", std::nullopt},
        {"infinit", std::nullopt},
        {"0x1p3", std::nullopt},
        {"1.5f", std::nullopt},
        {"nan nan", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.expected) << c.text;
    EXPECT_TRUE(std::isnan(parse_float(" NaN ").value()));
    EXPECT_TRUE(std::isnan(parse_float("-nan").value()));
    EXPECT_TRUE(std::signbit(parse_float("-0.0").value()));
}

TEST(PyfmtText, StripsUnicodeWhiteSpace) {
    const struct {
        std::string_view text, both, left, right;
    } cases[] = {
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\t\n\v\f\r\x1c\x1d\x1e\x1fx\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000",
         "x", "x\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000",
         "\t\n\v\f\r\x1c\x1d\x1e\x1fx"},
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // not white space
        {"   ", "", "", ""},
        {"", "", "", ""},
        {" \xff ", "\xff", "\xff ", " \xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip(c.text), c.both) << c.text;
        EXPECT_EQ(lstrip(c.text), c.left) << c.text;
        EXPECT_EQ(rstrip(c.text), c.right) << c.text;
    }
    EXPECT_EQ(strip("xx\u00e9ayx\u00e9", "x\u00e9"), "ay");
    EXPECT_EQ(lstrip("/a/", "/"), "a/");
    EXPECT_EQ(rstrip("/a/", "/"), "/a");
    EXPECT_TRUE(is_space(" \u3000\t"));
    EXPECT_FALSE(is_space(""));
    EXPECT_FALSE(is_space(" x"));
}

TEST(PyfmtText, SplitsLinesAtEveryLineBoundary) {
    using Lines = std::vector<std::string>;
    const struct {
        std::string_view text;
        Lines lines, with_ends;
    } cases[] = {
        {"", {}, {}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a"}, {"a\n"}},
        {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}, {"a\r\n", "b\r", "c\n", "\n", "d"}},
        {"\n\r\n", {"", ""}, {"\n", "\r\n"}},
        {"1\v2\f3\x1c" "4\x1d" "5\x1e" "6\u0085" "7\u2028" "8\u2029" "9",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
         {"1\v", "2\f", "3\x1c", "4\x1d", "5\x1e", "6\u0085", "7\u2028", "8\u2029", "9"}},
        {"a\x1f" "b\tc", {"a\x1f" "b\tc"}, {"a\x1f" "b\tc"}},  // unit separator is no line end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitlines(c.text), c.lines) << c.text;
        EXPECT_EQ(splitlines(c.text, true), c.with_ends) << c.text;
    }
}

TEST(PyfmtText, SplitsAtRunsOfWhiteSpace) {
    using Words = std::vector<std::string>;
    const struct {
        std::string_view text;
        Words words;
    } cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"a", {"a"}},
        {"  one\ntwo\tthree    four \u2003", {"one", "two", "three", "four"}},
        {"a\x1f" "b\u00a0c\u200bd", {"a", "b", "c\u200bd"}},  // zero-width space is no white space
        {"\xff \xfe", {"\xff", "\xfe"}},                       // ill-formed bytes stay as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text), c.words) << c.text;
    }
    EXPECT_EQ(collapse_whitespace("  one\ntwo\t three  "), "one two three");
    EXPECT_EQ(collapse_whitespace(" \r\n "), "");
}

TEST(PyfmtText, TitleCasesEachWord) {
    const struct {
        std::string_view text, expected;
    } cases[] = {
        {"hello world", "Hello World"},
        {"HELLO wORLD", "Hello World"},
        {"they're bill's friends", "They'Re Bill'S Friends"},
        {"code-reviewer_2nd pass", "Code-Reviewer_2Nd Pass"},
        {"\u00e9t\u00c9 \u0444\u0418", "\u00c9t\u00e9 \u0424\u0438"},
        {"\u01c6ungla a\u01c5", "\u01c5ungla A\u01c6"},  // digraphs have a title-case form
        {"stra\u00dfe \ufb01ne \u0130STANBUL", "Stra\u00dfe Fine \u0130stanbul"},
        {"\u039f\u0394\u039f\u03a3 \u03a3\u0391", "\u039f\u03b4\u03bf\u03c2 \u03a3\u03b1"},  // final sigma
        {"\u0391\u03a3'\u0392 \u0391\u03a3'", "\u0391\u03c3'\u0392 \u0391\u03c2'"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(title(c.text), c.expected) << c.text;
}

TEST(PyfmtText, KnowsPrintableCharacters) {
    EXPECT_TRUE(is_printable(""));
    EXPECT_TRUE(is_printable("plain text, caf\u00e9 \U0001F600"));
    for (std::string_view text : {"\t", "\x7f", "\u00a0", "\u00ad", "\u2028", "\U000E0001", "\ue000",
                                  "\U0010FFFF", "\u0378" /* unassigned */, "\xff"}) {
        EXPECT_FALSE(is_printable(text)) << repr(text);
    }
}

TEST(PyfmtText, AlnumMeansUnicodeLettersAndNumbers) {
    for (char32_t c : {U'a', U'Z', U'0', U'\u00e9', U'\u00df', U'\u0669', U'\u00b2', U'\u4e00', U'\u2167'}) {
        EXPECT_TRUE(is_alnum(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'%', U'_', U'-', U' ', U'\u00a0', U'\u2014', U'\U0001F600', char32_t{0xDC80}}) {
        EXPECT_FALSE(is_alnum(c)) << static_cast<unsigned>(c);
    }
}

TEST(PyfmtText, DecodeReplaceTurnsEachIllFormedSubsequenceIntoOneReplacementCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
        {"a\xff" "b", "a\ufffd" "b"},
        {"a\xe2\x82", "a\ufffd"},                 // a sequence cut short at the end
        {"\xe2\x82z", "\ufffdz"},                  // ... or by a byte that cannot continue it
        {"\xc0\xaf", "\ufffd\ufffd"},              // overlong: neither byte fits a sequence
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},    // a surrogate
        {"\xf0\x9f\x98", "\ufffd"},
        {"\x80\x80", "\ufffd\ufffd"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_replace(bytes), text) << repr(bytes);
}

TEST(PyfmtText, DecodesAndEncodesUtf8) {
    EXPECT_TRUE(valid_utf8("caf\u00e9 \U0001F600"));
    for (std::string_view bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82",
                                 "\x80", "\xff"}) {
        EXPECT_FALSE(valid_utf8(bad)) << repr(bad);
    }
    EXPECT_EQ(decode_utf8("a\u00e9\U0001F600"), (std::u32string{U'a', 0xE9, 0x1F600}));
    // Ill-formed bytes round-trip through their surrogate escapes.
    EXPECT_EQ(decode_utf8("a\xe2\x82"), (std::u32string{U'a', 0xDCE2, 0xDC82}));
    EXPECT_EQ(encode_utf8(decode_utf8("x\xe2\x82y\xff")), "x\xe2\x82y\xff");
    EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\ufffd\ufffd");
    EXPECT_EQ(length("a\u00e9\U0001F600"), 3u);
    EXPECT_EQ(decimal_value(U'7'), 7);
    EXPECT_EQ(decimal_value(0x0669), 9);
    EXPECT_EQ(decimal_value(0x1D7E1), 9);  // inside a block of five adjacent digit runs
    EXPECT_EQ(decimal_value(0x1D7E2), 0);
    EXPECT_EQ(decimal_value(U'x'), -1);
    EXPECT_EQ(decimal_value(0x00B2), -1);  // superscript two is a digit but not a decimal
}

TEST(PyfmtText, OrdersByCodePoint) {
    EXPECT_TRUE(codepoint_less("Z", "a"));
    EXPECT_TRUE(codepoint_less("z", "\u00e9"));
    EXPECT_TRUE(codepoint_less("\x7f", "\u0080"));
    EXPECT_TRUE(codepoint_less("\uffff", "\U00010000"));
    EXPECT_FALSE(codepoint_less("b", "ab"));
}

TEST(PyfmtValues, TruthinessFollowsIf) {
    EXPECT_FALSE(truthy(std::string_view()));
    EXPECT_TRUE(truthy(std::string_view(" ")));
    EXPECT_FALSE(truthy(0.0));
    EXPECT_FALSE(truthy(0));
    EXPECT_TRUE(truthy(-2));
    EXPECT_TRUE(truthy(kNan));
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(truthy_json(nlohmann::json::parse(falsy))) << falsy;
    }
    for (const char* truth : {"true", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"}) {
        EXPECT_TRUE(truthy_json(nlohmann::ordered_json::parse(truth))) << truth;
    }
}

TEST(PyfmtFormat, FillsTemplates) {
    const std::string name = "it's";
    const std::optional<std::string> missing;
    EXPECT_EQ(format("%s: %r, %d%%", {"x", "y", 3}), "x: 'y', 3%");
    EXPECT_EQ(format("%s %r %s %r", {name, name, missing, missing}), "it's \"it's\" None None");
    EXPECT_EQ(format("%s %s %s %s", {true, 1.0, 1e16, -5}), "True 1.0 1e+16 -5");
    EXPECT_EQ(format("%d %d %d %i", {7.9, -7.9, false, 1e20}), "7 -7 0 100000000000000000000");
    EXPECT_EQ(format("%.2f %.0f %.0f %f %.1f", {2.675, 0.5, 1.5, 1, true}), "2.67 0 2 1.000000 1.0");
    EXPECT_EQ(format("%.1f %.2f %f", {-kInf, kNan, -0.0}), "-inf nan -0.000000");
    EXPECT_EQ(format("[%-7s] [%7s] [%5d] [%-5d] [%05d] [%+d] [% d]", {"INFO", "WARNING", 42, 42, -42, 5, 5}),
              "[INFO   ] [WARNING] [   42] [42   ] [-0042] [+5] [ 5]");
    EXPECT_EQ(format("[%08.2f] [%+.1f] [%6.1f] [%05.1f]", {-3.14159, 2, 2.25, kInf}),
              "[-0003.14] [+2.0] [   2.2] [00inf]");
    EXPECT_EQ(format("[%4s] [%.2s] [%.3r]", {"\u00e9", "\u00e9t\u00e9", "abc"}), "[   \u00e9] [\u00e9t] ['ab]");
    EXPECT_EQ(format("no args, 100%%", {}), "no args, 100%");
    EXPECT_EQ(format("%ld", {9}), "9");
    EXPECT_EQ(format("%s %d %.1f", {18446744073709551615ULL, 18446744073709551615ULL, 2u}),
              "18446744073709551615 18446744073709551615 2.0");
}

TEST(PyfmtFormat, RefusesMismatchedTemplatesWithTheOperatorsTexts) {
    const auto message = [](std::string_view fmt, std::initializer_list<Arg> args) {
        try {
            format(fmt, args);
        } catch (const InvalidValue& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("%s %s", {"a"}), "not enough arguments for format string");
    EXPECT_EQ(message("%s", {"a", "b"}), "not all arguments converted during string formatting");
    EXPECT_EQ(message("%d", {"a"}), "%d format: a real number is required, not str");
    EXPECT_EQ(message("%i", {none}), "%i format: a real number is required, not NoneType");
    EXPECT_EQ(message("%.2f", {"a"}), "must be real number, not str");
    EXPECT_EQ(message("%d", {kNan}), "cannot convert float NaN to integer");
    EXPECT_EQ(message("50%", {}), "incomplete format");
    EXPECT_EQ(message("%q", {1}), "unsupported format character 'q' (0x71) at index 1");
    EXPECT_EQ(message("%(x)s", {1}), "format requires a mapping");
}

}  // namespace
}  // namespace zembrel::pyfmt
