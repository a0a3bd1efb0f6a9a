/*
 * Checks conversions of parsed JSON values that follow Python: emptiness as truth testing sees it,
 * numbers as int() and float() make them, and text as str() and repr() show it. A value of an
 * unsuitable type raises WrongType, and one of a suitable type with an unusable content raises
 * InvalidValue.
 */
#include "zembrel/support/json_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zembrel/support/errors.hpp"

namespace zembrel::json_values {
namespace {

TEST(JsonValues, EmptyMeansWhatAnIfSeesAsFalse) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_TRUE(is_empty(Json::parse(text))) << text;
    // A container counts by having members, whatever they hold, so [0] is not empty; nor is a
    // string of one blank.
    for (const char* text : {"true", "1", "-0.5", "\" \"", "[0]", "{\"a\": null}"}) {
        EXPECT_FALSE(is_empty(Json::parse(text))) << text;
    }
}

TEST(JsonValues, ConvertsToIntegersAndRealsAsIntAndFloatDo) {
    // Fractions are cut toward zero, so -7.9 gives -7 and not -8. Strings may have blanks around
    // the number and underscores between digits.
    const std::vector<std::pair<std::string, long long>> integers = {
        {"7", 7}, {"-7.9", -7}, {"7.9", 7}, {"true", 1}, {"false", 0}, {"\" 12 \"", 12}, {"\"1_000\"", 1000}};
    for (const auto& [text, n] : integers) EXPECT_EQ(to_integer(Json::parse(text)), n) << text;
    const std::vector<std::pair<std::string, double>> reals = {
        {"7", 7.0}, {"0.25", 0.25}, {"true", 1.0}, {"\" 1e3 \"", 1000.0}, {"\"-2.5\"", -2.5}};
    for (const auto& [text, x] : reals) EXPECT_EQ(to_real(Json::parse(text)), x) << text;

    // Puts the exception's type and message into one string, so a single comparison checks both.
    const auto error_of = [](auto convert, const char* text) -> std::string {
        try {
            convert(Json::parse(text));
        } catch (const WrongType& e) {
            return std::string("WrongType: ") + e.what();
        } catch (const InvalidValue& e) {
            return std::string("InvalidValue: ") + e.what();
        }
        return "nothing";
    };
    const auto integer = [](const Json& v) { return to_integer(v); };
    const auto real = [](const Json& v) { return to_real(v); };
    // A fraction is cut when it is a number but refused when it is text.
    EXPECT_EQ(error_of(integer, "\"3.5\""), "InvalidValue: invalid literal for int() with base 10: '3.5'");
    EXPECT_EQ(error_of(integer, "[1]"),
              "WrongType: int() argument must be a string, a bytes-like object or a real number, not 'list'");
    // The value is too large for the integer result. Only the start of the message is compared
    // here.
    EXPECT_EQ(error_of(integer, "1e300").rfind("InvalidValue: ", 0), 0u);
    EXPECT_EQ(error_of(real, "\"abc\""), "InvalidValue: could not convert string to float: 'abc'");
    EXPECT_EQ(error_of(real, "null"), "WrongType: float() argument must be a string or a real number, not 'NoneType'");
}

TEST(JsonValues, WritesValuesAsStrAndReprShowThem) {
    EXPECT_EQ(py_str(Json("x'y")), "x'y");
    // The repr form changes to double quotes because the text holds a single one.
    EXPECT_EQ(py_repr(Json("x'y")), "\"x'y\"");
    EXPECT_EQ(py_str(Json(nullptr)), "None");
    EXPECT_EQ(py_str(Json(true)), "True");
    EXPECT_EQ(py_str(Json(2.0)), "2.0");
    EXPECT_EQ(py_str(Json(42)), "42");
    // Strings inside a container take their repr form, even under py_str.
    EXPECT_EQ(py_str(Json::parse(R"([1, "a", null, {"k": false}])")), "[1, 'a', None, {'k': False}]");
}

}  // namespace
}  // namespace zembrel::json_values
