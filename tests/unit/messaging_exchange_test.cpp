/*
 * Checks the files that asker and replier exchange: a question as one JSON line, a reply as raw
 * text, and an in-flight record holding an id, all below the asks directory of a project instance.
 * Writers are checked against the bytes on disk and readers against files planted by hand, so
 * neither side can hide a mistake of the other. Reading answers bad content or a bad name with
 * nothing, while writing under a bad name throws.
 */
#include "zembrel/messaging/exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::messaging {
namespace {

namespace fs = std::filesystem;

class ExchangeTest : public testing::SandboxTest {
protected:
    std::string root() const { return (sandbox.root() / "project").string(); }
    // Binary mode keeps carriage returns as they are, which the reply tests depend on.
    static std::string content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Plants bytes that the writers would not produce, such as broken JSON, and creates the
    // directories since no writer has run before it.
    static void put(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::vector<std::string> names_in(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to compare as a list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A fixed time makes the "ts" field, and with it the whole line, predictable.
    clock::FakeClock clock{1700000000.0};
};

TEST_F(ExchangeTest, AQuestionIsOneAsciiJsonLineThatReadsBackAsGiven) {
    _write_question(root(), "i1", "abc123", "planner", "reviewer", "\xc3\xa9\nx", clock);
    const std::string path = _question_path(root(), "i1", "abc123");
    EXPECT_EQ(path, asks_dir(root(), "i1") + "/abc123.question");
    EXPECT_EQ(content(path),
              R"({"asker": "planner", "target": "reviewer", "text": "\u00e9\nx", "ts": 1700000000.0})");
    const std::optional<Question> question = _read_question(root(), "i1", "abc123");
    ASSERT_TRUE(question);
    EXPECT_EQ((*question)["text"], "\xc3\xa9\nx");
    EXPECT_EQ((*question)["asker"], "planner");
    // Published whole: nothing but the question itself is left in the directory.
    EXPECT_EQ(names_in(asks_dir(root(), "i1")), std::vector<std::string>{"abc123.question"});
}

TEST_F(ExchangeTest, NoInstanceAndTheEmptyInstanceBothMeanTheProjectsOwnDirectory) {
    EXPECT_EQ(asks_dir(root(), std::nullopt), asks_dir(root(), ""));
    // An empty instance must not add a path part of its own, or asker and replier could look in
    // different places for one project.
    EXPECT_EQ(asks_dir(root(), std::nullopt), state::session_marker_dir(root(), std::nullopt) + "/asks");
    EXPECT_NE(asks_dir(root(), "i1"), asks_dir(root(), std::nullopt));
}

TEST_F(ExchangeTest, OnlyAnObjectNamingTwoKnownRolesIsAQuestion) {
    const std::string path = _question_path(root(), "i1", "q");
    // "text" and "ts" may be absent, the two roles may not. Among the refused are JSON cut off in
    // mid-string, an empty file and the byte ff, which is not valid UTF-8.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"asker": "planner", "target": "reviewer"})", true},
        {R"({"asker": "planner", "target": "reviewer", "text": "t", "ts": 1})", true},
        {"null", false},
        {"[1, 2]", false},
        {"7", false},
        {R"({"asker": "planner"})", false},
        {R"({"target": "reviewer"})", false},
        {R"({"asker": "planner", "target": "rev)", false},
        {"", false},
        {"{\"asker\": \"planner\", \"target\": \"reviewer\", \"text\": \"\xff\"}", false},
        // Names that are no roles never become parts of a path.
        {R"({"asker": "../../x", "target": "reviewer"})", false},
        {R"({"asker": "planner", "target": 3})", false},
    };
    for (const auto& [text, valid] : cases) {
        put(path, text);
        EXPECT_EQ(_read_question(root(), "i1", "q").has_value(), valid) << text;
    }
    fs::remove(path);
    EXPECT_FALSE(_read_question(root(), "i1", "q"));
    // The file has to be removed before a directory can take its name. Reading the directory
    // yields no question rather than an error.
    fs::create_directories(path);
    EXPECT_FALSE(_read_question(root(), "i1", "q"));
}

TEST_F(ExchangeTest, AReplyReadsBackUntrimmedWithLineFeedsOnly) {
    // Both "\r\n" and a lone "\r" become one line feed. In the last case the "\r" after b counts
    // by itself and the "\r\n" after it as one, giving two line feeds before c.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"yes", "yes"},
        {"\n\n  two blank lines before \n\n", "\n\n  two blank lines before \n\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r\r\nc", "a\nb\n\nc"},
    };
    for (const auto& [written, read] : cases) {
        _write_reply(root(), "i1", "r", written);
        // The file keeps the text exactly as written. Line ends are converted when it is read.
        EXPECT_EQ(content(_reply_path(root(), "i1", "r")), written);
        EXPECT_EQ(_read_reply(root(), "i1", "r"), read) << written;
    }
    // Must precede the directory made below, which would be listed too. It also shows that
    // repeated writes leave no temporary file behind.
    EXPECT_EQ(names_in(asks_dir(root(), "i1")), std::vector<std::string>{"r.reply"});
    EXPECT_EQ(_read_reply(root(), "i1", "missing"), std::nullopt);
    fs::create_directories(_reply_path(root(), "i1", "dir"));
    EXPECT_EQ(_read_reply(root(), "i1", "dir"), std::nullopt);
}

TEST_F(ExchangeTest, AReplyReplacesALinkAtItsNameAndNeverWritesThroughIt) {
    const fs::path outside = sandbox.root() / "outside.txt";
    std::ofstream(outside) << "keep";
    // The link is created before any reply is written, so its directory has to be made here.
    fs::create_directories(asks_dir(root(), "i1"));
    fs::create_symlink(outside, _reply_path(root(), "i1", "r"));
    _write_reply(root(), "i1", "r", "answer");
    EXPECT_EQ(content(outside.string()), "keep");
    // The reply takes over the name itself. Opening the link for writing would have overwritten
    // the file it points to.
    EXPECT_FALSE(fs::is_symlink(_reply_path(root(), "i1", "r")));
    EXPECT_EQ(_read_reply(root(), "i1", "r"), "answer");
}

TEST_F(ExchangeTest, TheInFlightRecordHoldsTheIdWhileTheQuestionIsOpen) {
    const std::string path = _inflight_path(root(), "i1", "reviewer", "planner");
    // The name reads target first, then asker, in the order of the arguments.
    EXPECT_EQ(path, asks_dir(root(), "i1") + "/inflight/reviewer-from-planner");
    EXPECT_EQ(_read_inflight(root(), "i1", "reviewer", "planner"), std::nullopt);
    _write_inflight(root(), "i1", "reviewer", "planner", "abc");
    EXPECT_EQ(content(path), "abc");
    EXPECT_EQ(_read_inflight(root(), "i1", "reviewer", "planner"), "abc");
    // The pair has a direction: the same two roles the other way round are a different record.
    EXPECT_EQ(_read_inflight(root(), "i1", "planner", "reviewer"), std::nullopt);
    // White space around the id is dropped, and a record holding nothing else counts as absent, so
    // no ask is refused over an empty id.
    put(path, "abc\n");
    EXPECT_EQ(_read_inflight(root(), "i1", "reviewer", "planner"), "abc");
    put(path, " \n\t");
    EXPECT_EQ(_read_inflight(root(), "i1", "reviewer", "planner"), std::nullopt);
    _clear_inflight(root(), "i1", "reviewer", "planner");
    EXPECT_FALSE(fs::exists(path));
    _clear_inflight(root(), "i1", "reviewer", "planner");  // nothing there: no error
}

TEST_F(ExchangeTest, NamesThatWouldLeaveTheAsksDirectoryAreRefused) {
    // Each of these would name a directory or lead to another one once joined to the asks path.
    // Building a path or writing throws, whereas reading treats the id as one without an answer.
    for (const std::string id : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE(is_plain_ask_id(id)) << id;
        EXPECT_THROW(_reply_path(root(), "i1", id), InvalidValue) << id;
        EXPECT_THROW(_write_reply(root(), "i1", id, "x"), InvalidValue) << id;
        EXPECT_EQ(_read_reply(root(), "i1", id), std::nullopt) << id;
    }
    // Three dots are an ordinary file name. The special ones are "." and "..".
    EXPECT_TRUE(is_plain_ask_id("..."));
    EXPECT_THROW(_inflight_path(root(), "i1", "a/b", "planner"), InvalidValue);
    // Clearing tolerates names for which building the path throws, so a clean-up step cannot fail
    // on them.
    EXPECT_NO_THROW(_clear_inflight(root(), "i1", "../..", "x"));
}

TEST_F(ExchangeTest, OneLineMakesEveryRunOfWhiteSpaceOneBlank) {
    EXPECT_EQ(_one_line("  one\ttwo\n\xc2\xa0three  "), "one two three");
    EXPECT_EQ(_one_line(" \n\t "), "");
    EXPECT_EQ(_one_line(""), "");
    // Covers the ideographic space, the line separator and the control character 1c. The literals
    // are split because a hex escape takes in every hex digit that follows, so "\x80" directly
    // before b would read as one longer escape.
    EXPECT_EQ(_one_line("a\xe3\x80\x80" "b\xe2\x80\xa8" "c\x1c" "d"), "a b c d");
}

}  // namespace
}  // namespace zembrel::messaging
