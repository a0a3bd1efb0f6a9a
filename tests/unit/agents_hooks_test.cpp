/*
 * Exercises the helpers that edit a JSON settings file holding hooks. A document is read, its
 * entries are searched or removed through a function that extracts their commands, emptied
 * containers are pruned, and the result is written back with a backup of the old bytes. The file
 * tests work on real files in a sandbox and check bytes, mode, links and backups; the entry tests
 * work on JSON values in memory. The last test covers which command strings a hook may carry.
 */
#include "zembrel/agents/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/log_capture.hpp"
#include "support/hook_entry.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/claude_hooks.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using testing::LogCapture;
using testing::SandboxTest;

// The search and removal helpers take this function as an argument, so the layout of an entry is
// known here and not in them.
const auto claude_commands = claude_hooks::commands_of;

using testing::hook_entry;

// Lists full paths in whatever order the directory yields them, so callers must not rely on the
// oldest coming first. The parent directory has to exist, or the iterator throws.
std::vector<std::string> backups_of(const fs::path& file) {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(file.parent_path())) {
        const std::string name = item.path().filename().string();
        if (name.rfind(file.filename().string() + ".bak-", 0) == 0) found.push_back(item.path().string());
    }
    return found;
}

class SettingsDocumentTest : public SandboxTest {
protected:
    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }

    // Turns the exception into text for the matchers. The two fixed arguments end up in the advice
    // that the message closes with, and a read that succeeds returns a marker which no expected
    // message matches.
    std::string read_error(const std::string& file) {
        try {
            read_json_document(file, "add its handoff Stop hook there", "zembrel-sync-assets");
        } catch (const Error& error) {
            return error.what();
        }
        return "(no error)";
    }
};

TEST_F(SettingsDocumentTest, MissingFileReadsAsAnEmptyObjectAndCreatesNothing) {
    EXPECT_EQ(read_json_document(path("none/settings.json"), "p", "r"), Json::object());
    EXPECT_FALSE(fs::exists(path("none")));
    // A link whose target does not exist counts as a missing file, not as an error.
    fs::create_symlink(path("nowhere.json"), path("dangling.json"));
    EXPECT_EQ(read_json_document(path("dangling.json"), "p", "r"), Json::object());
}

TEST_F(SettingsDocumentTest, BrokenFilesAreRefusedWithAdviceAndLeftAlone) {
    const std::string advice =
        " zembrel needs to add its handoff Stop hook there. Fix or move that file, then re-run 'zembrel-sync-assets'.";
    sandbox.write_file("open.json", "{");
    // The text is one character long and the parser fails at its end. Columns count from 1 and
    // characters from 0, hence column 2 and char 1.
    EXPECT_THAT(read_error(path("open.json")), MatchesRegex(".*/open.json is not valid JSON \\(.*: line 1 column 2 "
                                                            "\\(char 1\\)\\)\\..*"));
    EXPECT_THAT(read_error(path("open.json")), ::testing::EndsWith(")." + advice));
    EXPECT_EQ(sandbox.read_file("open.json"), "{");

    sandbox.write_file("second-line.json", "{\n  \"a\": ]\n}");
    // The first line takes characters 0 and 1 with its line feed. The bracket is the eighth
    // character of the second line, so it is column 8 and char 9.
    EXPECT_THAT(read_error(path("second-line.json")), HasSubstr(": line 2 column 8 (char 9))."));

    // A file that exists but is blank is refused, unlike a missing one, which reads as an empty
    // object.
    for (const char* blank : {"", "  \n"}) {
        sandbox.write_file("blank.json", blank);
        EXPECT_THAT(read_error(path("blank.json")), HasSubstr("/blank.json is not valid JSON ("));
    }

    // Valid JSON of the wrong kind gets its own message without a position, followed by the same
    // advice.
    sandbox.write_file("list.json", "[1, 2]");
    EXPECT_EQ(read_error(path("list.json")), path("list.json") + " does not hold a JSON object." + advice);

    // The byte E9 followed by a quote is not valid UTF-8, so the file is refused although its JSON
    // structure is sound.
    sandbox.write_file("latin1.json", "{\"a\": \"\xe9\"}");
    EXPECT_THROW(read_json_document(path("latin1.json"), "p", "r"), InvalidValue);
}

TEST_F(SettingsDocumentTest, WritesIndentedAsciiJsonInDocumentOrderWithAFinalLineFeed) {
    // "z" goes in before "a", so a writer that sorted its keys would fail the comparison below.
    Json doc = Json::object();
    doc["z"] = "caf\u00e9";
    doc["a"] = {{"list", Json::array({1, 2.5, true, nullptr})}, {"empty", Json::array()}};
    doc["hooks"] = Json::object();
    // Neither parent directory exists yet; the write has to create both.
    write_json_document(path("deep/dir/settings.json"), doc, "bak");

    EXPECT_EQ(sandbox.read_file("deep/dir/settings.json"),
              "{\n"
              "  \"z\": \"caf\\u00e9\",\n"
              "  \"a\": {\n"
              "    \"list\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      true,\n"
              "      null\n"
              "    ],\n"
              "    \"empty\": []\n"
              "  },\n"
              "  \"hooks\": {}\n"
              "}\n");
    EXPECT_TRUE(backups_of(path("deep/dir/settings.json")).empty());
    // Reading the file back turns the escape into the accented letter again, so escaping loses
    // nothing.
    EXPECT_EQ(read_json_document(path("deep/dir/settings.json"), "p", "r"), doc);
}

TEST_F(SettingsDocumentTest, RewritingBacksTheOldBytesUpKeepsTheModeAndNeverOverwritesABackup) {
    LogCapture logs;
    const std::vector<std::string>& logged = logs.lines;
    const std::string file = path("settings.json");
    sandbox.write_file("settings.json", "{\"old\": 1}");
    ::chmod(file.c_str(), 0600);

    write_json_document(file, {{"new", 1}}, "bak");
    // The stamp in a backup's name only resolves seconds, and this write usually falls in the same
    // second as the one before. The optional number at the end of the name keeps the second backup
    // from replacing the first.
    write_json_document(file, {{"newer", 2}}, "bak");

    const auto backups = backups_of(file);
    ASSERT_THAT(backups, SizeIs(2));
    std::vector<std::string> contents;
    for (const auto& backup : backups) contents.push_back(*files::read_text(backup));
    // Each backup holds what its own write replaced: first the original bytes, then the output of
    // the first write. The order is left open because the directory listing has none.
    EXPECT_THAT(contents, ::testing::UnorderedElementsAre("{\"old\": 1}", "{\n  \"new\": 1\n}\n"));
    EXPECT_THAT(backups[0], MatchesRegex(".*/settings\\.json\\.bak-[0-9]{8}-[0-9]{6}(-[0-9]+)?"));
    EXPECT_EQ(sandbox.read_file("settings.json"), "{\n  \"newer\": 2\n}\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must survive both
    // writes.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_THAT(logged, SizeIs(2));
    EXPECT_THAT(logged[0], MatchesRegex("Backed up .*/settings\\.json to .*/settings\\.json\\.bak-.*"));
}

TEST_F(SettingsDocumentTest, AFileThatAlreadySaysItIsNeitherBackedUpNorRewritten) {
    const std::string file = path("settings.json");
    const Json doc = {{"hooks", {{"Stop", Json::array()}}}};
    // Stored through the writer's own formatting, so the write below finds exactly the text it
    // would produce.
    sandbox.write_file("settings.json", json_document_text(doc));
    ::chmod(file.c_str(), 0600);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    write_json_document(file, doc, "bak");

    EXPECT_THAT(backups_of(file), SizeIs(0));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a new file
    // Rewriting the file in place would keep the inode, so the modification time has to be
    // compared as well.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(SettingsDocumentTest, ALinkedSettingsFileStaysALinkAndItsTargetIsRewritten) {
    sandbox.write_file("real/settings.json", "{}");
    fs::create_directories(path("conf"));
    fs::create_symlink(path("real/settings.json"), path("conf/settings.json"));

    write_json_document(path("conf/settings.json"), {{"a", 1}}, "bak");

    EXPECT_TRUE(fs::is_symlink(path("conf/settings.json")));
    EXPECT_EQ(sandbox.read_file("real/settings.json"), "{\n  \"a\": 1\n}\n");
    // The backup is made beside the link, not beside its target, and holds the target's old
    // content.
    const auto backups = backups_of(path("conf/settings.json"));
    ASSERT_THAT(backups, SizeIs(1));
    EXPECT_EQ(files::read_text(backups[0]), "{}");
}

TEST(HookEntries, FindsAnEntryRunningACommand) {
    EXPECT_FALSE(entry_installed(Json::array(), "zembrel-guard", claude_commands));
    // A hook without a "command" key is no match and raises no error.
    EXPECT_FALSE(entry_installed(Json::array({{{"hooks", Json::array({{{"type", "command"}}})}}}), "zembrel-guard",
                                 claude_commands));
    // One matching command anywhere in an entry is enough, here the second of the second entry.
    // The comparison is case-sensitive, as the next check shows.
    EXPECT_TRUE(entry_installed(Json::array({hook_entry({"other"}), hook_entry({"x", "zembrel-guard"})}), "zembrel-guard",
                                claude_commands));
    EXPECT_FALSE(entry_installed(Json::array({hook_entry({"Zembrel-guard"})}), "zembrel-guard", claude_commands));
}

TEST(HookEntries, RemovesOnlyEntriesRunningTheCommandAlone) {
    Json entries = Json::array({hook_entry({"zembrel-guard"}), hook_entry({"zembrel-guard", "lint"}), hook_entry({"zembrel-guard"}),
                                Json{{"hooks", Json::array()}}});
    // An entry that also runs "lint" stays whole, since dropping it would take the other command
    // away. Both entries running the guard alone go, and the one with no commands is not mistaken
    // for ours.
    EXPECT_TRUE(remove_command_entries(entries, "zembrel-guard", claude_commands));
    EXPECT_EQ(entries, Json::array({hook_entry({"zembrel-guard", "lint"}), Json{{"hooks", Json::array()}}}));

    const Json before = entries;
    // The result tells whether anything was removed; with no match the list stays untouched.
    EXPECT_FALSE(remove_command_entries(entries, "zembrel-handoff", claude_commands));
    EXPECT_EQ(entries, before);
}

TEST(HookEntries, PrunesEmptiedContainersFromTheBottomUp) {
    struct Case {
        Json doc;
        std::vector<std::string> keys;
        Json after;
    };
    const Json stop_and_guard = {{"hooks", {{"Stop", Json::array()}, {"PreToolUse", Json::array({1})}}}};
    // Pruning starts at the last key and moves outwards: an empty "Stop" goes first, then "hooks"
    // if nothing else is in it. Null, false and 0 count as empty, while 5 does not. A missing
    // "Stop" still lets an empty "hooks" go. A path that meets a non-empty value other than an
    // object, or has no keys, changes nothing.
    const Case cases[] = {
        {stop_and_guard, {"hooks", "Stop"}, {{"hooks", {{"PreToolUse", Json::array({1})}}}}},
        {{{"hooks", {{"Stop", Json::array()}}}, {"x", 1}}, {"hooks", "Stop"}, {{"x", 1}}},
        {{{"hooks", Json::object()}}, {"hooks", "Stop"}, Json::object()},
        {{{"x", 1}}, {"hooks", "Stop"}, {{"x", 1}}},
        {{{"hooks", Json::array({1})}}, {"hooks", "Stop"}, {{"hooks", Json::array({1})}}},
        {{{"hooks", Json::array()}}, {"hooks", "Stop"}, Json::object()},
        {{{"hooks", {{"Stop", nullptr}}}}, {"hooks", "Stop"}, Json::object()},
        {{{"hooks", {{"Stop", false}}}}, {"hooks", "Stop"}, Json::object()},
        {{{"hooks", {{"Stop", 0}}}}, {"hooks", "Stop"}, Json::object()},
        {{{"hooks", {{"Stop", Json::array()}}}}, {}, {{"hooks", {{"Stop", Json::array()}}}}},
        {{{"a", {{"b", 5}}}}, {"a", "b", "c"}, {{"a", {{"b", 5}}}}},
    };
    for (const Case& c : cases) {
        // Pruning works in place, so it gets a copy and the failure message can still show the
        // input.
        Json doc = c.doc;
        prune_empty(doc, c.keys);
        EXPECT_EQ(doc, c.after) << c.doc.dump();
    }
}

TEST(HookCommands, MustBeBareNamesOrAbsolutePaths) {
    // The empty string passes, and a colon does not make a name relative.
    for (const char* good : {"zembrel-handoff", "/usr/local/bin/zembrel-guard", "", "zembrel:handoff"}) {
        EXPECT_NO_THROW(assert_path_independent_command(good)) << good;
    }
    // The second command starts with a bare name, yet the slash in its argument is enough to have
    // it refused.
    for (const char* bad : {"bin/zembrel-guard", "zembrel-guard --log logs/x"}) {
        try {
            assert_path_independent_command(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), "Hook command '" + std::string(bad) +
                                        "' is neither a bare command name nor an absolute path. A relative path "
                                        "would resolve against the hook file's own directory, not the project - use "
                                        "a bare PATH name or an absolute path instead.");
        }
    }
}

}  // namespace
}  // namespace zembrel::agents
