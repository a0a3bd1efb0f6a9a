// The Cursor adapter: its launch line, persona prefix, model switch and listing, and the user's
// Cursor hook file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/sandbox.hpp"
#include "zembrel/agents/cursor.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SandboxTest;

// Compared as a whole string, so key order, the two-space indent and the final line feed are all
// part of what a first install must produce.
constexpr std::string_view CURSOR_FIRST_INSTALL =
    "{\n"
    "  \"version\": 1,\n"
    "  \"hooks\": {\n"
    "    \"stop\": [\n"
    "      {\n"
    "        \"command\": \"zembrel-handoff\"\n"
    "      }\n"
    "    ],\n"
    "    \"preToolUse\": [\n"
    "      {\n"
    "        \"command\": \"zembrel-guard\",\n"
    "        \"matcher\": \"Edit|Write\"\n"
    "      }\n"
    "    ]\n"
    "  }\n"
    "}\n";

class CursorTest : public SandboxTest {
protected:
    fs::path dir() const { return sandbox.home() / ".cursor"; }
    std::string hooks_file() const { return (dir() / "hooks.json").string(); }
    // An empty file reads as "", so the marker keeps a file that is gone apart from one that is
    // blank.
    std::string read_hooks() const { return files::read_text(hooks_file()).value_or("<missing>"); }
    void write_hooks(std::string_view text) const { sandbox.write_file("home/.cursor/hooks.json", text); }

    // Counts the backups by name prefix, each match adding true as 1. The iterator would throw on
    // a missing directory, so that case answers 0 first.
    std::size_t backups() const {
        std::size_t count = 0;
        if (!fs::exists(dir())) return 0;
        for (const auto& item : fs::directory_iterator(dir())) {
            count += item.path().filename().string().starts_with("hooks.json.bak-");
        }
        return count;
    }

    // Puts a shell script in the place of the real program, overwriting the one from an earlier
    // call. It needs the execute bit to be run as a command.
    void fake_cursor(const std::string& script) const {
        const fs::path path = sandbox.write_file("bin/cursor-agent", "#!/bin/sh\n" + script + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }
};

TEST(CursorAnswers, LaunchPersonaRetuneDenialAndDegradations) {
    const CursorAgent cursor;
    // Seven launch options are set, and the command must still come back unchanged, quoted
    // argument included.
    EXPECT_EQ(cursor.launch_command("reviewer", "cursor-agent --force 'a b'",
                                    {.prompt_file = "/p.md", .read_only = true, .instance = "2", .root = "/r",
                                     .tools = std::vector<std::string>{"Read"}, .isolate = true, .autocompact = "9"}),
              "cursor-agent --force 'a b'");
    EXPECT_EQ(cursor.prompt_prefix("reviewer", std::nullopt), "");
    EXPECT_EQ(cursor.prompt_prefix("reviewer", "/p/r.md"),
              "Read /p/r.md completely. Adopt its responsibilities, workflow, constraints and output format exactly. "
              "Apply it to the following request: ");

    struct Retune {
        std::optional<std::string> model, effort;
        std::vector<std::string> lines;
    };
    // An effort never produces a line of its own: "gpt-5" with "high" gives the same single line
    // as "gpt-5" alone. An empty model counts as no model, so it gives no lines either.
    for (const Retune& r : {Retune{"gpt-5", "high", {"/model gpt-5"}}, Retune{"gpt-5", std::nullopt, {"/model gpt-5"}},
                            Retune{"", "high", {}}, Retune{std::nullopt, "low", {}}}) {
        EXPECT_EQ(cursor.retune_text(r.model, r.effort), r.lines) << r.model.value_or("<none>");
    }

    EXPECT_EQ(cursor.write_path(Json{{"file_path", nullptr}}), "");
    // Input without a path gives a list holding one empty string, not an empty list.
    EXPECT_THAT(cursor.write_paths(Json::object()), ElementsAre(""));
    std::ostringstream out, err;
    // The denial travels as exit status 2 plus the message on the error stream. The accented
    // letter goes out as it is, not escaped, and the output stream stays empty.
    EXPECT_EQ(cursor.emit_denial("no \u00e9", out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "no \u00e9\n");
    EXPECT_EQ(cursor.usage_limit("You have hit your usage limit. Try again at Sep 25th, 2025 3:14 PM."), std::nullopt);
    const std::vector<std::string> lines = degradations(cursor);
    // Has to be an ASSERT, since front() and back() on an empty vector are undefined.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.front(), "cursor: persona is prefilled into the first message, not baked into a system prompt.");
    EXPECT_EQ(lines.back(), "cursor: the Stop hook only fires in the interactive TUI - a headless run would not hand off.");
}

TEST_F(CursorTest, ModelListingTakesTheNonBlankLinesAndGivesNoneForEveryFailure) {
    const CursorAgent cursor;
    // The script exits with 9 unless its arguments are exactly --list-models, so a wrong call
    // shows up as a failed listing. Otherwise it prints five lines, three of them blank; the other
    // two lose their surrounding spaces and tab.
    fake_cursor("[ \"$*\" = --list-models ] || exit 9\nprintf '\\n  gpt-5  \\n\\n\\tcomposer-2.5\\n\\n'");
    EXPECT_EQ(cursor.list_models(), std::optional<std::vector<std::string>>({"gpt-5", "composer-2.5"}));
    // Names printed before a failing exit status do not count, and neither does a successful run
    // with blank output. The third script would print a name after ten seconds, so the listing has
    // to give up before then.
    for (const std::string script : {"echo gpt-5; exit 1", "printf '\\n  \\n'", "sleep 10; echo gpt-5"}) {
        fake_cursor(script);
        EXPECT_EQ(cursor.list_models(), std::nullopt) << script;
    }
    fs::remove(sandbox.bin_dir() / "cursor-agent");
    sandbox.hide_program("cursor-agent");
    EXPECT_EQ(cursor.list_models(), std::nullopt);
}

TEST_F(CursorTest, FirstInstallWritesTheDocumentASecondChangesNothingAndUninstallDeletesIt) {
    const CursorAgent cursor;
    EXPECT_THAT(cursor.install_hooks(), ElementsAre(hooks_file()));
    EXPECT_EQ(read_hooks(), CURSOR_FIRST_INSTALL);
    EXPECT_EQ(backups(), 0u);
    // Taken between the two installs: an equal time afterwards shows that the second one did not
    // write the file again, beyond merely reporting no change.
    const auto written = fs::last_write_time(hooks_file());
    EXPECT_THAT(cursor.install_hooks(), IsEmpty());
    EXPECT_EQ(fs::last_write_time(hooks_file()), written);

    // The file holds nothing but what the install put there, so removing the entries deletes it,
    // and no backup is left behind.
    EXPECT_THAT(cursor.uninstall_hooks(), ElementsAre(hooks_file()));
    EXPECT_FALSE(fs::exists(hooks_file()));
    EXPECT_EQ(backups(), 0u);
    EXPECT_THAT(cursor.uninstall_hooks(), IsEmpty());
    EXPECT_FALSE(fs::exists(dir() / "hooks.json"));
}

TEST_F(CursorTest, OtherContentStaysInPlaceAndOurEntriesAreRecognisedByCommandAlone) {
    const CursorAgent cursor;
    // Both entries present (the guard with its own matcher), no "version": nothing to write.
    const std::string ours = R"({"hooks": {"stop": [{"command": "zembrel-handoff"}], "preToolUse": [{"matcher": "Shell", "command": "zembrel-guard"}]}})";
    write_hooks(ours);
    EXPECT_THAT(cursor.install_hooks(), IsEmpty());
    // Compared as raw text: the one-line layout would be lost if the file were parsed and written
    // back.
    EXPECT_EQ(read_hooks(), ours);

    // The hand-off entry is already there and the guard is not, so only preToolUse is added, after
    // the existing keys. The user's version 2 is not set back to 1.
    write_hooks(R"({"version": 2, "x": [1], "hooks": {"sessionStart": [{"command": "a"}], "stop": [{"command": "b"}, {"command": "zembrel-handoff"}]}})");
    EXPECT_THAT(cursor.install_hooks(), ElementsAre(hooks_file()));
    const Json installed = Json::parse(read_hooks());
    EXPECT_EQ(installed.dump(),
              R"({"version":2,"x":[1],"hooks":{"sessionStart":[{"command":"a"}],"stop":[{"command":"b"},{"command":"zembrel-handoff"}],"preToolUse":[{"command":"zembrel-guard","matcher":"Edit|Write"}]}})");
    EXPECT_EQ(backups(), 1u);

    // Only our entry leaves "stop", because "b" still needs the list. "preToolUse" held nothing
    // else and disappears with its entry.
    EXPECT_THAT(cursor.uninstall_hooks(), ElementsAre(hooks_file()));
    EXPECT_EQ(Json::parse(read_hooks()).dump(),
              R"({"version":2,"x":[1],"hooks":{"sessionStart":[{"command":"a"}],"stop":[{"command":"b"}]}})");

    // Only "version" left after the removal: the file goes.
    write_hooks(R"({"version": 1, "hooks": {"stop": [{"command": "zembrel-handoff"}, {"command": "zembrel-handoff"}], "preToolUse": []}})");
    // Both duplicates go in one call. That empties "stop", and as "preToolUse" was empty already,
    // "hooks" goes too.
    EXPECT_THAT(cursor.uninstall_hooks(), ElementsAre(hooks_file()));
    EXPECT_FALSE(fs::exists(hooks_file()));
}

TEST_F(CursorTest, AFileNotInShapeIsRefusedAndLeftAlone) {
    const CursorAgent cursor;
    for (const std::string text : {"", "{", R"({"hooks": []})", R"({"hooks": {"stop": {}}})", R"({"hooks": {"stop": ["zembrel-handoff"]}})"}) {
        write_hooks(text);
        for (const bool install : {true, false}) {
            // An empty array under "hooks" contains no entry to remove, so uninstalling has
            // nothing to do, while installing cannot add to it and must refuse.
            if (!install && text == R"({"hooks": []})") {
                EXPECT_THAT(cursor.uninstall_hooks(), IsEmpty());
                continue;
            }
            try {
                (void)(install ? cursor.install_hooks() : cursor.uninstall_hooks());
                ADD_FAILURE() << "accepted: " << text;
            } catch (const Error& error) {
                EXPECT_THAT(error.what(), HasSubstr(hooks_file())) << text;
                EXPECT_THAT(error.what(), HasSubstr("Fix or move that file, then re-run 'zembrel-sync-assets'."));
            }
            // A refusal must leave the bytes as they were, whichever of the two calls raised it.
            EXPECT_EQ(read_hooks(), text);
        }
    }
    // The loop has already shown that an install refuses an empty file; this pass checks the
    // wording, including the reason the file is needed.
    write_hooks("");
    try {
        (void)cursor.install_hooks();
    } catch (const Error& error) {
        EXPECT_THAT(error.what(), HasSubstr(hooks_file() + " is not valid JSON ("));
        EXPECT_THAT(error.what(), HasSubstr("zembrel needs to add its handoff and guard hooks there."));
    }
    EXPECT_EQ(backups(), 0u);
}

}  // namespace
}  // namespace zembrel::agents
