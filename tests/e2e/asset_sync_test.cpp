// The asset sync, the uninstall, the version and the self-update through the real launchers of
// an installed tree: the built executable and launchers hard-linked into <sandbox>/inst/bin, with
// a small asset tree of the test's own in <sandbox>/inst/share/zembrel/assets beside them, where
// an installed executable finds its assets. A fake `claude` makes Claude Code a usable agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/tiers/prompt.hpp"

// Starts the tool's commands as child processes in a sandboxed home and judges them by exit
// status, output and the files they leave. The fixture lays out an installed tree with its own
// assets; the tests then run commands through run_program or start_program, and the helpers turn
// hook settings and file times into values that compare directly. A sync leaves a sentinel file
// that later starts look at, so the order of commands within a test is part of what it checks. The
// last test spawns the hooks itself, handing them environ, because it has to keep their input
// open.
extern char** environ;

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The carriage returns and the placeholder are both there to disappear: the first test expects the
// installed prompt to equal the rendering of this same text with LF line ends. Change the wording
// here and in that test together.
const std::string PLANNER_PROMPT = "# Planner\r\n\r\nPick the tier:\r\n{{TIER_TABLE}}\r\n";

class AssetSyncTest : public SandboxTest {
protected:
    void SetUp() override {
        const fs::path bin = sandbox.root() / "inst/bin";
        fs::create_directories(bin);
        // The executable and its launchers (links to it, copied as links).
        std::vector<std::string> launchers;
        // The order of a directory listing is unspecified, so a launcher may be copied before the
        // executable it points to. That is harmless for a symlink, but it is why the launchers are
        // only collected here and installed as programs after the loop.
        for (const auto& entry : fs::directory_iterator(ZEMBREL_BIN_DIR)) {
            const std::string name = entry.path().filename();
            // Keeps the name zembrel itself and names such as zembrel-guard or zembrel-exec;
            // something like zembrel_tests in the same build folder is left out.
            if (name != "zembrel" && !name.starts_with("zembrel-")) continue;
            // Both checks follow symlinks, so a launcher passes when the executable behind it
            // does, while a dangling link counts as not regular and is skipped.
            if (!entry.is_regular_file() || ::access(entry.path().c_str(), X_OK) != 0) continue;
            if (entry.is_symlink()) {
                // Copies the link and not what it points to. A relative target such as
                // zembrel-exec then resolves inside inst/bin, so the program that runs is the one
                // with the test's assets beside it.
                fs::copy_symlink(entry.path(), bin / name);
                launchers.push_back(name);
                continue;
            }
            // A hard link cannot cross file systems, and the sandbox may lie on another one than
            // the build. The error code keeps the failure from throwing, and a plain copy takes
            // its place.
            std::error_code linked;
            fs::create_hard_link(entry.path(), bin / name, linked);
            if (linked) fs::copy_file(entry.path(), bin / name);
        }
        for (const std::string& name : launchers) sandbox.install_program(name, bin / name);
        sandbox.write_file(tree("commands/chief.md"), "Act as chief: $ARGUMENTS\n");
        sandbox.write_file(tree("commands/reviewer.md"), "Act as reviewer: $ARGUMENTS\n");
        // Written with CRLF so that the conversion shows: the installed file is expected to read
        // "# Chief\nYou lead.\n".
        sandbox.write_file(tree("prompts/chief.prompt.md"), "# Chief\r\nYou lead.\r\n");
        sandbox.write_file(tree("prompts/planner.prompt.md"), PLANNER_PROMPT);
        // The repository's own model list, not a made-up one; the first test compares the
        // installed copy with the same source file byte for byte.
        sandbox.write_file(tree("models.toml"), sandbox_source("assets/models.toml"));
        sandbox.write_file(tree("tmux-plugins/resurrect/resurrect.tmux"), "#!/bin/sh\n");
        sandbox.write_file(tree("tmux-plugins/continuum/continuum.tmux"), "#!/bin/sh\n");
        for (const char* plugin : {"resurrect/resurrect.tmux", "continuum/continuum.tmux"}) {
            // Sets the owner's execute bit that the first test looks for on the installed plugin.
            // The tree() path is relative to the sandbox, so it is joined to the root here.
            fs::permissions(sandbox.root() / tree(std::string("tmux-plugins/") + plugin), fs::perms(0755));
        }
        sandbox.install_fake("claude");
    }

    static std::string tree(const std::string& relative) { return "inst/share/zembrel/assets/" + relative; }
    // Reads in binary mode so that line ends come through unchanged. A file that cannot be opened
    // gives an empty string, not an error.
    static std::string sandbox_source(const std::string& relative) {
        std::ifstream in(fs::path(ZEMBREL_SOURCE_DIR) / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path home() const { return sandbox.home(); }
    // The version is part of the file name, so a release has to change it here and in the expected
    // output of the version test. The content names the agents that were synced, for example
    // "claude\n".
    fs::path sentinel() const { return home() / ".config/zembrel/.asset-sync-1.0.10"; }
    std::string plugins() const { return (home() / ".local/share/zembrel/tmux-plugins").string(); }
    // Builds the sync's report line. Only the commands and the touched hook files vary between
    // callers; the one command folder, two prompts and two plugin files are fixed by what SetUp
    // wrote. With (2, 0) it describes a sync that found the hooks already in place.
    std::string summary(int commands, int hooks) const {
        return "Synced " + std::to_string(commands) + " command(s) across 1 dir(s) (" +
               (home() / ".claude/commands").string() + "), " + std::to_string(hooks) + " hook file(s) touched, 2 " +
               "prompt(s) to " + (home() / ".ai/prompts").string() + ", 2 tmux-plugin file(s) to " + plugins() + "\n";
    }
    // Every file below the home folder with its modification time in nanoseconds.
    std::map<std::string, long long> home_files() const {
        // Folders are entries too, so a file created and deleted again inside a subfolder still
        // shows as that folder's changed time. The map sorts by path, which lets two snapshots be
        // compared with a plain equality whatever order the listing had.
        std::map<std::string, long long> found;
        for (const auto& entry : fs::recursive_directory_iterator(home())) {
            // lstat takes the time of a link itself, not of its target. An entry that vanishes
            // between the listing and this call is left out.
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            // Whole nanoseconds, so that rewriting a file with the same content still differs: 5 s
            // and 7 ns become 5000000007.
            found[entry.path().string()] = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
        }
        return found;
    }
    Json settings() const { return Json::parse(sandbox.read_file("home/.claude/settings.json")); }
    // Flattens the two levels of an event, groups and the hooks within them, into the command
    // strings in file order. An absent event and an absent hooks object both give an empty list.
    // The contains checks must come first, because indexing a const JSON object with a missing key
    // is undefined. Duplicates are kept, so ElementsAre with one name also proves that a hook was
    // not added twice.
    static std::vector<std::string> hook_commands(const Json& doc, const std::string& event) {
        std::vector<std::string> commands;
        if (!doc.contains("hooks") || !doc["hooks"].contains(event)) return commands;
        for (const Json& entry : doc["hooks"][event]) {
            for (const Json& hook : entry["hooks"]) commands.push_back(hook["command"]);
        }
        return commands;
    }
};

TEST_F(AssetSyncTest, TheFirstStartInstallsEverythingAndTheSecondTouchesNothing) {
    const RunResult first = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(first.status, 0) << first.err;
    // summary(2, 1): two command files and one touched hook file, Claude's settings. An ordinary
    // start reports this through the log, hence the level and logger name in front.
    EXPECT_THAT(first.err, HasSubstr("INFO    zembrel.assets_sync: " + summary(2, 1)));
    EXPECT_THAT(first.err, HasSubstr("zembrel.assets_sync: Installed hooks in " + (home() / ".claude/settings.json").string()));
    EXPECT_THAT(first.err, HasSubstr("zembrel.assets_sync: Seeded 'default' template in " +
                                     (home() / ".config/zembrel/templates.toml").string() + "\n"));
    EXPECT_THAT(first.err, HasSubstr("zembrel.assets_sync: Seeded '[agents.claude]' in "));
    EXPECT_THAT(first.out, HasSubstr("claude: detected (default)"));

    // Command files in the agent's command directory, prompts rendered with LF line ends.
    EXPECT_EQ(sandbox.read_file("home/.claude/commands/reviewer.md"), "Act as reviewer: $ARGUMENTS\n");
    EXPECT_EQ(sandbox.read_file("home/.ai/prompts/chief.prompt.md"), "# Chief\nYou lead.\n");
    const std::string planner = sandbox.read_file("home/.ai/prompts/planner.prompt.md");
    EXPECT_THAT(planner, AllOf(Not(HasSubstr("{{TIER_TABLE}}")), Not(HasSubstr("\r"))));
    // The expected text is rendered in the test process from the LF form of the prompt, so the
    // test need not repeat the tier table and still catches a carriage return that was kept.
    EXPECT_EQ(planner, tiers::render_prompt("# Planner\n\nPick the tier:\n{{TIER_TABLE}}\n"));
    EXPECT_EQ(sandbox.read_file("home/.ai/models.toml"), sandbox_source("assets/models.toml"));
    // The hooks in the user's settings, the seeded templates, the plugins with their modes.
    const Json doc = settings();
    EXPECT_THAT(hook_commands(doc, "Stop"), ElementsAre("zembrel-handoff"));
    EXPECT_THAT(hook_commands(doc, "PreToolUse"), ElementsAre("zembrel-guard"));
    EXPECT_THAT(hook_commands(doc, "SessionEnd"), ElementsAre("zembrel-observe"));
    const std::string templates = sandbox.read_file("home/.config/zembrel/templates.toml");
    EXPECT_THAT(templates, AllOf(HasSubstr("[templates.default]"), HasSubstr("[roles]"), HasSubstr("[agents.claude]")));
    EXPECT_EQ(fs::status(plugins() + "/resurrect/resurrect.tmux").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_TRUE(fs::exists(home() / ".local/share/zembrel/tmux/zembrel.tmux.conf"));
    EXPECT_TRUE(fs::exists(sentinel()));

    // Taken once the first start has ended. The second start must leave names and times alike, so
    // even rewriting a file with identical content would fail.
    const std::map<std::string, long long> before = home_files();
    const RunResult second = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.err, Not(HasSubstr("assets_sync")));
    EXPECT_EQ(home_files(), before);

    // The sync's own launcher always syncs: files copied again, hooks already in place.
    const RunResult forced = run_program({"zembrel-sync-assets", "ignored"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The whole error output is compared: this launcher prints the bare summary without the log
    // prefix, and no line about installed hooks may come with it.
    EXPECT_EQ(forced.err, summary(2, 0));
}

TEST_F(AssetSyncTest, ASkipValueEvenZeroSkipsTheSyncAndAnEmptyOneDoesNot) {
    ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "0", 1);
    const RunResult skipped = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.err, "");
    // Neither the configuration folder nor the prompts may appear, and with them no sentinel. This
    // also sets up the second half, which relies on the next start still being a first one.
    EXPECT_FALSE(fs::exists(home() / ".config/zembrel"));
    EXPECT_FALSE(fs::exists(home() / ".ai"));

    ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "", 1);
    const RunResult synced = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    // One hook file touched shows that the skipped start had left nothing in the settings.
    EXPECT_THAT(synced.err, HasSubstr(summary(2, 1)));
}

TEST_F(AssetSyncTest, StartsAtTheSameTimeSyncOnce) {
    constexpr int kProcesses = 4;
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        // Each process gets its own log, so the count below is one of processes that synced and
        // not of lines mixed in a shared file.
        const std::string log = (sandbox.root() / ("start-" + std::to_string(i) + ".log")).string();
        const pid_t pid = start_program({"zembrel", "--list-agents"}, log);
        ASSERT_GT(pid, 0);
        sandbox.track(pid);
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = -1;
        // Polls without blocking, so that a start stuck waiting for another fails the test instead
        // of hanging it. The pid is reaped when the call returns it, and the polling has to stop
        // there because a second wait for it would fail.
        ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120.0)) << pid;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int syncs = 0;
    for (int i = 0; i < kProcesses; ++i) {
        const std::string log = sandbox.read_file("start-" + std::to_string(i) + ".log");
        if (log.find("Synced ") != std::string::npos) ++syncs;
    }
    // Exactly one of the four may report a sync; the others must still have ended with status 0.
    // The hook list below then shows that the settings were not given the same entry several
    // times.
    EXPECT_EQ(syncs, 1);
    EXPECT_THAT(hook_commands(settings(), "Stop"), ElementsAre("zembrel-handoff"));
}

TEST_F(AssetSyncTest, AnAgentInstalledAfterTheFirstStartIsSyncedAtTheNext) {
    // zembrel first (the README's advice for users with settings of their own), the agent after.
    fs::remove(sandbox.bin_dir() / "claude");
    // Deleting the fake alone could uncover a claude installed on the machine, so the name is
    // hidden as well.
    sandbox.hide_program("claude");
    const RunResult before = run_program({"zembrel", "config", "set", "launch.isolate", "false"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_THAT(before.err, HasSubstr("0 hook file(s) touched"));
    // The sentinel is written even though no agent was there to receive hooks. Its mere presence
    // therefore must not stop the next start from syncing an agent it does not name yet.
    ASSERT_TRUE(fs::exists(sentinel()));
    EXPECT_FALSE(fs::exists(home() / ".claude/settings.json"));

    sandbox.install_fake("claude");
    const std::string settings_path = (home() / ".claude/settings.json").string();
    const RunResult installed = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_THAT(installed.err, HasSubstr("zembrel.assets_sync: Installed hooks in " + settings_path + "\n"));
    EXPECT_THAT(hook_commands(settings(), "Stop"), ElementsAre("zembrel-handoff"));
    EXPECT_EQ(sandbox.read_file("home/.claude/commands/chief.md"), "Act as chief: $ARGUMENTS\n");
    // read_file takes paths relative to the sandbox, hence the conversion. The recorded name is
    // what keeps the following start quiet, and after the uninstall keeps the hooks from
    // returning.
    EXPECT_EQ(sandbox.read_file(sentinel().lexically_relative(sandbox.root())), "claude\n");

    const RunResult settled = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(settled.status, 0) << settled.err;
    EXPECT_THAT(settled.err, Not(HasSubstr("assets_sync")));

    // After an uninstall the sentinel still names the agent: nothing comes back at the next start.
    ASSERT_EQ(run_program({"zembrel", "uninstall"}).status, 0);
    EXPECT_THAT(hook_commands(settings(), "Stop"), IsEmpty());
    const RunResult restarted = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_THAT(restarted.err, Not(HasSubstr("assets_sync")));
    EXPECT_THAT(hook_commands(settings(), "Stop"), IsEmpty());
}

TEST_F(AssetSyncTest, UninstallRemovesWhatTheSyncPutThereAndNothingOfTheUsers) {
    // Without a sync the uninstall finds nothing, and it does not sync first.
    const RunResult nothing = run_program({"zembrel", "uninstall"});
    ASSERT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_THAT(nothing.err, HasSubstr("zembrel.assets_sync: Removed 0 bundled file(s) and 0 hook file(s)\n"));
    // The sentinel would exist if the uninstall had synced before removing, as the other first
    // commands do.
    EXPECT_FALSE(fs::exists(sentinel()));

    // The user's own hook and command are in place before the first sync, so the sync has to merge
    // with them and the uninstall has to pick its entries out again.
    sandbox.write_file("home/.claude/settings.json",
                       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "my-stop-hook"}]}]}})");
    sandbox.write_file("home/.claude/commands/mine.md", "my own command\n");
    ASSERT_EQ(run_program({"zembrel", "--list-agents"}).status, 0);
    const std::string templates = sandbox.read_file("home/.config/zembrel/templates.toml");

    const RunResult removed = run_program({"zembrel", "uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    const std::string settings_path = (home() / ".claude/settings.json").string();
    EXPECT_THAT(removed.err, HasSubstr("zembrel.assets_sync: Removed hooks from " + settings_path + "\n"));
    // Five is two commands, two prompts and models.toml. The plugins are not counted, and the test
    // expects them to be still there afterwards.
    EXPECT_THAT(removed.err, HasSubstr("zembrel.assets_sync: Removed 5 bundled file(s) and 1 hook file(s)\n"));
    EXPECT_THAT(removed.err, HasSubstr("zembrel.assets_sync: Left " + (home() / ".config/zembrel/templates.toml").string() +
                                       " alone - delete it yourself if you want your templates gone too.\n"));
    EXPECT_THAT(hook_commands(settings(), "Stop"), ElementsAre("my-stop-hook"));
    EXPECT_THAT(hook_commands(settings(), "PreToolUse"), IsEmpty());
    EXPECT_EQ(sandbox.read_file("home/.claude/commands/mine.md"), "my own command\n");
    EXPECT_FALSE(fs::exists(home() / ".claude/commands/chief.md"));
    EXPECT_TRUE(fs::is_directory(home() / ".ai/prompts"));
    EXPECT_TRUE(fs::is_empty(home() / ".ai/prompts"));
    EXPECT_FALSE(fs::exists(home() / ".ai/models.toml"));
    EXPECT_EQ(sandbox.read_file("home/.config/zembrel/templates.toml"), templates);
    EXPECT_TRUE(fs::exists(plugins() + "/resurrect/resurrect.tmux"));
    // The sentinel stays: the uninstall is not undone by the next start.
    EXPECT_TRUE(fs::exists(sentinel()));

    // A second uninstall finds nothing of the tool's. The user's Stop hook is still in the
    // settings and must be neither counted nor reported as removed.
    const RunResult again = run_program({"zembrel", "uninstall"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("Removed 0 bundled file(s) and 0 hook file(s)\n"));
    EXPECT_THAT(again.err, Not(HasSubstr("Removed hooks from")));
}

TEST_F(AssetSyncTest, AfterAnUninstallNoStartOfTheSameVersionPutsTheAssetsBackButTheSyncCommandDoes) {
    ASSERT_EQ(run_program({"zembrel", "--list-agents"}).status, 0);
    const std::string folder = (sandbox.root() / "project").string();
    fs::create_directories(folder);

    const RunResult removed = run_program({"zembrel", "uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    ASSERT_THAT(hook_commands(settings(), "Stop"), IsEmpty());
    ASSERT_TRUE(fs::exists(sentinel()));
    const std::map<std::string, long long> after_uninstall = home_files();

    // Every start syncs only when this version's sentinel is missing, the user's own as much as
    // what an open workspace runs by itself, each second or at an agent's turn.
    struct Case {
        std::vector<std::string> argv;
        bool in_pane;
    };
    const std::vector<Case> cases{
        {{"zembrel", "--list-agents"}, false},
        {{"zembrel", "hub", "statusline", "--root", folder}, false},
        {{"zembrel", "hub", "statusline"}, true},
        {{"zembrel", "watchdog", "--root", folder + "/gone"}, false},
        {{"zembrel", "mcp"}, false},
        {{"zembrel", "status", "--root", folder}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv) + (c.in_pane ? " in a pane" : ""));
        if (c.in_pane) ::setenv("ZEMBREL_ROLE", "chief", 1);
        const RunResult run = run_program(c.argv);
        ::unsetenv("ZEMBREL_ROLE");
        // The exit status is only printed with a failure and not checked, since the cases are
        // about what a start does to the home folder and not whether the command succeeds there.
        EXPECT_THAT(run.err, Not(HasSubstr("assets_sync"))) << run.status;
        EXPECT_EQ(home_files(), after_uninstall);
    }

    // The sync command puts everything back.
    const RunResult synced = run_program({"zembrel-sync-assets"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_THAT(synced.err, HasSubstr("Installed hooks in "));
    EXPECT_THAT(hook_commands(settings(), "Stop"), ElementsAre("zembrel-handoff"));
    EXPECT_EQ(sandbox.read_file("home/.claude/commands/chief.md"), "Act as chief: $ARGUMENTS\n");
}

TEST_F(AssetSyncTest, CodexAndCursorHookFilesAreInstalledWhenTheirProgramsAreAndRemovedByTheUninstall) {
    sandbox.install_fake("codex");
    sandbox.install_fake("cursor-agent");
    const std::string codex_hooks = (home() / ".codex/hooks.json").string();
    const std::string cursor_hooks = (home() / ".cursor/hooks.json").string();
    // A hook file Codex could not read either: the sync stops there, says what to do, and
    // leaves the file as it was.
    sandbox.write_file("home/.codex/hooks.json", "");
    const RunResult refused = run_program({"zembrel-sync-assets"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr(codex_hooks + " is not valid JSON ("));
    EXPECT_THAT(refused.err, HasSubstr("zembrel needs to add its handoff and guard hooks there. Fix or move that file, "
                                       "then re-run 'zembrel-sync-assets'."));
    EXPECT_EQ(fs::file_size(codex_hooks), 0u);
    // The agents before Codex in the detection order got theirs.
    for (const std::string& file : {(home() / ".claude/settings.json").string(), cursor_hooks}) {
        EXPECT_THAT(refused.err, HasSubstr("Installed hooks in " + file + "\n"));
    }

    fs::remove(codex_hooks);
    const RunResult synced = run_program({"zembrel-sync-assets"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_THAT(synced.err, HasSubstr("Installed hooks in " + codex_hooks + "\n"));
    // Only Codex's file counts as touched: the refused run had already written the hooks for
    // Claude Code and Cursor, and those are found in place.
    EXPECT_THAT(synced.err, HasSubstr(", 1 hook file(s) touched, "));
    EXPECT_THAT(hook_commands(Json::parse(sandbox.read_file("home/.codex/hooks.json")), "PreToolUse"),
                ElementsAre("zembrel-guard"));
    // Cursor's event name begins with a lower-case letter, unlike the PreToolUse looked up in the
    // Codex file above.
    EXPECT_EQ(Json::parse(sandbox.read_file("home/.cursor/hooks.json"))["hooks"]["preToolUse"][0]["matcher"],
              "Edit|Write");

    // The uninstall removes them whether or not the programs are still there.
    sandbox.hide_program("codex");
    sandbox.hide_program("cursor-agent");
    const RunResult removed = run_program({"zembrel", "uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_THAT(removed.err, HasSubstr("Removed hooks from " + codex_hooks + "\n"));
    EXPECT_THAT(removed.err, HasSubstr("Removed hooks from " + cursor_hooks + "\n"));
    // Both files came into being through the sync, so they are deleted outright. Where the path is
    // a symlink, the next test expects the link and its target to stay, with just the entries
    // taken out.
    EXPECT_FALSE(fs::exists(codex_hooks));
    EXPECT_FALSE(fs::exists(cursor_hooks));
}

TEST_F(AssetSyncTest, UninstallEditsHookFilesLinkedFromADotfilesFolderAndKeepsTheLinks) {
    sandbox.install_fake("codex");
    sandbox.install_fake("cursor-agent");
    struct Linked {
        fs::path link;
        std::string target;  // relative to the sandbox
        Json left;           // what the target holds once the tool's entries are gone
    };
    // Both targets start as an empty object. Codex's returns to exactly that, while Cursor's keeps
    // the version key that the sync added.
    const std::vector<Linked> files{{home() / ".codex/hooks.json", "dotfiles/codex-hooks.json", Json::object()},
                                    {home() / ".cursor/hooks.json", "dotfiles/cursor-hooks.json", {{"version", 1}}}};
    for (const Linked& file : files) {
        sandbox.write_file(file.target, "{}\n");
        fs::create_directories(file.link.parent_path());
        fs::create_symlink(sandbox.root() / file.target, file.link);
    }
    ASSERT_EQ(run_program({"zembrel-sync-assets"}).status, 0);
    EXPECT_THAT(hook_commands(Json::parse(sandbox.read_file(files[0].target)), "Stop"), ElementsAre("zembrel-handoff"));

    const RunResult removed = run_program({"zembrel", "uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    for (const Linked& file : files) {
        EXPECT_THAT(removed.err, HasSubstr("Removed hooks from " + file.link.string() + "\n"));
        // Replacing the file by renaming a new one over this path would turn the link into a
        // regular file, and the dotfiles copy would no longer be the one in use.
        EXPECT_TRUE(fs::is_symlink(file.link)) << file.link;
        EXPECT_EQ(Json::parse(sandbox.read_file(file.target)), file.left) << file.target;
    }
}

TEST_F(AssetSyncTest, CopiesOfTheUsersSettingsThatAKilledSyncLeftAreSweptByTheNextStart) {
    sandbox.install_fake("codex");
    ::setenv("ZEMBREL_AGENT", "claude", 1);
    // A temporary holds the complete settings, token included, so one left behind is a second copy
    // of the user's secrets.
    const std::string secret = R"({"env": {"API_TOKEN": "secret"}})";
    sandbox.write_file("home/.claude/settings.json", secret);
    // What a sync killed while it rewrote the agents' settings leaves behind: a few seconds old
    // and nobody writing them.
    const std::vector<std::string> leftovers{"home/.claude/.settings.json.zembrel-abcdefgh.tmp",
                                             "home/.codex/.hooks.json.zembrel-12345678.tmp"};
    for (const std::string& leftover : leftovers) sandbox.write_file(leftover, secret);
    // A file of somebody else's that merely looks alike is not ours to remove.
    sandbox.write_file("home/.claude/.settings.json.backup.tmp", secret);

    const RunResult started = run_program({"zembrel", "--list-agents"});
    ASSERT_EQ(started.status, 0) << started.err;
    for (const std::string& leftover : leftovers) EXPECT_FALSE(fs::exists(sandbox.root() / leftover)) << leftover;
    EXPECT_TRUE(fs::exists(home() / ".claude/.settings.json.backup.tmp"));
    EXPECT_EQ(settings()["env"]["API_TOKEN"], "secret");
    EXPECT_THAT(hook_commands(settings(), "Stop"), ElementsAre("zembrel-handoff"));
}

TEST_F(AssetSyncTest, SettingsTheToolCannotHoldStopTheSyncNamingTheFileAndAreLeftAsTheyWere) {
    struct Case {
        std::string name;
        std::string text;
        std::string why;
    };
    // Both texts are well-formed JSON, so the refusal is about what the tool can hold. The first
    // nests 50000 arrays against a stated limit of 1000 levels; in the second, 1e400 lies beyond
    // the largest double, about 1.8e308.
    const std::vector<Case> cases{
        {"nested 50000 deep", R"({"deep": )" + std::string(50000, '[') + std::string(50000, ']') + "}",
         "nested more than 1000 levels deep"},
        {"a number beyond every double", R"({"n": 1e400})", "number overflow parsing '1e400'"},
    };
    const std::string path = (home() / ".claude/settings.json").string();
    for (const Case& c : cases) {
        sandbox.write_file("home/.claude/settings.json", c.text);
        const RunResult started = run_program({"zembrel", "--list-agents"});
        // The message is cut to 500 characters so that a failure does not flood the report.
        EXPECT_EQ(started.status, 1) << c.name << ": " << started.err.substr(0, 500);
        EXPECT_THAT(started.err, HasSubstr(path + " holds JSON zembrel cannot read (" + c.why +
                                           "). zembrel needs to add its handoff Stop hook there. Fix or move that "
                                           "file, then re-run 'zembrel-sync-assets'.\n"))
            << c.name;
        EXPECT_EQ(sandbox.read_file("home/.claude/settings.json"), c.text) << c.name;
        // No sentinel may be left by a sync that stopped, or the next start would take the work as
        // done. The second case depends on it too, as its start has to attempt the sync again in
        // the same home.
        EXPECT_FALSE(fs::exists(sentinel())) << c.name;
    }
}

TEST_F(AssetSyncTest, TheSeedsGoAfterAByteOrderMarkAndTheTemplatesStillRead) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string mine = "[templates.mine]\nlayout = \"default_main_left_grid_right\"\nroles = [\"researcher\"]\n";
    sandbox.write_file("home/.config/zembrel/templates.toml", bom + mine);

    const RunResult first = run_program({"zembrel", "--list-templates", "--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("{\"name\": \"mine\", "));
    const std::string text = sandbox.read_file("home/.config/zembrel/templates.toml");
    // rfind with position 0 can match at the very start only, so this is a prefix test: the mark
    // stays first and the seeded header follows it directly.
    EXPECT_EQ(text.rfind(bom + "# zembrel pane configuration.\n", 0), 0u) << text.substr(0, 80);
    // Searching from offset 1 passes over the leading mark. A second one would mean that it had
    // been carried along in front of the user's lines.
    EXPECT_EQ(text.find(bom, 1), std::string::npos);
    EXPECT_THAT(text, HasSubstr("\n\n" + mine));  // the user's own lines, unchanged

    // This run reads the file as the first one rewrote it, so it shows that the seeded result
    // still parses.
    const RunResult second = run_program({"zembrel", "--list-templates", "--json"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("{\"name\": \"mine\", "));
}

TEST_F(AssetSyncTest, VersionAndSelfUpdateThroughTheLaunchers) {
    const RunResult version = run_program({"zembrel", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zembrel 1.0.10\n");

    // Never the machine's own npm: a recording stand-in, or none at all.
    sandbox.install_fake("npm");
    // This copy, built from a clone and installed to a prefix outside it, knows its clone: npm did
    // not install it and has nothing to update.
    const std::string clone = fs::canonical(ZEMBREL_SOURCE_DIR).string();
    const RunResult from_clone = run_program({"zembrel", "update"});
    EXPECT_EQ(from_clone.status, 1);
    EXPECT_THAT(from_clone.err, HasSubstr("ERROR   zembrel.update: This zembrel was built from the clone in " + clone +
                                          ", which npm did not install, so there is nothing for npm to update."));
    EXPECT_THAT(sandbox.fake_calls("npm"), IsEmpty());

    // The copy npm installed: the executable and its launchers in npm's global package tree, linked
    // onto PATH from there.
    const fs::path package = sandbox.root() / "npm/lib/node_modules/@kestrune/zembrel/bin";
    fs::create_directories(package);
    std::error_code linked;
    fs::create_hard_link(fs::path(ZEMBREL_BIN_DIR) / "zembrel-exec", package / "zembrel-exec", linked);
    if (linked) fs::copy_file(fs::path(ZEMBREL_BIN_DIR) / "zembrel-exec", package / "zembrel-exec");
    for (const char* launcher : {"zembrel", "zembrel-update"}) {
        // The link target is relative, so both launchers lead to the executable in this folder.
        // Installing them under the same names then makes the commands below start this copy
        // instead of the one from SetUp.
        fs::create_symlink("zembrel-exec", package / launcher);
        sandbox.install_program(launcher, package / launcher);
    }
    sandbox.hide_program("npm");
    const RunResult missing = run_program({"zembrel", "update"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("ERROR   zembrel.update: 'npm' is required to update zembrel. npm is required "
                                       "to update an npm-installed zembrel. Install Node.js (https://nodejs.org/) "
                                       "and re-run.\n"));
    EXPECT_THAT(missing.err, Not(HasSubstr("up to date")));
    EXPECT_FALSE(fs::exists(sentinel()));  // an update runs no sync

    sandbox.install_fake("npm");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"zembrel", "update"}, std::vector<std::string>{"zembrel-update", "extra"}}) {
        // The log gathers calls across runs. Without clearing it the second command would see two
        // npm calls where one is expected.
        fs::remove(sandbox.fake_log());
        const RunResult updated = run_program(command);
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_THAT(updated.err, AllOf(HasSubstr("Updating @kestrune/zembrel via npm...\n"),
                                       HasSubstr("zembrel is up to date.\n")));
        EXPECT_THAT(sandbox.fake_calls("npm"),
                    ElementsAre(FakeCall{"npm", {"install", "-g", "@kestrune/zembrel@latest"}}));
    }
    ::setenv("ZEMBREL_FAKE_NPM_EXIT", "1", 1);
    const RunResult failed = run_program({"zembrel-update"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Updating @kestrune/zembrel via npm...\n"
                          "'npm install -g @kestrune/zembrel@latest' failed - see output above.\n");
}

// Runs `program` outside any workspace pane with real hook JSON waiting on a pipe that stays
// open: a hook that read its input before deciding it has nothing to do would never end.
int run_with_open_input(const std::string& program, const std::string& json, pid_t& pid_out) {
    // fds[0] is the read end and fds[1] the write end. On success the write end is returned open,
    // the caller has to close it, and pid_out is set for the caller to reap. On failure the result
    // is -1 and pid_out stays as it was.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The child must not keep a write end of its own, or it would never see end of input even
    // after the test closes its side.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // posix_spawnp returns the error number itself. The parent's read end is already closed at
    // this point; if it stayed open, writing to a hook that has ended would succeed instead of
    // giving EPIPE.
    if (rc != 0) {
        ::close(fds[1]);
        return -1;
    }
    pid_out = pid;
    // A hook that ends at once may be gone before the input is written: the write then fails
    // with EPIPE instead of ending the test by SIGPIPE.
    struct sigaction ignore {};
    struct sigaction previous {};
    // Ignored only after the spawn, because an ignored signal stays ignored across exec and the
    // hook would otherwise run with SIGPIPE turned off. The previous handling is restored after
    // the single write.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    (void)!::write(fds[1], json.data(), json.size());
    ::sigaction(SIGPIPE, &previous, nullptr);
    return fds[1];
}

TEST_F(AssetSyncTest, InstalledHooksEndAtOnceOutsideAWorkspacePane) {
    // The first start does the sync, so the snapshot taken next is settled and a later difference
    // can only come from the hooks.
    ASSERT_EQ(run_program({"zembrel", "--list-agents"}).status, 0);
    const std::map<std::string, long long> before = home_files();
    const std::string cwd = (sandbox.root() / "elsewhere").string();
    fs::create_directories(cwd);
    const std::vector<std::pair<std::string, Json>> hooks{
        {"zembrel-handoff", {{"session_id", "s1"}, {"hook_event_name", "Stop"}, {"cwd", cwd}, {"stop_hook_active", false}}},
        {"zembrel-guard",
         {{"session_id", "s1"}, {"hook_event_name", "PreToolUse"}, {"cwd", cwd}, {"tool_name", "Write"},
          {"tool_input", {{"file_path", cwd + "/x.py"}, {"content", "x"}}}}},
        {"zembrel-observe", {{"session_id", "s1"}, {"hook_event_name", "UserPromptSubmit"}, {"cwd", cwd}, {"prompt", "hi"}}},
    };
    for (const auto& [program, payload] : hooks) {
        pid_t pid = -1;
        const int input = run_with_open_input(program, payload.dump(), pid);
        ASSERT_GE(input, 0) << program;
        sandbox.track(pid);
        int status = -1;
        // The input is closed only after this wait. Closing it earlier would give end of input to
        // a hook that reads, which could then finish and hide the mistake. The close also comes
        // before the assertion, so a failure does not leave the pipe open.
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30.0);
        ::close(input);
        ASSERT_TRUE(ended) << program << " waited for its input outside a pane";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " " << status;
    }
    EXPECT_EQ(home_files(), before);
    // The payloads name a real folder, yet no project state may be created for it, because none of
    // the hooks runs in a pane.
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "projects"));
}

}  // namespace
}  // namespace zembrel::testing
