/*
 * Exercises the reading of token usage from a JSON Lines transcript in steps. The tests write
 * transcripts into a sandbox, ask for the calls after a byte offset and compare the slice that
 * comes back. That slice's offset is what the next read takes, so a run of reads carries its state
 * in that number and in the growing file. The later tests turn to how a transcript is found from a
 * path or a session id, and to the configuration directories that the search by id goes through.
 */
#include "zembrel/agents/claude_transcript.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/claude_config.hpp"

namespace zembrel::agents {
namespace {

namespace fs = std::filesystem;

// One assistant line of a transcript.
std::string assistant(const std::string& id, const std::string& model, int input, int output,
                      const std::string& extra_usage = "") {
    // The extra usage text is spliced in right after the output count, so it has to begin with a
    // comma. The three braces then close the usage, the message and the line, and the LF makes the
    // line complete for the reader.
    return R"({"type": "assistant", "uuid": "u-)" + id + R"(", "message": {"id": ")" + id + R"(", "model": ")" + model +
           R"(", "usage": {"input_tokens": )" + std::to_string(input) + R"(, "output_tokens": )" +
           std::to_string(output) + extra_usage + "}}}\n";
}

// Reads here pass no session id, so the path alone decides which transcript is read and the search
// by id stays out of these tests.
class ClaudeTranscriptTest : public testing::SandboxTest {
protected:
    std::string write(const std::string& relative, const std::string& text) {
        return sandbox.write_file(relative, text).string();
    }
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the next
    // read sees the appended text.
    void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }
    std::optional<UsageSlice> read(const std::string& path, std::int64_t offset) {
        return claude_usage_since(std::nullopt, path, offset);
    }
};

TEST_F(ClaudeTranscriptTest, ReadsCallsAfterTheOffsetUpToTheLastCompleteLine) {
    const std::string path = write("t.jsonl", assistant("m1", "claude-x", 10, 5) + assistant("m2", "claude-y", 1, 2));
    const std::optional<UsageSlice> first = read(path, 0);
    ASSERT_TRUE(first.has_value());
    // Both lines end in LF, so everything was consumed and the offset equals the file size. The
    // last two numbers of a Usage are the cache-read and cache-creation counts, zero here because
    // the lines name neither.
    EXPECT_EQ(first->offset, static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_EQ(first->calls, (std::vector<Usage>{{"m1", "claude-x", 10, 5, 0, 0}, {"m2", "claude-y", 1, 2, 0, 0}}));

    // Nothing new is still a value, with the offset unchanged and no calls. It differs from the
    // empty optional, which stands for a transcript that could not be found or read.
    EXPECT_EQ(read(path, first->offset), (UsageSlice{first->offset, {}}));  // nothing new

    // A line still being written is left for the next call.
    const std::string line = assistant("m3", "claude-x", 7, 7);
    // Just the LF is held back. The JSON is already whole, so this shows that the line end decides
    // when a line may be read, not whether it would parse.
    append(path, line.substr(0, line.size() - 1));
    EXPECT_EQ(read(path, first->offset), (UsageSlice{first->offset, {}}));
    append(path, "\n");
    // The read starts at the old offset, which the unfinished line did not move, and so gets m3
    // from its first byte.
    const std::optional<UsageSlice> second = read(path, first->offset);
    EXPECT_EQ(second->offset, static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_EQ(second->calls, (std::vector<Usage>{{"m3", "claude-x", 7, 7, 0, 0}}));

    // A transcript now shorter than the offset is read again from its start.
    const std::optional<UsageSlice> again = read(path, 1 << 30);
    // 1 << 30 lies far past these three short lines. Starting over returns calls that earlier
    // reads already gave, so all three are back.
    EXPECT_EQ(again->calls.size(), 3u);
    EXPECT_EQ(again->offset, static_cast<std::int64_t>(fs::file_size(path)));
}

// A transcript larger than one read: lines that straddle the reads and a line longer than the
// buffer are each accounted once, and the offset stops before a last line without its LF.
TEST_F(ClaudeTranscriptTest, LinesAcrossReadsAndLongerThanTheBufferAreReadWhole) {
    // A filler line is 225 bytes long: 41 before the padding, 180 of padding and 4 after it. The
    // loop below stops at 4660 lines, or 1048500 bytes, which is 76 short of 1 MiB. The m1 line is
    // longer than 76 bytes and so crosses that mark. Changing the filler's length can move m1 off
    // the boundary.
    const std::string filler = R"({"type": "user", "message": {"content": ")" + std::string(180, 'x') + "\"}}\n";
    std::string text;
    while (text.size() < (1u << 20) - 100) text += filler;
    text += assistant("m1", "claude-x", 1, 1);  // across the first read's end
    // 5 << 19 is 2621440 bytes, two and a half times 1 MiB, all in one string. It sits among the
    // usage members under a name that is no count, so m2 still comes out as 2 and 2.
    text += assistant("m2", "claude-x", 2, 2, R"(, "note": ")" + std::string(5u << 19, 'y') + "\"");
    text += assistant("m3", "claude-y", 3, 3);
    const std::string complete = text;
    // The last line is cut by its LF only, and complete keeps the length without it as the
    // expected offset.
    const std::string tail = assistant("m4", "claude-y", 4, 4);
    text += tail.substr(0, tail.size() - 1);
    const std::string path = write("t.jsonl", text);

    const std::optional<UsageSlice> slice = read(path, 0);
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(slice->offset, static_cast<std::int64_t>(complete.size()));
    EXPECT_EQ(slice->calls, (std::vector<Usage>{{"m1", "claude-x", 1, 1, 0, 0},
                                                {"m2", "claude-x", 2, 2, 0, 0},
                                                {"m3", "claude-y", 3, 3, 0, 0}}));
    // From inside the file: the read starts at the offset given.
    const std::size_t second = complete.find(assistant("m3", "claude-y", 3, 3));
    // The offset is the first byte of the m3 line, found by its full text. Filler, m1 and m2 lie
    // before it and m4 has no LF, so m3 is the single call left.
    EXPECT_EQ(read(path, static_cast<std::int64_t>(second))->calls, (std::vector<Usage>{{"m3", "claude-y", 3, 3, 0, 0}}));
}

TEST_F(ClaudeTranscriptTest, MergesLinesOfOneCallAndSkipsLinesThatDoNotCount) {
    // Lines that give no call: another type, usage missing or not an object, a model that is
    // missing, a number or "<synthetic>", JSON that is no object, an empty line and a torn one. An
    // empty model string does count. Counts are converted leniently: "20" gives 20, 2.9 gives 2,
    // true gives 1 and null gives 0. A lone CR ends a line too, so the last two objects are read
    // apart.
    const std::string text =
        assistant("a", "claude-x", 1, 1) + assistant("b", "claude-y", 2, 2) +
        assistant("a", "claude-x", 1, 9, R"(, "cache_read_input_tokens": 100, "cache_creation_input_tokens": "20")") +
        R"({"type": "user", "message": {"id": "u", "model": "m", "usage": {"input_tokens": 1}}})" "\n"
        R"({"type": "assistant", "message": {"id": "nousage", "model": "m"}})" "\n"
        R"({"type": "assistant", "message": {"id": "badusage", "model": "m", "usage": 5}})" "\n"
        R"({"type": "assistant", "message": {"id": "nomodel", "usage": {}}})" "\n"
        R"({"type": "assistant", "message": {"id": "synthetic", "model": "<synthetic>", "usage": {}}})" "\n"
        R"({"type": "assistant", "message": {"id": "numbermodel", "model": 3, "usage": {}}})" "\n"
        "[1, 2]\n7\nnull\n\n{torn\n"
        R"({"type": "assistant", "uuid": "only-uuid", "message": {"model": "", "usage": {"input_tokens": 2.9, "output_tokens": true}}})" "\n"
        R"({"type": "assistant", "message": {"model": "m", "usage": {"input_tokens": null}}})" "\r\n"
        R"({"type": "assistant", "message": {"id": 42, "model": "m", "usage": {}}})" "\r"
        R"({"type": "assistant", "message": {"model": "m", "usage": {}}})" "\n";
    const std::optional<UsageSlice> slice = read(write("t.jsonl", text), 0);
    ASSERT_TRUE(slice.has_value());
    // The second line for "a" replaces the counts of the first but keeps its place ahead of "b". A
    // call without an id takes the line's uuid, and without that the number of calls collected
    // before it: three precede "3", and five precede "5". A numeric id becomes its text.
    EXPECT_EQ(slice->calls, (std::vector<Usage>{
                                {"a", "claude-x", 1, 9, 100, 20},
                                {"b", "claude-y", 2, 2, 0, 0},
                                {"only-uuid", "", 2, 1, 0, 0},
                                {"3", "m", 0, 0, 0, 0},
                                {"42", "m", 0, 0, 0, 0},
                                {"5", "m", 0, 0, 0, 0},
                            }));
}

// The counts and keys that a walk of the line reads without parsing agree with the parsed
// values wherever the two could part: a count named twice, a negative one, one out of range, an
// id with an escape or empty.
TEST_F(ClaudeTranscriptTest, CountsAndKeysReadWithoutParsingAgreeWithTheParsedValues) {
    // The capture has to exist before the read, since the warning is logged during it.
    testing::LogCapture log;
    const std::string text =
        R"({"type": "assistant", "message": {"id": "d", "model": "m", "usage": {"input_tokens": 1, "input_tokens": 5}}})" "\n"
        R"({"type": "assistant", "message": {"id": "e\u0031", "model": "m", "usage": {"output_tokens": -3}}})" "\n"
        R"({"type": "assistant", "uuid": "u7", "message": {"id": "", "model": "m", "usage": {"cache_read_input_tokens": 7}}})" "\n"
        R"({"type": "assistant", "message": {"id": "big", "model": "m", "usage": {"input_tokens": 9223372036854775808}}})" "\n"
        R"({"type": "assistant", "message": {"id": "max", "model": "m", "usage": {"cache_creation_input_tokens": 9223372036854775807, "input_tokens": 0}}})" "\n";
    const std::optional<UsageSlice> slice = read(write("t.jsonl", text), 0);
    ASSERT_TRUE(slice.has_value());
    // The call "big" is dropped whole rather than clamped to the largest value, and it accounts
    // for the one warning below.
    EXPECT_EQ(slice->calls, (std::vector<Usage>{
                                {"d", "m", 5, 0, 0, 0},
                                {"e1", "m", 0, -3, 0, 0},
                                {"u7", "m", 0, 0, 7, 0},
                                {"max", "m", 0, 0, 0, 9223372036854775807},
                            }));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("integer out of range"), std::string::npos) << log.lines[0];
}

TEST_F(ClaudeTranscriptTest, ACallIsCountedOnceHoweverItsLineSpellsTheNamesThatMarkIt) {
    // JSON may write any letter as an escape: a line that spells "assistant" or "usage" so still
    // counts, and lines that only mention the names in their text do not.
    const std::string text =
        R"({"type":"assistant","message":{"id":"compact","model":"m","usage":{"input_tokens":1}}})" "\n"
        R"({"type": "\u0061ssistant", "message": {"id": "e1", "model": "m", "usage": {"input_tokens": 2}}})" "\n"
        R"({"type": "assistant", "message": {"id": "e2", "model": "m", "usag\u0065": {"input_tokens": 3}}})" "\n"
        R"({"type": "\u0041ssistant", "message": {"id": "upper", "model": "m", "usage": {"input_tokens": 4}}})" "\n"
        R"({"type": "user", "message": {"content": "an \"assistant\" line's \"usage\" \u001b[0m"}})" "\n"
        R"({"type": "user", "message": {"id": "u", "model": "m", "content": "assistant", "usage": {"input_tokens": 5}}})" "\n"
        R"({"type": "assistant", "message": {"id": "compact", "model": "m", "usage": {"input_tokens": 6}}})" "\n"
        // Read as a parser reads them: the last of two members of one name counts, a literal JSON
        // lacks spoils the line, a lone surrogate is taken as U+FFFD.
        R"({"type": "user", "type": "assistant", "message": {"id": "twice", "model": "m", "usage": {"input_tokens": 1}, "usage": {"input_tokens": 7}}})" "\n"
        R"({"type": "assistant", "message": {"id": "nan", "model": "m", "usage": {"input_tokens": NaN}}})" "\n"
        R"({"type": "assistant", "message": {"id": "lone", "model": "m\ud800", "usage": {"input_tokens": 8}}})" "\n";
    const std::optional<UsageSlice> slice = read(write("t.jsonl", text), 0);
    ASSERT_TRUE(slice.has_value());
    // "compact" comes twice with different spacing and ends with the later count, 6, in its first
    // place. "twice" has a second type and a second usage, and both override the first. The bytes
    // ef bf bd are U+FFFD in UTF-8.
    EXPECT_EQ(slice->calls, (std::vector<Usage>{
                                {"compact", "m", 6, 0, 0, 0},
                                {"e1", "m", 2, 0, 0, 0},
                                {"e2", "m", 3, 0, 0, 0},
                                {"twice", "m", 7, 0, 0, 0},
                                {"lone", "m\xef\xbf\xbd", 8, 0, 0, 0},
                            }));
    // Skipped lines are consumed as well, so the next read does not meet them again.
    EXPECT_EQ(slice->offset, static_cast<std::int64_t>(text.size()));
}

TEST_F(ClaudeTranscriptTest, ALineWithABadTokenCountIsSkippedWithAWarningAndPassedOver) {
    testing::LogCapture log;
    // "lots" cannot be converted as "20" can, and it costs the whole call, its valid counts of 1
    // and 1 included.
    const std::string text = assistant("a", "m", 1, 1, R"(, "cache_read_input_tokens": "lots")") +
                             assistant("b", "m", 2, 2);
    const std::string path = write("t.jsonl", text);
    const std::optional<UsageSlice> slice = read(path, 0);
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(slice->calls, (std::vector<Usage>{{"b", "m", 2, 2, 0, 0}}));
    // The offset passes the bad line, so its warning is not repeated by a later read from there.
    EXPECT_EQ(slice->offset, static_cast<std::int64_t>(text.size()));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("invalid literal for int() with base 10: 'lots'"), std::string::npos) << log.lines[0];
}

TEST_F(ClaudeTranscriptTest, FindsTheTranscriptByPathOrBySessionIdUnderTheConfigDirectories) {
    // Two projects hold an s1.jsonl. The one in b-proj is expected, not the empty one in c-proj.
    const std::string first = write("home/.claude/projects/b-proj/s1.jsonl", assistant("x", "m", 1, 1));
    write("home/.claude/projects/a-proj/other.jsonl", "");
    write("home/.claude/projects/c-proj/s1.jsonl", "");
    // A sibling of .claude counts as a configuration directory when it holds settings.json;
    // without this file s2 would not be found.
    write("home/.claude-work/settings.json", "{}");
    const std::string work = write("home/.claude-work/projects/.hidden/s2.jsonl", "");
    EXPECT_EQ(claude_transcript("s1", std::nullopt), first);
    // A path that does not exist, or an empty one, falls back to the search by session id.
    EXPECT_EQ(claude_transcript("s1", (sandbox.root() / "missing.jsonl").string()), first);
    EXPECT_EQ(claude_transcript("s2", ""), work);
    EXPECT_EQ(claude_transcript("nothing", std::nullopt), std::nullopt);
    // An id with a path step, with a space or with no characters finds nothing.
    EXPECT_EQ(claude_transcript("../s1", std::nullopt), std::nullopt);
    EXPECT_EQ(claude_transcript("s 1", std::nullopt), std::nullopt);
    EXPECT_EQ(claude_transcript("", std::nullopt), std::nullopt);
    const std::string given = write("elsewhere/t.jsonl", "");
    // An existing path wins over the id, although s1 has a transcript of its own.
    EXPECT_EQ(claude_transcript("s1", given), given);
    EXPECT_EQ(claude_usage_since("s1", std::nullopt, 0)->calls.size(), 1u);
    EXPECT_EQ(claude_usage_since("nothing", std::nullopt, 0), std::nullopt);
    fs::create_directories(sandbox.home() / ".claude/projects/a-proj/s3.jsonl");
    EXPECT_EQ(claude_usage_since("s3", std::nullopt, 0), std::nullopt);  // a directory cannot be read
}

TEST_F(ClaudeTranscriptTest, ConfigDirectoriesComeFromTheEnvironmentOrTheHomeDirectory) {
    const std::string home = sandbox.home().string();
    EXPECT_EQ(claude_config_dirs(), std::vector<std::string>{home + "/.claude"});
    write("home/.claude-b/settings.json", "{}");
    write("home/.claude-a/notes.txt", "");
    write("home/.claudefile", "");
    // .claude-a lacks settings.json and .claudefile is a plain file, so neither is listed.
    EXPECT_EQ(claude_config_dirs(), (std::vector<std::string>{home + "/.claude", home + "/.claude-b"}));
    ::setenv("CLAUDE_CONFIG_DIR", "~/.claude-b", 1);
    // The tilde is expanded and the named directory moves to the front. It is not listed a second
    // time as a sibling of .claude.
    EXPECT_EQ(claude_config_dirs(), (std::vector<std::string>{home + "/.claude-b", home + "/.claude"}));
    fs::create_symlink(home + "/.claude-b", home + "/link");
    ::setenv("CLAUDE_CONFIG_DIR", (home + "/link").c_str(), 1);
    // The link leads to .claude-b. The list keeps the spelling that was given and leaves out the
    // directory behind it as a duplicate.
    EXPECT_EQ(claude_config_dirs(), (std::vector<std::string>{home + "/link", home + "/.claude"}));
    ::setenv("ZEMBREL_CONFIG_DIRS", "/x::~/y", 1);
    // ZEMBREL_CONFIG_DIRS replaces the whole list, even with CLAUDE_CONFIG_DIR still set. Its
    // entries are split at colons, and the empty one between the two colons is dropped.
    EXPECT_EQ(claude_config_dirs(), (std::vector<std::string>{"/x", home + "/y"}));
    ::setenv("ZEMBREL_CONFIG_DIRS", ":", 1);
    // Set but holding only empty entries, the variable gives an empty list and no return to the
    // defaults.
    EXPECT_TRUE(claude_config_dirs().empty());
}

}  // namespace
}  // namespace zembrel::agents
