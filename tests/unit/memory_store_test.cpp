/*
 * Checks a store that keeps project facts as one Markdown file per fact beside an index file.
 * Recording turns the summary into a slug, writes the fact and rewrites the index; reading goes
 * back to the fact files themselves, with their modification times as dates. Forgetting a fact
 * removes its file and updates the index. The tests also hold the store to its limits: odd slugs,
 * links and a blocked directory must not let it change files elsewhere or report a write that
 * failed.
 */
#include "zembrel/memory/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/memory/listing.hpp"
#include "zembrel/memory/pointer.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::memory {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed moment passed in as the current time. Expected dates go through local_date(), so the
// tests do not depend on the machine's time zone.
constexpr double kNow = 1700000000.0;

using testing::slurp;

// Keeps the nanoseconds as a fraction, because written_at is compared with this value for exact
// equality.
double mtime(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Sets access and modification time to whole seconds, which lets tests choose the order in which
// facts are listed.
void set_mtime(const fs::path& path, double seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class MemoryStoreTest : public testing::SandboxTest {
protected:
    std::string root() const { return (sandbox.root() / "project").string(); }
    fs::path dir() const { return state::memory_dir(root()); }
    fs::path index() const { return state::memory_index_path(root()); }
    // Puts a file into the memory directory directly, without record(), so the index is not
    // rewritten. The stream is a temporary that closes at the end of its statement; the time has
    // to be set after that, or the write would replace it.
    void place(const std::string& name, const std::string& text, double when) const {
        fs::create_directories(dir());
        std::ofstream(dir() / name, std::ios::binary) << text;
        set_mtime(dir() / name, when);
    }
    // Returns the slugs in the order read_all() gives them, so it serves for checking order as
    // well as content.
    std::vector<std::string> slugs() const {
        std::vector<std::string> found;
        for (const Fact& fact : read_all(root())) found.push_back(fact.slug);
        return found;
    }
};

TEST(MemorySlugTest, KeepsOnlyLowerCaseLettersAndDigitsJoinedByHyphens) {
    // Runs of other characters become one hyphen, with none at the ends, and an empty result
    // becomes "fact". The limit is 48 characters: the long sentence would have a hyphen as its
    // 48th, which is dropped to leave 47. The split literals keep a letter such as b in "ber" from
    // being read as part of the hex escape before it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Tests run with make check", "tests-run-with-make-check"},
        {"  \xc3\x9c" "ber Build  ", "ber-build"},
        {"Deploys go through ./ship.sh only", "deploys-go-through-ship-sh-only"},
        {"!!!", "fact"},
        {"", "fact"},
        {"   ", "fact"},
        {"tests run with make check!", "tests-run-with-make-check"},
        // The Kelvin sign lower-cases to an ASCII k; the dotted capital I to i and a combining dot.
        {"\xe2\x84\xaa" "elvin", "kelvin"},
        {"\xc4\xb0x", "i-x"},
        {"The staging database is reset every night at 02:00 UTC by cron",
         "the-staging-database-is-reset-every-night-at-02"},
        {std::string(60, 'a'), std::string(48, 'a')},
    };
    for (const auto& [summary, slug] : cases) EXPECT_EQ(slugify(summary), slug) << summary;
}

TEST_F(MemoryStoreTest, RecordsAFactAndItsIndexByteForByte) {
    // The blanks around the source are trimmed before it is written, and with no body given the
    // summary is used as the body too.
    const std::optional<std::string> path =
        record(root(), "Tests run with make check", {.source = " docs/plan.md ", .now = kNow});
    const fs::path fact = dir() / "tests-run-with-make-check.md";
    ASSERT_EQ(path, fact.string());
    EXPECT_EQ(slurp(fact), "# Tests run with make check\n\nRecorded " + local_date(kNow) +
                               " from docs/plan.md\n\nTests run with make check\n");
    // The date in the index is that of the file's modification time, while the Recorded line
    // inside the fact uses the time passed in.
    EXPECT_EQ(slurp(index()),
              "# Project memory\n"
              "\n"
              "Facts about this project that every role starts from. One line per entry; open\n"
              "an entry's file only when it bears on what you are doing.\n"
              "\n"
              "Facts only - never another role's reasoning. Correct a wrong entry rather than\n"
              "adding a second one that disagrees with it.\n"
              "\n"
              "- [Tests run with make check](tests-run-with-make-check.md) \xe2\x80\x94 " +
                  local_date(mtime(fact)) + "\n");
    // Owner-only, like every file under the state home, and no temporary file left beside it.
    EXPECT_EQ(fs::status(fact).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(slugs(), ElementsAre("tests-run-with-make-check"));
    // Two entries, the fact and its index; a leftover temporary file would make it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
}

TEST_F(MemoryStoreTest, RecordingTheSameSlugAgainReplacesTheFact) {
    // The summaries differ in case and punctuation but give the same slug, so the second call
    // writes to the same file. Nothing of the first is merged in: its body goes, and so does its
    // source.
    record(root(), "Tests run with make check", {.body = "first", .source = "a", .now = kNow});
    record(root(), "tests run with make check!", {.body = "second", .now = kNow + 86400 * 3});
    EXPECT_EQ(slurp(dir() / "tests-run-with-make-check.md"),
              "# tests run with make check!\n\nRecorded " + local_date(kNow + 86400 * 3) + "\n\nsecond\n");
    EXPECT_THAT(slugs(), ElementsAre("tests-run-with-make-check"));
}

TEST_F(MemoryStoreTest, StoresEmptyAndBlankSummariesAndBodies) {
    record(root(), "   ", {.now = kNow});
    // A blank summary leaves an empty title, and the file is named after the fallback slug.
    EXPECT_EQ(slurp(dir() / "fact.md"), "# \n\nRecorded " + local_date(kNow) + "\n\n\n");
    // On reading, the empty title is replaced by the slug, so a listing still has something to
    // show.
    EXPECT_EQ(read_all(root()).front().summary, "fact");
    // A body of only blanks is kept as such and written as an empty body line.
    record(root(), "Blank body", {.body = "   ", .now = kNow});
    EXPECT_EQ(slurp(dir() / "blank-body.md"), "# Blank body\n\nRecorded " + local_date(kNow) + "\n\n\n");
    // The one slug that would be the index on a file system that ignores case is kept apart.
    EXPECT_EQ(record(root(), "Memory", {.now = kNow}), (dir() / "memory-fact.md").string());
}

TEST_F(MemoryStoreTest, ReadsBackWhatItWrote) {
    record(root(), "Build with ninja", {.body = "  line one\nline two  ", .source = "notes from the user", .now = kNow});
    const std::vector<Fact> facts = read_all(root());
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].summary, "Build with ninja");
    EXPECT_EQ(facts[0].source, "notes from the user");
    // Blanks at the two ends of the body are lost, while the line break inside it is kept.
    EXPECT_EQ(facts[0].body, "line one\nline two");
    // The date read back is the file's own modification time, not the value passed as now.
    EXPECT_EQ(facts[0].written_at, mtime(dir() / "build-with-ninja.md"));
}

TEST(MemoryParseTest, ReadsAnyText) {
    struct Case {
        std::string text;
        std::string summary;
        std::string source;
        std::string body;
    };
    // Without a title the slug is the summary and the text is the body. An empty title is passed
    // over for the next one. The source is what follows the first "from", so "a from b" stays
    // whole. When two Recorded lines give a source the later one counts, and the body starts after
    // it, which drops the x. Carriage returns and the vertical tab also end lines.
    const std::vector<Case> cases{
        {"no title\nat all", "slug", "", "no title\nat all"},
        {"# Title\nbody here\n", "Title", "", "body here"},
        {"# \n# Second\n\nRecorded 2026-01-01 from a from b\n\nbody", "Second", "a from b", "body"},
        {"# T\n\nRecorded 2026-01-01\n\nx\nRecorded later from the user\ny\n", "T", "the user", "y"},
        {"# T\r\nRecorded 1 from s\r\nA\x0b" "B", "T", "s", "A\nB"},
    };
    for (const Case& c : cases) {
        const Fact fact = _parse("slug", c.text, 5.0);
        EXPECT_EQ(fact.summary, c.summary) << c.text;
        EXPECT_EQ(fact.source, c.source) << c.text;
        EXPECT_EQ(fact.body, c.body) << c.text;
        EXPECT_EQ(fact.written_at, 5.0);
    }
}

TEST_F(MemoryStoreTest, ListsFactFilesNewestFirstAndNothingElse) {
    EXPECT_THAT(read_all(root()), IsEmpty());
    EXPECT_FALSE(fs::exists(dir()));  // a read never creates the directory

    place("a.md", "# A\n", kNow);
    // Same time as a.md, so this pair tests ties. The expected order, a-b before a, is that of the
    // file names, where the hyphen sorts before the dot, and not that of the slugs.
    place("a-b.md", "# A-B\n", kNow);
    place("Notes.md", "# N\n", kNow + 10);
    place("notes.txt", "# T\n", kNow + 20);
    // The index is the newest file here and still must not be listed as a fact. The text file
    // before it and the directory named folder.md further down are left out as well.
    place("MEMORY.md", "# Project memory\n", kNow + 30);
    place("broken.md", "# \xff\xfe bytes\n", kNow - 10);
    fs::create_directories(dir() / "folder.md");
    EXPECT_THAT(slugs(), ElementsAre("Notes", "a-b", "a", "broken"));
    // The two undecodable bytes become two replacement characters, and the file stays readable
    // instead of being skipped.
    EXPECT_EQ(read_all(root()).back().summary, "\xef\xbf\xbd\xef\xbf\xbd bytes");
}

TEST_F(MemoryStoreTest, ForgetsOneFactAndRewritesTheIndex) {
    record(root(), "Keep me", {.now = kNow});
    record(root(), "Drop me", {.now = kNow});
    EXPECT_TRUE(forget(root(), "drop-me"));
    EXPECT_THAT(slugs(), ElementsAre("keep-me"));
    EXPECT_THAT(slurp(index()), ::testing::Not(::testing::HasSubstr("Drop me")));

    // Forgetting something already gone returns false and leaves the index text as it was.
    const std::string before = slurp(index());
    EXPECT_FALSE(forget(root(), "drop-me"));
    EXPECT_EQ(slurp(index()), before);

    EXPECT_TRUE(forget(root(), "keep-me"));
    // With the last fact gone the index file remains and carries a note in place of entries, so
    // its existence alone does not mean there is memory.
    EXPECT_THAT(slurp(index()), ::testing::EndsWith("adding a second one that disagrees with it.\n\n_Nothing recorded yet._\n"));
    EXPECT_FALSE(has_memory(root()));
    EXPECT_EQ(prefill_pointer(root()), "");
}

TEST_F(MemoryStoreTest, ForgetRemovesNothingOutsideTheMemoryDirectory) {
    record(root(), "Keep me", {.now = kNow});
    // Placed beside the memory directory, exactly where the slug ../x would lead once .md is
    // added.
    const fs::path outside = dir().parent_path() / "x.md";
    std::ofstream(outside) << "not a fact";
    const std::string before = slurp(index());
    // The length 3 keeps the zero byte inside the string; built from the plain literal it would
    // end after a. The last two names stand for the index itself, the lower-case one on a file
    // system that ignores case.
    const std::vector<std::string> refused{"../x", "/etc/passwd", ".", "..", std::string("a\0b", 3), "MEMORY", "memory"};
    for (const std::string& slug : refused) {
        EXPECT_FALSE(forget(root(), slug)) << slug;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(slurp(index()), before);
}

TEST_F(MemoryStoreTest, ALinkNeverRedirectsAWrite) {
    const fs::path elsewhere = sandbox.root() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "target.md") << "theirs";

    // A link in place of a fact file is replaced by the fact, its target untouched.
    fs::create_directories(dir());
    // The link's name is the one the summary "Linked" will be stored under, so the write meets the
    // link.
    fs::create_symlink(elsewhere / "target.md", dir() / "linked.md");
    ASSERT_TRUE(record(root(), "Linked", {.now = kNow}));
    EXPECT_FALSE(fs::is_symlink(dir() / "linked.md"));
    EXPECT_EQ(slurp(elsewhere / "target.md"), "theirs");

    // A link in place of the memory directory takes no write and no removal.
    fs::remove_all(dir());
    // Now the directory itself is a link. The slug "target" matches a file that exists behind it,
    // so following the link would overwrite or delete that file.
    fs::create_directory_symlink(elsewhere, dir());
    EXPECT_EQ(record(root(), "Target", {.now = kNow}), std::nullopt);
    EXPECT_FALSE(forget(root(), "target"));
    EXPECT_EQ(slurp(elsewhere / "target.md"), "theirs");
    // The index is not written through the link either.
    EXPECT_FALSE(fs::exists(elsewhere / "MEMORY.md"));
}

TEST_F(MemoryStoreTest, AFailedWriteRecordsNothing) {
    // The memory directory's place is taken by a file.
    fs::create_directories(dir().parent_path());
    // With a plain file at this path the directory cannot be created, and record() reports that by
    // returning no path.
    std::ofstream(dir()) << "in the way";
    EXPECT_EQ(record(root(), "Anything", {.now = kNow}), std::nullopt);
}

TEST_F(MemoryStoreTest, ListsFactsWithTheirDatesAndSources) {
    EXPECT_EQ(render({}), "Nothing recorded yet.\n");
    const std::vector<Fact> facts{
        {.slug = "tests-run-with-make-check", .summary = "Tests run with make check", .source = "docs/plan.md", .written_at = kNow},
        {.slug = "no-source", .summary = "No source", .written_at = kNow},
    };
    // A fact takes two lines, the slug with its date and then the indented summary. The "from"
    // part is left out when the source is empty.
    EXPECT_EQ(render(facts), "tests-run-with-make-check  (" + local_date(kNow) + ")  from docs/plan.md\n"
                             "  Tests run with make check\n"
                             "no-source  (" + local_date(kNow) + ")\n"
                             "  No source\n");
}

TEST_F(MemoryStoreTest, PointsAtTheIndexWhileAFactExists) {
    EXPECT_EQ(prefill_pointer(root()), "");
    place("MEMORY.md", "# Project memory\n", kNow);
    // An index without a fact file does not count as memory.
    EXPECT_FALSE(has_memory(root()));
    // A fact placed by hand, with no index rewrite after it, is pointed at all the same.
    fs::remove(index());
    place("by-hand.md", "# By hand\n", kNow);
    // The pointer ends in "then " because it is a prefix, meant to be followed directly by the
    // rest of a sentence.
    EXPECT_EQ(prefill_pointer(root()), "first read " + state::memory_index_path(root()) +
                                           " for what is already known here, then ");
}

}  // namespace
}  // namespace zembrel::memory
