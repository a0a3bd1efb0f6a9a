/*
 * Drives the journal, a file holding one JSON object per line, from both ends. Events go in
 * through append_event or its checked twin, or raw text goes in through write(), and read_journal
 * and content() show what came of it. The fixture keeps the project path under the sandbox root
 * and supplies a fake clock for tests that need a known time. The last test touches no journal
 * file and checks how render_journal turns entries into text.
 */
#include "zembrel/state/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::state::journal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class JournalTest : public testing::SandboxTest {
protected:
    std::string root() const { return (sandbox.root() / "project").string(); }
    std::string path(const state::Instance& instance = "i1") const { return state::journal_path(root(), instance); }
    // Gives the bytes as stored, or an empty string when the file cannot be opened.
    std::string content(const state::Instance& instance = "i1") const {
        std::ifstream in(path(instance), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The parent folders come first because an ofstream does not create them. Opening truncates,
    // so a second write() replaces the text of the first, and the temporary stream closes before
    // the call returns.
    void write(const std::string& text) const {
        fs::create_directories(fs::path(path()).parent_path());
        std::ofstream(path(), std::ios::binary) << text;
    }
    clock::FakeClock clock{1700000000.25};
};

TEST_F(JournalTest, AppendsOneAsciiLineWithAllSevenMembers) {
    append_event(root(), "i1", {.role = "reviewer", .event = "handoff", .dispatched_by = "implementer",
                                .detail = "done:docs/design/x.md", .run_id = "r1"}, clock);
    clock.set_wall(1700000001.0);
    append_event(root(), "i1", {.role = "pl\xc3\xa4ner", .event = "stalled", .item = "\xf0\x9f\x98\x80\"/"}, clock);
    EXPECT_EQ(content(),
              "{\"ts\": 1700000000.25, \"role\": \"reviewer\", \"event\": \"handoff\", \"item\": null, "
              "\"dispatched_by\": \"implementer\", \"detail\": \"done:docs/design/x.md\", \"run_id\": \"r1\"}\n"
              "{\"ts\": 1700000001.0, \"role\": \"pl\\u00e4ner\", \"event\": \"stalled\", "
              "\"item\": \"\\ud83d\\ude00\\\"/\", \"dispatched_by\": null, \"detail\": null, \"run_id\": null}\n");
    const std::vector<Entry> entries = read_journal(root(), "i1");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].role, "pl\xc3\xa4ner");
    EXPECT_EQ(entries[1].item, "\xf0\x9f\x98\x80\"/");
}

TEST_F(JournalTest, CollapsesTheWhiteSpaceOfADetail) {
    // The text ends in U+2003, a space outside ASCII, so trimming has to know Unicode white space
    // as well.
    append_event(root(), std::nullopt, {.role = "r", .event = "e", .detail = "  one\ntwo\tthree    four \xe2\x80\x83"}, clock);
    // A detail of blanks alone collapses to an empty string but is still present; only the event
    // without a detail reads back as nullopt.
    append_event(root(), std::nullopt, {.role = "r", .event = "e", .detail = "   "}, clock);
    append_event(root(), std::nullopt, {.role = "r", .event = "e", .detail = ""}, clock);
    append_event(root(), std::nullopt, {.role = "r", .event = "e"}, clock);
    std::vector<std::optional<std::string>> details;
    for (const Entry& entry : read_journal(root(), std::nullopt)) details.push_back(entry.detail);
    EXPECT_THAT(details, ElementsAre("one two three four", "", "", std::nullopt));
}

TEST_F(JournalTest, AppendingWhereNoFileCanBeWrittenChangesNothing) {
    fs::create_directories(path());  // a directory where the journal should be
    EXPECT_NO_THROW(append_event(root(), "i1", {.role = "r", .event = "e"}, clock));
    EXPECT_TRUE(fs::is_directory(path()));
    EXPECT_THAT(read_journal(root(), "i1"), IsEmpty());

    // No directory can be made under /proc, even by root, so this append fails whoever runs the
    // test.
    setenv("ZEMBREL_STATE_HOME", "/proc/zembrel-state", 1);
    state::forget_active_project_state_dir(root());
    EXPECT_NO_THROW(append_event(root(), "i1", {.role = "r", .event = "e"}, clock));
}

TEST_F(JournalTest, TheCheckedAppendReportsWhatThePlainOneSwallows) {
    append_event_checked(root(), "i1", {.role = "r", .event = "e"}, clock);
    EXPECT_EQ(read_journal(root(), "i1").size(), 1u);
    // The file has to go first, since create_directories cannot put a directory where a regular
    // file stands.
    fs::remove(path());
    fs::create_directories(path());
    EXPECT_THROW(append_event_checked(root(), "i1", {.role = "r", .event = "e"}, clock), OsError);
}

TEST_F(JournalTest, ConcurrentAppendersLeaveOnlyWholeLines) {
    constexpr int kWriters = 64;
    constexpr int kEach = 20;
    // Long lines make it more likely that appends which are not atomic would show up as mixed
    // text.
    const std::string detail(300, 'x');
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Separate processes share no lock or buffer in memory, so whole lines must come from the
        // way the file itself is written. The child leaves by _exit, which keeps it from returning
        // into the test runner and from flushing output buffers copied from the parent.
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                append_event(root(), "i1", {.role = "w" + std::to_string(w), .event = "e", .detail = detail});
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // Reading before every child has ended would give too low a count.
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    const std::string text = content();
    std::size_t lines = 0;
    // Each pass takes the text up to the next newline. A torn tail fails the search for its
    // newline, and two mixed lines fail to parse.
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(parse_journal_line(std::string_view(text).substr(start, end - start))) << lines;
        start = end + 1;
    }
    // 64 writers times 20 events make 1280 lines, so a lost or overwritten append shows here even
    // if the remaining lines parse.
    EXPECT_EQ(lines, std::size_t{kWriters * kEach});
    EXPECT_EQ(read_journal(root(), "i1").size(), std::size_t{kWriters * kEach});
}

TEST_F(JournalTest, ReadsNothingFromAMissingJournalOrADirectory) {
    EXPECT_THAT(read_journal(root(), "i1"), IsEmpty());
    fs::create_directories(path());
    EXPECT_THAT(read_journal(root(), "i1"), IsEmpty());
}

TEST_F(JournalTest, SkipsBadLinesAndKeepsTheGoodOnes) {
    const std::string good1 = R"({"ts": 1.5, "role": "a", "event": "x"})";
    const std::string good2 = R"({"ts": 2.5, "role": "b", "event": "y"})";
    // A line needs both role and event, and its ts, if given, must be usable as a time: 1e300 is
    // refused although it is a finite double. Broken syntax, a raw tab or invalid UTF-8 in a
    // string, and 300 nested brackets also cost the whole line.
    const std::vector<std::string> bad = {
        "",
        "   ",
        "not json",
        "[1, 2]",
        R"({"event": "x"})",
        R"({"role": "a"})",
        R"({"ts": null, "role": "a", "event": "x"})",
        R"({"ts": "soon", "role": "a", "event": "x"})",
        R"({"ts": [], "role": "a", "event": "x"})",
        R"({"ts": NaN, "role": "a", "event": "x"})",
        R"({"ts": Infinity, "role": "a", "event": "x"})",
        R"({"ts": 1e400, "role": "a", "event": "x"})",
        R"({"ts": 1e300, "role": "a", "event": "x"})",
        R"({"ts": "inf", "role": "a", "event": "x"})",
        R"({"ts": 1, "role": "a", "event": "x")",
        R"({"ts": 1, "role": "a", "event": "x"} trailing)",
        "{\"ts\": 1, \"role\": \"a\xff\", \"event\": \"x\"}",
        "{\"ts\": 1, \"role\": \"a\tb\", \"event\": \"x\"}",
        R"({"ts": 1, "role": "a", "event": "x", "item": 01})",
        R"({"role": "a", "event": "x", "item": "\x"})",
        std::string(300, '[') + std::string(300, ']'),
    };
    std::string text;
    for (const std::string& line : bad) text += line + "\n";
    write(text);
    EXPECT_THAT(read_journal(root(), "i1"), IsEmpty());
    // The bad lines now stand between two good ones, so a reader that stopped at the first bad
    // line would miss good2. That last line has no newline and still counts.
    write(good1 + "\n" + text + good2);
    EXPECT_THAT(read_journal(root(), "i1"),
                ElementsAre(Entry{.ts = 1.5, .role = "a", .event = "x"}, Entry{.ts = 2.5, .role = "b", .event = "y"}));
}

TEST_F(JournalTest, ConvertsMembersTheLenientWay) {
    // The lines end in turn with a newline, with blanks and a carriage return before it, with a
    // lone carriage return, and with a vertical tab before the newline; the last has no ending.
    write("{\"role\": \"a\", \"event\": \"x\"}\n"
          "  {\"ts\": \"12.5\", \"role\": 7, \"event\": null}  \r\n"
          "{\"ts\": true, \"role\": 1.5e3, \"event\": false, \"item\": 3, \"detail\": [1, \"a\"], \"other\": {}}\r"
          "{\"ts\": \" 1_0 \", \"role\": -0, \"event\": \"\\u00e9\\ud83d\\ude00\\ud800\", \"run_id\": null}\x0b\n"
          "{\"ts\": 3, \"ts\": 4, \"role\": \"a\", \"event\": \"x\"}");
    EXPECT_THAT(read_journal(root(), "i1"),
                ElementsAre(Entry{.ts = 0.0, .role = "a", .event = "x"},
                            Entry{.ts = 12.5, .role = "7", .event = "None"},
                            Entry{.ts = 1.0, .role = "1500.0", .event = "False", .item = "3", .detail = "[1, 'a']"},
                            Entry{.ts = 10.0, .role = "0", .event = "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd"},
                            Entry{.ts = 4.0, .role = "a", .event = "x"}));
}

TEST_F(JournalTest, ReadsLinesLongerThanOneReadBlock) {
    const std::string detail(200000, 'd');
    append_event(root(), "i1", {.role = "a", .event = "x", .detail = detail}, clock);
    // The short second entry shows that reading resumes at the right byte after the very long
    // line.
    append_event(root(), "i1", {.role = "b", .event = "y"}, clock);
    const std::vector<Entry> entries = read_journal(root(), "i1");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].detail, detail);
    EXPECT_EQ(entries[1].role, "b");
}

TEST(RenderJournal, ShowsTimeRoleEventAndTheNonEmptyParts) {
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(render_journal({}), "No journal entries found.");
    // The second entry's empty item and detail are left out just like its absent dispatched_by.
    // The run_id is not shown for either entry, and the .9 of a second is dropped.
    const std::vector<Entry> entries = {
        {.ts = 0.0, .role = "planner", .event = "handoff", .item = "docs/a.md", .dispatched_by = "conductor",
         .detail = "done:docs/a.md expect=2h", .run_id = "r1"},
        {.ts = 1700000000.9, .role = "reviewer", .event = "stalled", .item = "", .dispatched_by = std::nullopt,
         .detail = "", .run_id = "r2"},
    };
    EXPECT_EQ(render_journal(entries),
              "Thu Jan  1 00:00:00 1970 planner handoff item=docs/a.md dispatched_by=conductor "
              "detail=done:docs/a.md expect=2h\n"
              "Tue Nov 14 22:13:20 2023 reviewer stalled");
    setenv("TZ", "Asia/Tokyo", 1);
    // Times are shown in the local zone and rounded down: -0.5 becomes -1, one second before
    // 09:00:00 in Tokyo. Cutting toward zero would show 09:00:00.
    EXPECT_EQ(render_journal({{.ts = -0.5, .role = "r", .event = "e"}}), "Thu Jan  1 08:59:59 1970 r e");
}

}  // namespace
}  // namespace zembrel::state::journal
