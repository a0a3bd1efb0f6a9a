/*
 * Parses TOML text into ordered JSON and checks that each level keeps its keys in the order of the
 * text, and that bad text fails with an error naming its place.
 */
#include "zembrel/support/toml_doc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrel::toml_doc {
namespace {

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

TEST(TomlDoc, KeepsTheOrderInWhichKeysAreWritten) {
    const auto doc = parse(R"(
        zeta = 1
        alpha = "a"
        [models.mid]
        b = 2
        a = 1.5
        [models.first]
        list = [1, "x", true]
        inline = { y = 1, x = 2 }
        [efforts]
        when = 1979-05-27
    )");
    // Both [models.…] headers share one "models" entry, which stands where the first of them was
    // written.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"zeta", "alpha", "models", "efforts"}));
    EXPECT_EQ(keys(doc["models"]), (std::vector<std::string>{"mid", "first"}));
    EXPECT_EQ(keys(doc["models"]["mid"]), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(keys(doc["models"]["first"]["inline"]), (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(doc["models"]["mid"]["b"], 2);
    EXPECT_EQ(doc["models"]["mid"]["a"], 1.5);
    EXPECT_EQ(doc["models"]["first"]["list"], nlohmann::ordered_json::parse(R"([1, "x", true])"));
    // JSON has no date type, so a TOML date comes out as text.
    EXPECT_EQ(doc["efforts"]["when"], "1979-05-27");
}

TEST(TomlDoc, ASyntaxErrorNamesItsPlace) {
    try {
        parse("a = 1\n[broken\n");
        FAIL() << "no error";
    } catch (const SyntaxError& error) {
        const std::string text = error.what();
        // The unclosed header is on the second line; the column number is left open.
        EXPECT_NE(text.find("(at line 2, column"), std::string::npos) << text;
    }
    EXPECT_THROW(parse("a = 1\na = 2\n"), InvalidValue);
}

}  // namespace
}  // namespace zembrel::toml_doc
