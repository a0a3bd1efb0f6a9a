/*
 * Runs the config writer against real files in a sandbox directory and compares the resulting
 * text, permission bits and directory listings exactly. A typical test seeds a file through the
 * sandbox, calls the writer with its full path, then reads the result back by relative path.
 * Listing a whole directory exposes a leftover temporary or an unexpected backup. The document
 * tests parse text, change it in memory by dotted key and compare the text that comes out.
 */
#include "zembrel/config/writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config::writer {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;

class ConfigWriter : public SandboxTest {
protected:
    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }

    // Sorted because directory iteration has no guaranteed order, and callers compare the result
    // with an exact list.
    std::vector<std::string> names_in(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static unsigned mode_of(const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_mode & 0777;
    }
};

TEST_F(ConfigWriter, CreatesParentsAndLeavesAnOwnerOnlyFileAndNoTemporary) {
    const std::string target = path("a/b/config.toml");
    create(target, "x = 1\n");
    EXPECT_EQ(sandbox.read_file("a/b/config.toml"), "x = 1\n");
    EXPECT_EQ(mode_of(target), 0600u);

    // The old file is widened to 0644 so that the later 0600 shows the replacement does not
    // inherit its mode. Backup is off, so the target must be the only name left.
    sandbox.write_file("c/templates.toml", "old\n");
    ::chmod(path("c/templates.toml").c_str(), 0644);
    replace_text(path("c/templates.toml"), "new\n", {.backup = false});
    EXPECT_EQ(sandbox.read_file("c/templates.toml"), "new\n");
    EXPECT_EQ(mode_of(path("c/templates.toml")), 0600u);
    EXPECT_EQ(names_in(path("c")), std::vector<std::string>{"templates.toml"});
}

TEST_F(ConfigWriter, AFailedRenameLeavesNoTemporary) {
    // A directory occupies the target's name, and a regular file cannot be renamed over a
    // directory, so the write fails at its rename step.
    fs::create_directories(sandbox.root() / "d" / "config.toml");
    EXPECT_THROW(create(path("d/config.toml"), "x = 1\n"), OsError);
    EXPECT_EQ(names_in(path("d")), std::vector<std::string>{"config.toml"});
}

// The expected names contain a formatted time, so the zone is pinned to UTC first; the fixed clock
// then gives every backup here the same stamp.
TEST_F(ConfigWriter, BackupsAreTimestampedSiblingsThatNeverOverwriteEachOther) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clock::FakeClock clock(1700000000.0);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(backup(path("templates.toml"), {.clock = &clock}), std::nullopt);
    EXPECT_FALSE(fs::exists(path("templates.toml.bak-20231114-221320")));

    sandbox.write_file("cfg/templates.toml", "first\n");
    EXPECT_EQ(backup(path("cfg/templates.toml"), {.clock = &clock}), path("cfg/templates.toml.bak-20231114-221320"));
    // The stamp is unchanged and its base name is taken, so the second backup gets the suffix -1
    // and the first keeps its content.
    sandbox.write_file("cfg/templates.toml", "second\n");
    EXPECT_EQ(backup(path("cfg/templates.toml"), {.clock = &clock}), path("cfg/templates.toml.bak-20231114-221320-1"));
    EXPECT_EQ(sandbox.read_file("cfg/templates.toml.bak-20231114-221320"), "first\n");
    EXPECT_EQ(sandbox.read_file("cfg/templates.toml.bak-20231114-221320-1"), "second\n");

    sandbox.write_file("other/a.json", "{}");
    // The source extension does not survive: a.json is backed up under a.toml.bak- plus the stamp.
    EXPECT_EQ(backup(path("other/a.json"), {.clock = &clock}), path("other/a.toml.bak-20231114-221320"));
}

TEST_F(ConfigWriter, ReplaceTextBacksUpOnlyAnExistingFile) {
    replace_text(path("r/templates.toml"), "fresh\n");
    EXPECT_EQ(names_in(path("r")), std::vector<std::string>{"templates.toml"});
    replace_text(path("r/templates.toml"), "newer\n");
    const std::vector<std::string> names = names_in(path("r"));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "templates.toml");
    // No clock is passed in this test, so the stamp is not predictable and only the prefix is
    // checked; rfind from position 0 can match nowhere but at the start.
    EXPECT_EQ(names[1].rfind("templates.toml.bak-", 0), 0u);
    EXPECT_EQ(sandbox.read_file("r/" + names[1]), "fresh\n");
    EXPECT_EQ(sandbox.read_file("r/templates.toml"), "newer\n");
}

const std::string BOM = "\xEF\xBB\xBF";

struct BlockCase {
    std::string old;
    std::string block;
    std::string prepended;
    std::string appended;
};

// Newlines that meet at the join shrink to one empty line, while those on the outer side stay. A
// block ending in three newlines keeps one empty line before x = 1 when prepended, but all three
// when appended. With empty old text the block goes in unchanged, and CRLF in the old text becomes
// LF.
TEST_F(ConfigWriter, BlocksJoinTheOldTextWithOneEmptyLine) {
    const std::vector<BlockCase> cases{
        {"x = 1\n", "[a]\nb = 1\n\n\n", "[a]\nb = 1\n\nx = 1\n", "x = 1\n\n[a]\nb = 1\n\n\n"},
        {"\nx = 1\n", "[a]\n", "[a]\n\nx = 1\n", "\nx = 1\n\n[a]\n"},
        {"", "\n[a]\n", "\n[a]\n", "\n[a]\n"},
        {"x = 1\n\n\n", "\n\n[a]\n", "\n\n[a]\n\nx = 1\n\n\n", "x = 1\n\n[a]\n"},
        {"x = 1\r\ny = 2\r\n", "[a]\n", "[a]\n\nx = 1\ny = 2\n", "x = 1\ny = 2\n\n[a]\n"},
        // A byte-order mark is one only at the very start: it stays there.
        {BOM + "x = 1\n", "[a]\n", BOM + "[a]\n\nx = 1\n", BOM + "x = 1\n\n[a]\n"},
        {BOM + "\nx = 1\n", "[a]\n", BOM + "[a]\n\nx = 1\n", BOM + "\nx = 1\n\n[a]\n"},
    };
    for (const BlockCase& c : cases) {
        sandbox.write_file("p.toml", c.old);
        prepend_block(path("p.toml"), c.block);
        EXPECT_EQ(sandbox.read_file("p.toml"), c.prepended) << "prepend to '" << c.old << "'";
        sandbox.write_file("a.toml", c.old);
        append_block(path("a.toml"), c.block);
        EXPECT_EQ(sandbox.read_file("a.toml"), c.appended) << "append to '" << c.old << "'";
    }
    // A missing file behaves like an empty one: its parent is created and the block is written
    // without trimming.
    prepend_block(path("new/p.toml"), "\n[a]\n\n");
    append_block(path("new/a.toml"), "\n[a]\n\n");
    EXPECT_EQ(sandbox.read_file("new/p.toml"), "\n[a]\n\n");
    EXPECT_EQ(sandbox.read_file("new/a.toml"), "\n[a]\n\n");
}

TEST_F(ConfigWriter, TextThatIsNotUtf8IsRefusedAndLeftAlone) {
    sandbox.write_file("bad.toml", "x = \"\xFF\"\n");
    EXPECT_THROW(prepend_block(path("bad.toml"), "[a]\n"), InvalidValue);
    EXPECT_THROW(append_block(path("bad.toml"), "[a]\n"), InvalidValue);
    EXPECT_THROW(read_document(path("bad.toml")), InvalidValue);
    // The refusal must come before any write, so the original bytes are still there after both
    // failed edits.
    EXPECT_EQ(sandbox.read_file("bad.toml"), "x = \"\xFF\"\n");
}

TEST_F(ConfigWriter, ReadingADocumentFailsForAMissingOrMalformedFile) {
    EXPECT_THROW(read_document(path("missing.toml")), OsError);
    sandbox.write_file("broken.toml", "[a\n");
    EXPECT_THROW(read_document(path("broken.toml")), toml_edit::SyntaxError);
}

TEST_F(ConfigWriter, SettingADottedKeyKeepsTheRestOfTheDocument) {
    const std::string file = path("config.toml");
    sandbox.write_file("config.toml", "# my settings\n[terminal] # main\nviewer = 'iterm2'  # keep\n\n[launch]\nisolate = true\n");
    toml_edit::Document doc = read_document(file);
    // The new key joins the existing [terminal] table after viewer and before the empty line that
    // ends it. The undotted key top belongs to no table, so it must land above the first header;
    // placed lower, it would be read as part of a table.
    set_in_document(doc, "terminal.backend", "tmux");
    set_in_document(doc, "top", "x");
    write_document(file, doc);
    EXPECT_EQ(sandbox.read_file("config.toml"),
              "# my settings\ntop = \"x\"\n\n[terminal] # main\nviewer = 'iterm2'  # keep\nbackend = \"tmux\"\n\n[launch]\n"
              "isolate = true\n");

    toml_edit::Document plain("terminal = \"tmux\"\n");
    // Here terminal already holds a string, so it cannot also act as the table that backend needs.
    EXPECT_THROW(set_in_document(plain, "terminal.backend", "tmux"), toml_edit::ShapeError);
    toml_edit::Document empty("");
    // The empty middle part of a..b is kept as a key of its own, which TOML can only write quoted.
    set_in_document(empty, "a..b", "v");
    EXPECT_EQ(empty.text(), "[a.\"\"]\nb = \"v\"\n");
}

}  // namespace
}  // namespace zembrel::config::writer
