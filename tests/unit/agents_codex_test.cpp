// The Codex adapter: its launch line with the read-only sandbox fallback, the persona sentence,
// the usage-limit banner, the real program's screens, the model catalogue, the denial line and
// its hook file with the trust record Codex keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "support/hook_entry.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/codex.hpp"
#include "zembrel/agents/codex_hooks.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SandboxTest;

// The document a first installation writes, byte for byte.
constexpr std::string_view CODEX_FIRST_INSTALL =
    "{\n"
    "  \"hooks\": {\n"
    "    \"Stop\": [\n"
    "      {\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"zembrel-handoff\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ],\n"
    "    \"PreToolUse\": [\n"
    "      {\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"zembrel-guard\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ]\n"
    "  }\n"
    "}\n";

using testing::hook_entry;

// Places Codex's files in the sandbox's home directory and gives short helpers to write, read and
// count them. Tests that set CODEX_HOME work elsewhere and do not use these helpers for their
// files.
class CodexTest : public SandboxTest {
protected:
    fs::path home() const { return sandbox.home() / ".codex"; }
    // Kept as a string because the same text is also the first part of each trust key; another
    // spelling of the path would make the keys differ.
    std::string hooks_file() const { return (home() / "hooks.json").string(); }
    // A missing file reads as "<missing>", so a comparison fails with a readable message instead
    // of dereferencing an empty optional.
    std::string read_hooks() const { return files::read_text(hooks_file()).value_or("<missing>"); }
    void write_hooks(const Json& doc) const { sandbox.write_file("home/.codex/hooks.json", doc.dump()); }
    void write_config(std::string_view text) const { sandbox.write_file("home/.codex/config.toml", text); }

    // Trust recorded for the hooks at positions `stop` and `guard` of their lists.
    void trust(int stop, int guard) const {
        // A key is the hooks file's path, the event, the entry's position and a final 0, so
        // trust(0, 0) writes one key ending in :stop:0:0 and one ending in :pre_tool_use:0:0. The
        // two values differ in type on purpose of the check: only the presence of a key counts.
        write_config("[hooks.state]\n\"" + hooks_file() + ":stop:" + std::to_string(stop) + ":0\" = { trusted = true }\n\"" +
                     hooks_file() + ":pre_tool_use:" + std::to_string(guard) + ":0\" = \"x\"\n");
    }

    std::size_t backups() const {
        std::size_t count = 0;
        // directory_iterator throws on a missing directory, and before the first installation
        // there may be none. No directory means no backups.
        if (!fs::exists(home())) return 0;
        for (const auto& item : fs::directory_iterator(home())) {
            // The comparison gives a bool, which adds 1 for a backup and 0 for any other file.
            count += item.path().filename().string().starts_with("hooks.json.bak-");
        }
        return count;
    }

    // A stand-in `codex` that runs `script` (POSIX shell) for every call.
    void fake_codex(const std::string& script) const {
        const fs::path path = sandbox.write_file("bin/codex", "#!/bin/sh\n" + script + "\n");
        // The file needs its execute bit, or the adapter could not start it as a program.
        fs::permissions(path, fs::perms::owner_all);
    }
};

// While the hooks are untrusted, a read-only role gets Codex's own read-only sandbox instead. Once
// they are trusted, or when the role may write, the base command comes back character for
// character.
TEST_F(CodexTest, LaunchLineFallsBackToTheReadOnlySandboxOnlyWhileTheHooksAreUntrusted) {
    struct Row {
        bool read_only;
        std::string base;
        std::string untrusted;  // the line while the hooks are not trusted
        std::string trusted;    // and once they are
    };
    const std::vector<Row> rows{
        {false, "codex -s workspace-write", "codex -s workspace-write", "codex -s workspace-write"},
        {true, "codex --model m", "codex --model m --sandbox read-only", "codex --model m"},
        {true, "codex -s workspace-write --model m", "codex -s read-only --model m", "codex -s workspace-write --model m"},
        {true, "codex --model gpt-5.5 -c model_reasoning_effort=low",
         "codex --model gpt-5.5 -c model_reasoning_effort=low --sandbox read-only",
         "codex --model gpt-5.5 -c model_reasoning_effort=low"},
        // Codex refuses a second sandbox option: an attached value is rewritten where it stands.
        {true, "codex --sandbox=danger-full-access", "codex --sandbox read-only", "codex --sandbox=danger-full-access"},
        {true, "codex -sworkspace-write -m m", "codex --sandbox read-only -m m", "codex -sworkspace-write -m m"},
        {true, "codex -s", "codex -s --sandbox read-only", "codex -s"},
        {true, "codex -s danger-full-access -s workspace-write", "codex -s read-only -s workspace-write",
         "codex -s danger-full-access -s workspace-write"},
        {true, "codex a\\ b --model m", "codex 'a b' --model m --sandbox read-only", "codex a\\ b --model m"},
        {false, "codex 'unclosed", "codex 'unclosed", "codex 'unclosed"},
    };
    const CodexAgent codex;
    // The untrusted pass has to run first, since the trusted one installs hooks and trust that
    // stay on disk for the rest of the test.
    for (const bool trusted : {false, true}) {
        if (trusted) {
            ASSERT_THAT(codex.install_hooks(), ElementsAre(hooks_file()));
            // Position 0 is right for both because the installation started from no file, so each
            // list holds a single entry.
            trust(0, 0);
            ASSERT_TRUE(codex.hooks_trusted());
        }
        for (const Row& row : rows) {
            // The prompt file is given but does not show up in any expected line: Codex gets its
            // role through prompt_prefix, not through a launch option.
            const std::string line =
                codex.launch_command("reviewer", row.base, {.prompt_file = "/p.md", .read_only = row.read_only});
            EXPECT_EQ(line, trusted ? row.trusted : row.untrusted) << row.base << " trusted=" << trusted;
        }
    }
    // The hooks are still trusted here, so the unclosed quote passes through without being parsed.
    // Removing the hooks file takes the trust away; the line must then be split to add the
    // sandbox, and the open quote makes that throw.
    EXPECT_EQ(codex.launch_command("reviewer", "codex 'unclosed", {.read_only = true}), "codex 'unclosed");
    fs::remove(hooks_file());
    EXPECT_THROW(codex.launch_command("reviewer", "codex 'unclosed", {.read_only = true}), InvalidValue);
}

// Local time is fixed to UTC so that the expected epoch seconds hold on every machine: 15:14 on 25
// September 2025 is 1758813240, and 30 seconds more gives 1758813270.
TEST_F(CodexTest, UsageLimitBannersGiveTheirResetTimeInLocalTime) {
    ::setenv("TZ", "UTC", 1);
    struct Row {
        std::string screen;
        std::optional<double> reset_at;
        std::string raw;  // "" where only the reset time is of interest
    };
    // A reset time needs a full date in one of the accepted forms. A clock time alone, "Sept", a
    // comma without a space after it and 30 February give none, while repeated spaces and any
    // letter case are fine. The time may stand on another line than the banner, as in the second
    // row. The raw text runs from "hit" to the end of its line, trimmed, and U+2028 ends a line
    // too.
    const std::vector<Row> rows{
        {"You have hit your usage limit. Try again at Sep 25th, 2025 3:14 PM.", 1758813240,
         "hit your usage limit. Try again at Sep 25th, 2025 3:14 PM."},
        {"  try again at september 1st, 2025 9:05 am\n  HIT YOUR USAGE LIMIT  \nnext", 1756717500, "HIT YOUR USAGE LIMIT"},
        {"hit your usage limit, try again at 2025-09-25 15:14.", 1758813240, ""},
        {"hit your usage limit, try again at 2025-09-25T15:14:30", 1758813270, ""},
        {"hit your usage limit, try again at 2025-09-25T15:14:00Z", std::nullopt, ""},
        {"hit your usage limit, try again at 2025-09-25T15:14:30.000Z", 1758813270, ""},
        {"hit your usage limit, try again at 3:14 PM", std::nullopt, ""},
        {"hit your usage limit, try again at 3 p.m.", std::nullopt, ""},
        {"hit your usage limit, try again at Sept 25, 2025 3:14 PM", std::nullopt, ""},
        {"hit your usage limit, try again at Sep 25,2025 3:14 PM", std::nullopt, ""},
        {"hit your usage limit, try again at Sep  5th,   2025  3:14 pm", 1757085240, ""},
        {"hit your usage limit, try again at Feb 30, 2025 3:14 PM", std::nullopt, ""},
        {"hit your usage limit\u2028 try again at 2025-09-25 15:14", 1758813240, "hit your usage limit"},
    };
    const CodexAgent codex;
    for (const Row& row : rows) {
        const std::optional<UsageLimit> limit = codex.usage_limit(row.screen);
        // The banner counts even when its time cannot be read: the limit is present and only
        // reset_at is empty.
        ASSERT_TRUE(limit.has_value()) << row.screen;
        EXPECT_EQ(limit->reset_at, row.reset_at) << row.screen;
        if (!row.raw.empty()) {
            EXPECT_EQ(limit->raw, row.raw) << row.screen;
        }
    }
    // A well-formed time without the banner words is no usage limit, and neither is a limit
    // message in other words.
    EXPECT_EQ(codex.usage_limit("Please try again at Sep 25th, 2025 3:14 PM."), std::nullopt);
    EXPECT_EQ(codex.usage_limit("You've hit your limit \u00b7 resets 3pm (UTC)"), std::nullopt);
}

// A screen of the real Codex (0.177.3) as the tool captures a pane: plain text, no attributes.
std::string real_codex_screen(std::string_view name) {
    const fs::path path = fs::path(ZEMBREL_SOURCE_DIR) / "tests/unit/fixtures/codex-0.177.3" / name;
    const std::optional<std::string> text = files::read_text(path.string());
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing fixture is
    // recorded as a failure and the caller goes on with an empty screen.
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

// Codex draws its empty input as the faint hint "› Ask Codex to do anything", cut off in a narrow
// pane: that reads as empty, and a text typed there, the hint's words among it, as typed.
TEST(CodexScreens, TheRealProgramsInputReadsAsItMeansIt) {
    using State = InputBox::State;
    // In the scrolled row the box shows only the end of a longer text, so what can be read begins
    // in the middle of a sentence. The last row begins with the hint's own words and must still
    // count as typed, because more text follows them.
    const struct {
        std::string_view fixture;
        State state;
        bool scrolled;
        std::string_view typed_start;
    } rows[] = {
        {"80x24-01-start.txt", State::empty, false, ""},
        {"50x16-03-cleared.txt", State::empty, false, ""},
        {"26x12-05-narrow-start.txt", State::empty, false, ""},
        // A running turn: its status line above the empty box, whole or cut off by a narrow pane.
        {"80x24-07-busy.txt", State::empty, false, ""},
        {"26x14-08-busy.txt", State::empty, false, ""},
        {"80x24-02-long.txt", State::holds_text, false, "Read /home/ana/.ai/prompts/reviewer.prompt.md completely."},
        {"50x16-02-long.txt", State::holds_text, true, "workflow, constraints and output format exactly."},
        {"80x24-04-huge.txt", State::holds_text, false, "[Pasted Content 1703 chars]"},
        {"80x24-06-typed-past-hint.txt", State::holds_text, false, "Ask Codex to do anything else"},
    };
    const CodexAgent codex;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        const std::string screen = real_codex_screen(row.fixture);
        const InputBox box = codex.input_box(screen);
        EXPECT_EQ(box.state, row.state);
        EXPECT_EQ(box.scrolled, row.scrolled);
        EXPECT_TRUE(box.typed().starts_with(row.typed_start)) << box.typed();
        // Every string starts with "", so the prefix check above proves nothing for these rows.
        // They need the exact comparison.
        if (row.typed_start.empty()) {
            EXPECT_EQ(box.typed(), "");
        }
    }
    // The hint cut off where a narrow pane ends it is typed text in a pane wide enough for all of it.
    std::string cut = real_codex_screen("80x24-01-start.txt");
    // Shortens the hint by its last letter on a screen with room for all of it. The narrow fixture
    // shows a cut hint that reads as empty, so the adapter has to take the width into account, not
    // just compare prefixes.
    cut.replace(cut.find("anything"), 8, "anythin");
    EXPECT_EQ(codex.input_box(cut).typed(), "Ask Codex to do anythin");
}

TEST_F(CodexTest, ModelCatalogueTakesEverySlugAndGivesNoneForEveryFailure) {
    const CodexAgent codex;
    const fs::path args = sandbox.root() / "args";
    // The script first records its arguments, so the test can check the exact subcommand, and then
    // prints a catalogue with unusable entries. The empty object, the bare string and the empty
    // slug are skipped, while the repeated "a" is kept: the result is a, a.
    fake_codex("echo \"$@\" > '" + args.string() +
               "'\necho '{\"models\":[{\"slug\":\"a\"},{},\"x\",{\"slug\":\"\"},{\"slug\":\"a\"}]}'");
    EXPECT_EQ(codex.list_models(), std::optional<std::vector<std::string>>({"a", "a"}));
    EXPECT_EQ(sandbox.read_file("args"), "debug models\n");

    // Each script breaks one condition: no models, a list of the wrong type, a wrong outer type,
    // text that is not JSON, a good answer with a failing status, and an answer that comes too
    // late. All of them give no list, never an empty one.
    for (const std::string script : {
             "echo '{\"models\":[]}'",
             "echo '{\"models\":{\"slug\":\"a\"}}'",
             "echo '[{\"slug\":\"a\"}]'",
             "echo 'models: a'",
             "echo '{\"models\":[{\"slug\":\"a\"}]}'; exit 1",
             // Sleeps past the time-out, then answers well: only a kill gives none.
             "sleep 10; echo '{\"models\":[{\"slug\":\"a\"}]}'",
         }) {
        fake_codex(script);
        EXPECT_EQ(codex.list_models(), std::nullopt) << script;
    }
    fs::remove(sandbox.bin_dir() / "codex");
    sandbox.hide_program("codex");
    EXPECT_EQ(codex.list_models(), std::nullopt);
}

TEST(CodexAnswers, PersonaDenialRetuneAndHeadless) {
    const CodexAgent codex;
    // Without a prompt file Codex gets no prefix at all, unlike Claude, which is sent a slash
    // command.
    EXPECT_EQ(codex.prompt_prefix("planner", std::nullopt), "");
    // The sentence ends with a colon and a space, so the request can be appended directly.
    EXPECT_EQ(codex.prompt_prefix("planner", "/p/planner.prompt.md"),
              "Read /p/planner.prompt.md completely. Adopt its responsibilities, workflow, constraints and output "
              "format exactly. Apply it to the following request: ");
    // An empty path is still a given path: the sentence is built around it, which leaves two
    // spaces.
    EXPECT_TRUE(codex.prompt_prefix("planner", "").starts_with("Read  completely."));
    EXPECT_THAT(codex.retune_text("gpt-5", "high"), IsEmpty());

    std::ostringstream out, err;
    EXPECT_EQ(codex.emit_denial("q\"b\\ \u00e9", out, err), 0);
    EXPECT_EQ(out.str(),
              "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"deny\", "
              "\"permissionDecisionReason\": \"q\\\"b\\\\ \\u00e9\"}}\n");
    EXPECT_EQ(err.str(), "");

    try {
        (void)codex.headless_command("planner", "codex", "hi", {});
        // Reached only if the call returns, since a missing exception would otherwise let the test
        // pass unnoticed.
        ADD_FAILURE() << "no headless mode expected";
    } catch (const NotImplemented& error) {
        EXPECT_STREQ(error.what(), "codex has no headless mode (capabilities.headless is False)");
    }
    // The count is exact, so a capability that Codex gains or loses has to be reflected here.
    EXPECT_EQ(degradations(codex).size(), 11u);
    EXPECT_EQ(codex.model_id("codex --model gpt-5.5 -c x=y"), "gpt-5.5");
}

// Installing and removing report the files they changed, so an empty list means that nothing was
// written. A second run of either must be such a run.
TEST_F(CodexTest, FirstInstallWritesTheDocumentAndASecondChangesNothing) {
    const CodexAgent codex;
    EXPECT_THAT(codex.install_hooks(), ElementsAre(hooks_file()));
    EXPECT_EQ(read_hooks(), CODEX_FIRST_INSTALL);
    EXPECT_EQ(backups(), 0u);
    // Taken before the second installation: equal content alone would not show whether the file
    // had been written again.
    const auto written = fs::last_write_time(hooks_file());

    EXPECT_THAT(codex.install_hooks(), IsEmpty());
    EXPECT_EQ(read_hooks(), CODEX_FIRST_INSTALL);
    EXPECT_EQ(fs::last_write_time(hooks_file()), written);
    EXPECT_EQ(backups(), 0u);

    // The document held nothing but the two hooks, so removing them deletes the file instead of
    // leaving an empty shell. No backup is made for it.
    EXPECT_THAT(codex.uninstall_hooks(), ElementsAre(hooks_file()));
    EXPECT_FALSE(fs::exists(hooks_file()));
    EXPECT_EQ(backups(), 0u);
    EXPECT_THAT(codex.uninstall_hooks(), IsEmpty());
    EXPECT_FALSE(fs::exists(hooks_file()));
}

TEST_F(CodexTest, InstallAndUninstallKeepEverythingElseInItsPlace) {
    const Json user_stop = hook_entry({"say-done"});
    // One entry runs both the user's "lint" and the guard. The installation must see that the
    // guard is already there and not add a second one.
    const Json both_guard = Json{{"hooks", Json::array({hook_entry({"lint"})["hooks"][0], hook_entry({"zembrel-guard"})["hooks"][0]})},
                                 {"matcher", "apply_patch"}};
    Json doc = {{"theme", "dark"},
                {"hooks", {{"PostToolUse", Json::array({hook_entry({"log"})})}, {"Stop", Json::array({user_stop})},
                           {"PreToolUse", Json::array({both_guard})}}}};
    ::chmod(sandbox.write_file("home/.codex/hooks.json", doc.dump()).c_str(), 0640);
    const CodexAgent codex;
    EXPECT_THAT(codex.install_hooks(), ElementsAre(hooks_file()));
    // The hand-off goes behind the user's own entry. Trust keys contain positions, so putting it
    // in front would shift that entry from 0 to 1.
    doc["hooks"]["Stop"].push_back(hook_entry({"zembrel-handoff"}));
    EXPECT_EQ(Json::parse(read_hooks()), doc);
    // Changing a file that already existed leaves one backup, whereas the first installation in
    // the test above leaves none.
    EXPECT_EQ(backups(), 1u);
    // The rewritten file must keep the mode set before the call, 0640, and not fall back to the
    // default for new files.
    EXPECT_EQ(fs::status(hooks_file()).permissions() & fs::perms::all, fs::perms(0640));

    // The guard entry also runs "lint", so it stays; only the hand-off entry goes.
    EXPECT_THAT(codex.uninstall_hooks(), ElementsAre(hooks_file()));
    // Index 1 is the hand-off entry pushed above; the user's entry at 0 stays.
    doc["hooks"]["Stop"].erase(1);
    EXPECT_EQ(Json::parse(read_hooks()), doc);
    // The guard is still in the shared entry, yet a second removal finds nothing to do, as only
    // entries that run nothing else are taken out.
    EXPECT_THAT(codex.uninstall_hooks(), IsEmpty());
}

TEST_F(CodexTest, AFileNotInCodexShapeIsRefusedAndLeftAlone) {
    const CodexAgent codex;
    struct Case {
        std::string text;
        std::string error;
    };
    // Each row breaks the shape one level deeper, from the text itself down to a single hook.
    // "Notify" is an event the installation never writes to, so lists of other events are checked
    // as well.
    const std::vector<Case> cases{
        {"", hooks_file() + " is not valid JSON ("},
        {"[]", hooks_file() + " does not hold a JSON object."},
        {R"({"hooks": []})", "(\"hooks\" is not a JSON object)"},
        {R"({"hooks": {"Stop": {}}})", "(\"hooks\" -> \"Stop\" is not a JSON list)"},
        {R"({"hooks": {"Notify": [1]}})", "(\"hooks\" -> \"Notify\" holds an entry that is not a JSON object)"},
        {R"({"hooks": {"PreToolUse": [{"hooks": "zembrel-guard"}]}})", "holds an entry whose \"hooks\" is not a JSON list"},
        {R"({"hooks": {"Stop": [{"hooks": ["zembrel-handoff"]}]}})", "holds a hook that is not a JSON object"},
    };
    for (const Case& c : cases) {
        sandbox.write_file("home/.codex/hooks.json", c.text);
        // Both directions parse the same file and must refuse it with the same cause; only the
        // verb in the advice differs.
        for (const bool install : {true, false}) {
            // Without a "hooks" object there is nothing of ours to remove.
            if (!install && c.text == R"({"hooks": []})") {
                EXPECT_THAT(codex.uninstall_hooks(), IsEmpty());
                continue;
            }
            try {
                (void)(install ? codex.install_hooks() : codex.uninstall_hooks());
                // Records a failure without throwing, so the loop goes on with the remaining cases
                // when a bad file is accepted.
                ADD_FAILURE() << "accepted: " << c.text;
            } catch (const Error& error) {
                EXPECT_THAT(error.what(), HasSubstr(c.error)) << c.text;
                EXPECT_THAT(error.what(),
                            HasSubstr(std::string(install ? "zembrel needs to add" : "zembrel needs to remove") +
                                      " its handoff and guard hooks there. Fix or move that file, then re-run "
                                      "'zembrel-sync-assets'."));
            }
            // Compared after each attempt: the check has to come before the first write, or a
            // refused file could be left half changed.
            EXPECT_EQ(read_hooks(), c.text);
        }
    }
    // A file of zero bytes is not treated as a missing one: the installation refuses it and does
    // not fill it in. No backup exists after all these attempts either.
    sandbox.write_file("home/.codex/hooks.json", "");
    EXPECT_THROW(codex.install_hooks(), Error);
    EXPECT_EQ(fs::file_size(hooks_file()), 0u);
    EXPECT_EQ(backups(), 0u);
}

TEST_F(CodexTest, TrustNeedsBothKeysAtTheEntriesPositions) {
    const CodexAgent codex;
    EXPECT_FALSE(codex.hooks_trusted());  // no files at all
    write_hooks({{"hooks", {{"Stop", Json::array({hook_entry({"other"}), hook_entry({"lint", "zembrel-handoff"})})},
                            {"PreToolUse", Json::array({hook_entry({"zembrel-guard"})})}}}});
    // The hand-off is in the second entry of its list, hence :stop:1. The last number is 0
    // although "lint" comes before the hand-off inside that entry, so it does not follow the
    // hook's place there.
    const std::string stop_key = hooks_file() + ":stop:1:0";
    const std::string guard_key = hooks_file() + ":pre_tool_use:0:0";
    struct Case {
        std::string config;
        bool trusted;
    };
    // The first row is trusted even with {} and false as values, because only the keys are looked
    // up. The third has a key for position 0, which belongs to the other entry. A state of the
    // wrong type or unreadable TOML means untrusted and does not throw.
    const std::vector<Case> cases{
        {"[hooks.state]\n\"" + stop_key + "\" = {}\n\"" + guard_key + "\" = false\n", true},
        {"[hooks.state]\n\"" + stop_key + "\" = 1\n", false},
        {"[hooks.state]\n\"" + hooks_file() + ":stop:0:0\" = 1\n\"" + guard_key + "\" = 1\n", false},
        {"[hooks]\nstate = 3\n", false},
        {"[hooks]\nother = 1\n", false},
        {"not = toml = at all", false},
    };
    for (const Case& c : cases) {
        write_config(c.config);
        EXPECT_EQ(codex.hooks_trusted(), c.trusted) << c.config;
    }
    // The loop ended with broken TOML, so the good configuration is put back. Each false below is
    // then caused by the hooks file alone.
    write_config(cases[0].config);
    for (const std::string hooks : {R"({"hooks": {"Stop": []}})", "[1]", "{", R"({"hooks": 1})"}) {
        sandbox.write_file("home/.codex/hooks.json", hooks);
        EXPECT_FALSE(codex.hooks_trusted()) << hooks;
    }
}

TEST_F(CodexTest, TheCodexHomeComesFromTheEnvironmentAsCodexReadsIt) {
    struct Case {
        std::string value;
        std::string hooks;
    };
    const std::string home = sandbox.home().string();
    // An empty value counts as unset. A leading ~ is expanded, and doubled slashes, "." parts and
    // a final slash go away, so ~/cx//./dir/ ends in /cx/dir. The ".." part stays as written, and
    // "." alone leaves just the file name.
    const std::vector<Case> cases{
        {"", home + "/.codex/hooks.json"},
        {"~/cx//./dir/", home + "/cx/dir/hooks.json"},
        {"rel/../x", "rel/../x/hooks.json"},
        {".", "hooks.json"},
    };
    for (const Case& c : cases) {
        ::setenv("CODEX_HOME", c.value.c_str(), 1);
        EXPECT_EQ(codex_hooks::hooks_path(), c.hooks) << c.value;
    }
    ::setenv("CODEX_HOME", "~/cx", 1);
    ASSERT_THAT(CodexAgent().install_hooks(), ElementsAre(home + "/cx/hooks.json"));
    // The keys use the expanded path, not ~/cx, so trust is found only if the adapter builds its
    // keys from the same cleaned form.
    sandbox.write_file("home/cx/config.toml", "[hooks.state]\n\"" + home + "/cx/hooks.json:stop:0:0\" = 1\n\"" + home +
                                                  "/cx/hooks.json:pre_tool_use:0:0\" = 1\n");
    EXPECT_TRUE(CodexAgent().hooks_trusted());
}

}  // namespace
}  // namespace zembrel::agents
