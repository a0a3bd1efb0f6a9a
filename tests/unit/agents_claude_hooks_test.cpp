/*
 * Exercises adding and removing zembrel's hooks in Claude's `settings.json`, a file that belongs
 * to the user. Three commands are involved: the handoff under `Stop`, the guard under `PreToolUse`
 * and the observer under each of `OBSERVE_EVENTS`. The tests write a settings file into the
 * sandbox home, run an install or removal, and compare the file, the returned value and the number
 * of backups. The rules that run through them are that the user's own content and key order
 * survive, a run with nothing to change writes nothing, and a file of the wrong shape is refused
 * untouched. `install_hooks` and `uninstall_hooks` return the files they changed, while the
 * single-hook functions return whether they changed the one given.
 */
#include "zembrel/agents/claude_hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/sandbox.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::agents::claude_hooks {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::SandboxTest;

constexpr const char* MATCHER = "AskUserQuestion|Edit|MultiEdit|NotebookEdit|Write";

// These three build the entries that the installer is expected to write: a single command, an
// entry without a matcher, and the guard's entry with one. Tests use them both as input and as the
// expected result.
Json hook(const std::string& command) { return {{"type", "command"}, {"command", command}}; }
Json plain(const std::string& command) { return {{"hooks", Json::array({hook(command)})}}; }
Json guard(const std::string& matcher) { return {{"matcher", matcher}, {"hooks", Json::array({hook("zembrel-guard")})}}; }

class ClaudeHooksTest : public SandboxTest {
protected:
    std::string settings() const { return (sandbox.home() / ".claude/settings.json").string(); }

    void write(const Json& doc) const { sandbox.write_file("home/.claude/settings.json", doc.dump()); }

    // The file has to exist: the optional from `read_text` is dereferenced unchecked.
    Json read() const { return Json::parse(*files::read_text(settings())); }

    // Counts backups by their file name prefix. The directory iterator throws if `.claude` is
    // missing, so call this only after something has created it.
    std::size_t backups() const {
        std::size_t count = 0;
        for (const auto& item : fs::directory_iterator(sandbox.home() / ".claude")) {
            if (item.path().filename().string().starts_with("settings.json.bak-")) ++count;
        }
        return count;
    }

    // Returns the keys in the order the object holds them, which is what lets the tests check that
    // the user's order is kept.
    static std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> names;
        for (const auto& item : object.items()) names.push_back(item.key());
        return names;
    }

    // Catches only zembrel's own `Error`; anything else escapes and fails the test. The
    // placeholder text makes a missing error show up as a readable mismatch in the message checks.
    std::string error_of(const std::function<void()>& action) const {
        try {
            action();
        } catch (const Error& error) {
            return error.what();
        }
        return "(no error)";
    }
};

TEST_F(ClaudeHooksTest, InstallsIntoAFreshHomeOnceAndASecondRunWritesNothing) {
    EXPECT_THAT(install_hooks(MATCHER), ElementsAre(settings()));

    const Json doc = read();
    // In a fresh file the events appear in the order they are installed: handoff, guard, then the
    // observed events in the order of `OBSERVE_EVENTS`.
    std::vector<std::string> expected{"Stop", "PreToolUse"};
    for (std::string_view event : OBSERVE_EVENTS) expected.emplace_back(event);
    EXPECT_THAT(keys(doc), ElementsAre("hooks"));
    EXPECT_THAT(keys(doc["hooks"]), ElementsAreArray(expected));
    EXPECT_EQ(doc["hooks"]["Stop"], Json::array({plain("zembrel-handoff")}));
    EXPECT_EQ(doc["hooks"]["PreToolUse"], Json::array({guard(MATCHER)}));
    for (std::string_view event : OBSERVE_EVENTS) {
        EXPECT_EQ(doc["hooks"][std::string(event)], Json::array({plain("zembrel-observe")})) << event;
    }

    // Comparing contents wouldn't notice a rewrite with the same bytes, so the second run is
    // checked by the modification time down to the nanosecond and by the backup count.
    struct stat before {};
    ASSERT_EQ(::stat(settings().c_str(), &before), 0);
    const std::size_t backups_before = backups();
    EXPECT_THAT(install_hooks(MATCHER), IsEmpty());
    struct stat after {};
    ASSERT_EQ(::stat(settings().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(backups(), backups_before);
}

TEST_F(ClaudeHooksTest, KeepsTheUsersOtherSettingsAndTheirOrder) {
    const Json user = Json::parse(R"json({"permissions": {"deny": ["Bash(rm:*)"]}, "env": {"A": "1"},
        "hooks": {"PostToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "lint", "timeout": 5}]}]},
        "model": "opus"})json");
    write(user);
    install_hooks(MATCHER);
    Json doc = read();
    EXPECT_THAT(keys(doc), ElementsAre("permissions", "env", "hooks", "model"));
    // The user's `PostToolUse` list comes through as it was, with its `timeout` field, and stays
    // the first event because new events are added after the existing ones.
    EXPECT_EQ(doc["hooks"]["PostToolUse"], user["hooks"]["PostToolUse"]);
    EXPECT_EQ(keys(doc["hooks"]).front(), "PostToolUse");

    EXPECT_THAT(uninstall_hooks(), ElementsAre(settings()));
    // Removal has to take away the event keys that the install added, not just empty their lists,
    // or the document wouldn't equal the user's again.
    EXPECT_EQ(read(), user);
}

TEST_F(ClaudeHooksTest, AnInstallAndAnUninstallEachBackUpTheUsersFileOnce) {
    // Kept as raw text with its own spacing, so that the byte comparison below proves the backup
    // is a copy of the file and not the parsed document written out anew.
    const std::string user = R"json({"model": "opus", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "mine"}]}]}})json";
    sandbox.write_file("home/.claude/settings.json", user);
    EXPECT_THAT(install_hooks(MATCHER), ElementsAre(settings()));
    // The install adds the handoff, guard and observer hooks but backs up the file once, before
    // the first change; a backup per kind of hook would leave copies that already hold our
    // entries.
    ASSERT_EQ(backups(), 1u);
    for (const auto& item : fs::directory_iterator(sandbox.home() / ".claude")) {
        if (item.path().filename().string().starts_with("settings.json.bak-")) {
            EXPECT_EQ(*files::read_text(item.path().string()), user);
        }
    }
    EXPECT_THAT(uninstall_hooks(), ElementsAre(settings()));
    // The uninstall adds a second backup without replacing the first, even though the two are made
    // moments apart.
    EXPECT_EQ(backups(), 2u);
}

TEST_F(ClaudeHooksTest, UninstallingOnlyOurHooksLeavesAnEmptyObject) {
    install_hooks(MATCHER);
    EXPECT_THAT(uninstall_hooks(), ElementsAre(settings()));
    // Once the last event is gone the `hooks` key goes too, but the file itself stays as an empty
    // object. The second uninstall then finds nothing to do and reports no file.
    EXPECT_EQ(sandbox.read_file("home/.claude/settings.json"), "{}\n");
    EXPECT_THAT(uninstall_hooks(), IsEmpty());
}

TEST_F(ClaudeHooksTest, RefusesABrokenFileAndLeavesItByteIdentical) {
    sandbox.write_file("home/.claude/settings.json", "{");
    const std::string message = error_of([] { install_hooks(MATCHER); });
    // Only the start and end of the message are fixed. The parser's own description stands between
    // the parentheses and isn't compared.
    EXPECT_THAT(message, ::testing::StartsWith(settings() + " is not valid JSON ("));
    EXPECT_THAT(message, ::testing::EndsWith(
                             "). zembrel needs to add its handoff Stop hook there. Fix or move that file, then re-run "
                             "'zembrel-sync-assets'."));
    EXPECT_EQ(sandbox.read_file("home/.claude/settings.json"), "{");
    EXPECT_EQ(backups(), 0u);

    struct Case {
        std::string text;
        std::string says;
    };
    // Each case breaks the shape one level further in: the document, `hooks`, an event's list, an
    // entry, the entry's `hooks`, and a single hook. In the last one `Stop` and `PreToolUse` have
    // no fault, yet the file must stay as it was, so everything has to be checked before anything
    // is written.
    const Case cases[] = {
        {"[]", settings() + " does not hold a JSON object. zembrel needs to add its handoff Stop hook there."},
        {R"({"hooks": []})", "(\"hooks\" is not a JSON object)"},
        {R"({"hooks": {"Stop": {}}})", "(\"hooks\" -> \"Stop\" is not a JSON list)"},
        {R"({"hooks": {"Stop": ["zembrel-handoff"]}})", "holds an entry that is not a JSON object"},
        {R"({"hooks": {"PreToolUse": [{"hooks": "zembrel-guard"}]}})", "whose \"hooks\" is not a JSON list"},
        {R"({"hooks": {"SessionEnd": [{"hooks": [1]}]}})", "holds a hook that is not a JSON object"},
    };
    for (const Case& c : cases) {
        sandbox.write_file("home/.claude/settings.json", c.text);
        EXPECT_THAT(error_of([] { install_hooks(MATCHER); }), ::testing::HasSubstr(c.says)) << c.text;
        EXPECT_THAT(error_of([] { uninstall_hooks(); }), ::testing::HasSubstr(c.says)) << c.text;
        EXPECT_EQ(sandbox.read_file("home/.claude/settings.json"), c.text);
    }
}

TEST_F(ClaudeHooksTest, ReplacesTheRetiredHandoffCommand) {
    // The retired spelling with a colon is replaced by the current command. When both are present,
    // as in the second half, one entry is left rather than two, and a further run reports no
    // change.
    write({{"hooks", {{"Stop", Json::array({plain("zembrel:handoff")})}}}});
    EXPECT_TRUE(install_handoff_hook(settings()));
    EXPECT_EQ(read()["hooks"]["Stop"], Json::array({plain("zembrel-handoff")}));

    write({{"hooks", {{"Stop", Json::array({plain("zembrel:handoff"), plain("zembrel-handoff")})}}}});
    EXPECT_TRUE(install_handoff_hook(settings()));
    EXPECT_EQ(read()["hooks"]["Stop"], Json::array({plain("zembrel-handoff")}));
    EXPECT_FALSE(install_handoff_hook(settings()));
}

TEST_F(ClaudeHooksTest, AnEntryRunningTheHandoffWithAnotherCommandCountsAndStays) {
    // One entry runs our command together with the user's `notify`. Installing sees the handoff as
    // present and adds no second one; removing leaves the entry alone, since dropping it would
    // take `notify` with it.
    const Json shared = {{"hooks", Json::array({hook("zembrel-handoff"), hook("notify")})}};
    write({{"hooks", {{"Stop", Json::array({shared})}}}});
    EXPECT_FALSE(install_handoff_hook(settings()));
    EXPECT_FALSE(remove_handoff_hook(settings()));
    EXPECT_EQ(read()["hooks"]["Stop"], Json::array({shared}));
}

TEST_F(ClaudeHooksTest, GivesExistingGuardEntriesTheMatcherWithoutAddingOne) {
    // A guard entry that has no matcher and carries an unrelated key. The matcher is added at its
    // end and `x` is kept.
    Json without = {{"hooks", Json::array({hook("zembrel-guard")})}, {"x", 1}};
    write({{"hooks", {{"PreToolUse", Json::array({guard("Edit"), without, guard("Write")})}}}});
    EXPECT_TRUE(install_guard_hook(settings(), MATCHER));
    const Json entries = read()["hooks"]["PreToolUse"];
    // The three entries are updated in place and not merged, although the first and last are now
    // equal.
    ASSERT_THAT(entries, SizeIs(3));
    EXPECT_EQ(entries[0], guard(MATCHER));
    EXPECT_THAT(keys(entries[1]), ElementsAre("hooks", "x", "matcher"));
    EXPECT_EQ(entries[1]["matcher"], MATCHER);
    EXPECT_EQ(entries[2], guard(MATCHER));
    EXPECT_FALSE(install_guard_hook(settings(), MATCHER));
}

TEST_F(ClaudeHooksTest, AddsObservationHooksOnlyWhereMissingInOneWrite) {
    write({{"hooks", {{"SessionEnd", Json::array({plain("zembrel-observe")})}, {"Notification", Json::array()}}}});
    EXPECT_TRUE(install_observe_hooks(settings()));
    // Many events are missing, but a single backup shows that they are all added in one write.
    EXPECT_EQ(backups(), 1u);
    const Json hooks = read()["hooks"];
    EXPECT_EQ(hooks["SessionEnd"], Json::array({plain("zembrel-observe")}));
    // The two events already in the file keep their places, and the missing ones follow in the
    // order of `OBSERVE_EVENTS`, with `UserPromptSubmit` as the first of them. The loop skips
    // these three so that none is listed twice.
    std::vector<std::string> expected{"SessionEnd", "Notification", "UserPromptSubmit"};
    for (std::string_view event : OBSERVE_EVENTS) {
        if (event != "SessionEnd" && event != "Notification" && event != "UserPromptSubmit") expected.emplace_back(event);
    }
    EXPECT_THAT(keys(hooks), ElementsAreArray(expected));
}

TEST_F(ClaudeHooksTest, RemovalNeverCreatesAFileAndLeavesAnEmptyStopListAlone) {
    EXPECT_FALSE(remove_handoff_hook(settings()));
    EXPECT_FALSE(remove_observe_hooks(settings()));
    EXPECT_THAT(uninstall_hooks(), IsEmpty());
    // Removing from a missing file must not create even the directory.
    EXPECT_FALSE(fs::exists(sandbox.home() / ".claude"));

    // The empty list is the user's own. Nothing of ours was removed from it, so it isn't cleaned
    // away as a list emptied by the removal would be.
    write({{"hooks", {{"Stop", Json::array()}}}});
    EXPECT_FALSE(remove_handoff_hook(settings()));
    EXPECT_EQ(read(), Json({{"hooks", {{"Stop", Json::array()}}}}));
}

TEST_F(ClaudeHooksTest, WorksOnEveryConfigurationDirectoryInOrder) {
    ::setenv("CLAUDE_CONFIG_DIR", (sandbox.root() / "work").c_str(), 1);
    // The directory named by the variable doesn't exist yet, so the install has to create it.
    // Files are reported in the order of the configuration directories, this one before the
    // home's.
    const std::string work = (sandbox.root() / "work/settings.json").string();
    EXPECT_THAT(install_hooks(MATCHER), ElementsAre(work, settings()));
    EXPECT_THAT(uninstall_hooks(), ElementsAre(work, settings()));

    ::setenv("ZEMBREL_CONFIG_DIRS", ":", 1);
    // With no configuration directory there is nothing to work on, which is a quiet empty result
    // and not an error.
    EXPECT_THAT(install_hooks(MATCHER), IsEmpty());
    EXPECT_THAT(uninstall_hooks(), IsEmpty());
}

}  // namespace
}  // namespace zembrel::agents::claude_hooks
