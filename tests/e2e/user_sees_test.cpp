// What a user meets at the command line, end to end in a real tmux with the fake claude (and the
// real claude without credentials): the operator commands find the live workspace, an agent that
// cannot start is explained when the workspace is built, runs the tool cannot honour are refused
// before anything is built, and failures are never reported as success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

RunResult zembrel(std::vector<std::string> args, double seconds = 120) {
    args.insert(args.begin(), "zembrel");
    return run_program(args, {}, seconds);
}

// The session names on the tool's own tmux server, sorted.
std::vector<std::string> sessions() {
    return session_names();
}

class UserSeesTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.duo]\nlayout = \"main_left_grid_right\"\nroles = [\"planner\", \"reviewer\"]\n"
            "entry_role = \"planner\"\n"
            "[templates.five]\nlayout = \"main_left_grid_right\"\n"
            "roles = [\"researcher\", \"planner\", \"principal\", \"implementer\", \"reviewer\"]\n"
            "entry_role = \"planner\"\n",
            sandbox.root() / "agent.jsonl");
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    // The project's session directories (one per built workspace), newest last.
    std::vector<fs::path> instances() const {
        std::vector<fs::path> dirs;
        const fs::path base = fs::path(state::project_state_dir(project.string())) / "s";
        if (!fs::exists(base)) return dirs;
        for (const auto& entry : fs::directory_iterator(base)) dirs.push_back(entry.path());
        std::sort(dirs.begin(), dirs.end(),
                  [](const fs::path& a, const fs::path& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
        return dirs;
    }

    const fs::path project = sandbox.root() / "project";
};

TEST_F(UserSeesTest, OperatorCommandsInTheUsersShellActOnTheLiveWorkspace) {
    // No workspace yet: nothing to pause, and nothing is written.
    const RunResult early = zembrel({"pause", "reviewer"});
    EXPECT_EQ(early.status, 1);
    EXPECT_THAT(early.err, HasSubstr("No live workspace for '" + project.string() + "' - nothing changed."));
    EXPECT_THAT(early.err, Not(HasSubstr("is now paused")));

    const RunResult built = zembrel({"--tmux", "--no-watchdog", "--template", "duo"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(instances().size(), 1u);
    const fs::path session = instances().front();
    const std::string instance = session.filename().string();
    const std::string short_id = instance.substr(0, 8);

    const RunResult paused = zembrel({"pause", "reviewer", "--reason", "lunch"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_TRUE(fs::is_regular_file(session / "reviewer.paused"));
    EXPECT_FALSE(fs::exists(fs::path(state::project_state_dir(project.string())) / "reviewer.paused"));
    // The status board and the journal read the same session, found or named by its whole id.
    for (const std::vector<std::string>& board :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--instance", instance}}) {
        const RunResult status = zembrel(board);
        EXPECT_EQ(status.status, 1);
        EXPECT_THAT(status.out, HasSubstr("paused on purpose"));
    }
    state::journal::append_event(project.string(), instance, {.role = "planner", .event = "stalled"});
    for (const std::vector<std::string>& journal :
         {std::vector<std::string>{"journal"}, std::vector<std::string>{"journal", "--instance", instance}}) {
        EXPECT_THAT(zembrel(journal).out, HasSubstr(" planner stalled")) << journal.back();
    }
    // The short id of the pane titles is no id: it names no session.
    EXPECT_THAT(zembrel({"journal", "--instance", short_id}).out, Not(HasSubstr(" planner stalled")));
    EXPECT_THAT(zembrel({"status", "--instance", short_id}).out, Not(HasSubstr("paused on purpose")));

    const RunResult unpaused = zembrel({"unpause", "reviewer"});
    EXPECT_THAT(unpaused.err, HasSubstr("'reviewer' is no longer paused."));
    EXPECT_FALSE(fs::exists(session / "reviewer.paused"));
    const RunResult again = zembrel({"unpause", "reviewer"});
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.err, HasSubstr("'reviewer' was not paused - nothing changed."));

    // Two live workspaces of the folder: the commands refuse to guess and list them.
    ASSERT_EQ(zembrel({"--tmux", "--no-watchdog", "--template", "duo", "--new"}).status, 0);
    ASSERT_EQ(instances().size(), 2u);
    const std::string other = instances().back().filename().string();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"pause", "reviewer"}, std::vector<std::string>{"journal"}}) {
        const RunResult refused = zembrel(command);
        EXPECT_EQ(refused.status, 1) << command.front();
        EXPECT_THAT(refused.err, HasSubstr("Workspace '" + project.string() +
                                           "' has 2 live sessions - name one with --instance <id>:"));
        EXPECT_THAT(refused.err, HasSubstr("\n  " + instance + "  (planner"));
        EXPECT_THAT(refused.err, HasSubstr("\n  " + other));
    }
    EXPECT_FALSE(fs::exists(session / "reviewer.paused"));
    EXPECT_EQ(zembrel({"pause", "reviewer", "--instance", short_id}).status, 1);
    EXPECT_FALSE(fs::exists(session / "reviewer.paused"));
    EXPECT_EQ(zembrel({"pause", "reviewer", "--instance", instance}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(session / "reviewer.paused"));
    EXPECT_FALSE(fs::exists(session.parent_path() / other / "reviewer.paused"));
}

// The build says why; nothing records it: the board has no item of its own for it and a
// re-attach does only what it always does.
TEST_F(UserSeesTest, AnAgentThatCannotStartIsExplainedByTheBuildAndRecordedNowhere) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* program;  // what the texts name
        const char* reason;   // all of it, or its beginning
    };
    const std::vector<Case> cases{
        // A template whose command names a program that is not there.
        {"not installed", {"--template", "lost"}, "no-such-agent", "the program 'no-such-agent' was not found (the pane says: "},
        // Only the agent's own last words are quoted, never the shell's prompt after them.
        {"exits at once", {}, "claude", "claude exited (the pane shows: claude: cannot read the settings)"},
        // The hub puts its settings ahead of the agent on the launch line: the agent is named all the same.
        {"hub entry exits at once", {"--hub"}, "claude", "claude exited (the pane shows: claude: cannot read the settings)"},
    };
    sandbox.write_file("home/.config/zembrel/templates.toml",
                       "[templates.lost]\nlayout = \"default_main_left_grid_right\"\nroles = [\"chief\", \"planner\"]\n"
                       "entry_role = \"chief\"\n[templates.lost.commands]\nchief = \"no-such-agent\"\n");
    const fs::path failing = sandbox.write_file("failing-claude", "#!/bin/sh\necho 'claude: cannot read the settings'\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kill_tmux_server();
        fs::remove(sandbox.bin_dir() / "claude");
        sandbox.install_program("claude", c.program == std::string("claude") ? failing : fs::path(ZEMBREL_FAKES_BUILD_DIR) / "claude");
        std::vector<std::string> args{"--tmux", "--no-watchdog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult built = zembrel(args);
        EXPECT_EQ(built.status, 0) << built.err;
        ASSERT_EQ(sessions().size(), 1u);
        const std::string session = sessions().front();
        EXPECT_THAT(built.err, HasSubstr(std::string(c.program) + " did not start in role 'chief': " + c.reason));
        // The advice to close the workspace names its own session, exactly.
        EXPECT_THAT(built.err, HasSubstr("close this workspace (tmux -L zembrel kill-session -t =" + session +
                                         ", or exit its panes) and run zembrel again."));

        const RunResult status = zembrel({"status"});
        EXPECT_EQ(status.status, 0) << status.out;
        EXPECT_THAT(status.out, Not(HasSubstr("not running")));
        for (const fs::path& dir : instances()) EXPECT_FALSE(fs::exists(dir / "chief.not-running")) << dir;

        const RunResult attached = zembrel(args);
        EXPECT_EQ(attached.status, 0) << attached.err;
        EXPECT_THAT(attached.err, HasSubstr("already exists - attaching"));
        EXPECT_THAT(attached.err, Not(HasSubstr("not running")));
        EXPECT_THAT(attached.err, Not(HasSubstr("did not start")));
    }
}

// A user's --ai script or a version manager's shim that runs the agent without exec: the agent
// still runs in the job the launch started, so it is there, its prompts reach it, and nothing
// says it did not start.
TEST_F(UserSeesTest, AnAgentStartedThroughAWrapperThatDoesNotExecIsRunningAndTakesPrompts) {
    const fs::path fake = fs::path(ZEMBREL_FAKES_BUILD_DIR) / "claude";
    fs::remove(sandbox.bin_dir() / "claude");
    const fs::path wrapper =
        sandbox.write_file("bin/claude", "#!/bin/bash\n'" + fake.string() + "' \"$@\"\necho the agent ended\n");
    fs::permissions(wrapper, fs::perms::owner_all);

    const RunResult built = zembrel({"--tmux", "--no-watchdog", "--agent", "claude"});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_THAT(built.err, Not(HasSubstr("did not start")));
    const RunResult status = zembrel({"status"});
    EXPECT_THAT(status.out, Not(HasSubstr("not running")));

    ::setenv("ZEMBREL_ROLE", "planner", 1);
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    const RunResult message = run_program({"zembrel-msg", "chief", "hello from the planner"}, "", 120);
    EXPECT_EQ(message.status, 0) << message.err;
    EXPECT_TRUE(eventually([&] {
        for (const auto& event : agent_events((sandbox.root() / "agent.jsonl").string(), "submit")) {
            if (event.value("text", "").find("hello from the planner") != std::string::npos) return true;
        }
        return false;
    }, 30));
}

TEST_F(UserSeesTest, RunsTheToolCannotHonourAreRefusedBeforeAnythingIsBuilt) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // A program whose path holds a blank: the panes' shell would run only its first word.
    const fs::path spaced = sandbox.root() / "my agents" / "claude";
    fs::create_directories(spaced.parent_path());
    fs::create_symlink(fs::path(ZEMBREL_FAKES_BUILD_DIR) / "claude", spaced);
    // A full path is run as it is, so what stands there is named, not PATH.
    const fs::path plain = sandbox.write_file("plain-file", "#!/bin/sh\n");
    const std::string folder = sandbox.root().string();
    const std::vector<Case> cases{
        {{"--tmux", "--ai", "nosuchbinary"}, 1, "--ai 'nosuchbinary': no such program on PATH"},
        {{"--tmux", "--ai", folder}, 1, "--ai '" + folder + "': '" + folder + "' is a directory - give the path of the program itself."},
        {{"--tmux", "--ai", plain.string()}, 1,
         "--ai '" + plain.string() + "': '" + plain.string() + "' is not executable - make it executable"},
        {{"--tmux", "--ai", plain.string() + "-gone"}, 1, "--ai '" + plain.string() + "-gone': no such program - install it"},
        {{"--tmux", "--ai", spaced.string()}, 1,
         "--ai '" + spaced.string() + "': the panes' shell would run '" + (sandbox.root() / "my").string() +
             "' (it splits the value at blanks), and there is no such program - quote a path that holds a blank "
             "within the value, or give one without."},
        {{"--tmux", "--ai", "'" + spaced.string()}, 1, "could not split it into words (No closing quotation)"},
        {{"--tmux", "--ai", "TRACE=1 nosuchbinary --verbose"}, 1, "the panes' shell would run 'nosuchbinary'"},
        {{"--tmux", "--max-items", "0"}, 2, "argument --max-items: invalid int value: '0'"},
        // An agent that is not installed would leave every pane on a failed launch, with or
        // without a live workspace to attach to.
        {{"--tmux", "--agent", "codex"}, 1,
         "--agent 'codex' names an agent that is not installed (installed: claude). Install 'codex', or choose an "
         "installed agent."},
        {{"--tmux", "--agent", "codex", "--new"}, 1, "--agent 'codex' names an agent that is not installed"},
    };
    for (const Case& c : cases) {
        const RunResult r = zembrel(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
        EXPECT_TRUE(sessions().empty()) << c.args.back();
        EXPECT_TRUE(instances().empty()) << c.args.back();
    }
    // Quoted within the value, the same path is the one program the panes run.
    const RunResult quoted = zembrel({"--tmux", "--no-watchdog", "--ai", shlex::quote(spaced.string())});
    ASSERT_EQ(quoted.status, 0) << quoted.err;
    EXPECT_THAT(quoted.err, Not(HasSubstr("did not start")));
    EXPECT_THAT(quoted.err, Not(HasSubstr("not found")));
    const RunResult unknown = zembrel({"--tmux", "--no-watchdog", "--agent", "codex"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, Not(HasSubstr("attaching")));
    const RunResult nowhere = zembrel({"status", "--root", (sandbox.root() / "nonexistent").string()});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.out, "");
    EXPECT_THAT(nowhere.err, HasSubstr("Cannot show the status of '" + (sandbox.root() / "nonexistent").string() +
                                       "': no such directory"));
}

// Re-attaching rewrites the session's switches and activates its window, nothing else: it says
// nothing of the mode or the agents the open workspace has.
TEST_F(UserSeesTest, AHubRunBesideALiveWorkspaceOfPanesAttachesToItAndNewBuildsTheHub) {
    ASSERT_EQ(zembrel({"--tmux", "--no-watchdog"}).status, 0);
    ASSERT_EQ(sessions().size(), 1u);
    const std::vector<std::vector<std::string>> attaches{
        {"--hub", "--tmux", "--no-watchdog"},
        {"--tmux", "--no-watchdog", "--agent", "claude"},
    };
    for (const std::vector<std::string>& args : attaches) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const RunResult attached = zembrel(args);
        EXPECT_EQ(attached.status, 0) << attached.err;
        EXPECT_THAT(attached.err, HasSubstr("already exists - attaching"));
        EXPECT_THAT(attached.err, Not(HasSubstr("WARNING")));
        EXPECT_THAT(attached.err, Not(HasSubstr("--new")));
        EXPECT_EQ(sessions().size(), 1u);
    }

    const RunResult hub = zembrel({"--hub", "--tmux", "--no-watchdog", "--new"});
    EXPECT_EQ(hub.status, 0) << hub.err;
    EXPECT_EQ(sessions().size(), 2u);
    const RunResult templates =
        run_program({"tmux", "-L", "zembrel", "list-panes", "-a", "-F", "#{@zb_template}"});
    EXPECT_THAT(templates.out, HasSubstr("hub\n"));
}

TEST_F(UserSeesTest, AnEagerBuildLeavesTheFocusOnTheEntryRole) {
    const RunResult built = zembrel({"--tmux", "--no-watchdog", "--template", "five", "--eager"});
    ASSERT_EQ(built.status, 0) << built.err;
    const RunResult active = run_program(
        {"tmux", "-L", "zembrel", "list-panes", "-a", "-F", "#{?pane_active,#{@zb_role},}"});
    EXPECT_EQ(pyfmt::strip(active.out), "planner") << active.out;
}

TEST_F(UserSeesTest, AFullDiskIsAFailureForDeferAndForAProjectFact) {
    sandbox.write_file("project/docs/review.md", "## Deviations\n");
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    ::setenv("ZEMBREL_INSTANCE", "w1", 1);
    // No file may grow past zero bytes (the write fails with EFBIG, as on a full disk).
    const auto limited = [](const std::string& command) {
        return run_program({"/bin/sh", "-c", "ulimit -f 0; trap '' XFSZ; exec " + command});
    };
    const RunResult deferred = limited(
        "zembrel defer --role reviewer --kind deferred --summary 'Login rate limiting in src/auth/limit.py is untested' "
        "--pointer docs/review.md");
    EXPECT_EQ(deferred.status, 1) << deferred.err;
    EXPECT_EQ(deferred.out, "");
    EXPECT_THAT(deferred.err, HasSubstr("Failed to append deferral entry - nothing was recorded"));

    const RunResult fact = limited("zembrel memory --record 'Tests run with make check'");
    EXPECT_EQ(fact.status, 1) << fact.err;
    EXPECT_EQ(fact.out, "Could not write to project memory.\n");
    EXPECT_THAT(zembrel({"memory"}).out, Not(HasSubstr("make check")));
}

// The real claude on a machine where it was never set up (no sign-in, no key, nothing trusted):
// the build says why the pane has no agent, and nothing types into the question it shows.
class RealClaudeWithoutCredentialsTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"}) ::unsetenv(name);
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
    }
};

TEST_F(RealClaudeWithoutCredentialsTest, TheBuildSaysWhyClaudeDidNotStart) {
    struct Case {
        const char* name;
        const char* state;  // ~/.claude.json; none: a fresh machine
        std::vector<std::string> reasons;  // one of them (a fresh start differs with the network)
    };
    const std::vector<Case> cases{
        {"fresh machine", nullptr,
         {"claude could not reach its service", "claude is waiting for you to sign in", "claude is showing its first-run setup"}},
        {"folder not trusted", R"({"hasCompletedOnboarding": true})", {"claude is asking whether you trust this folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kill_tmux_server();
        fs::remove(sandbox.home() / ".claude.json");
        if (c.state != nullptr) sandbox.write_file("home/.claude.json", c.state);
        const RunResult built = zembrel({"--tmux", "--no-watchdog"}, 180);
        EXPECT_EQ(built.status, 0) << built.err;
        EXPECT_THAT(built.err, HasSubstr("claude did not start in role 'chief': "));
        EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(),
                                [&](const std::string& reason) { return built.err.find(reason) != std::string::npos; }))
            << built.err;
        EXPECT_THAT(zembrel({"status"}).out, Not(HasSubstr("not running")));
        // Nothing was typed into a question the user has to answer.
        const RunResult screen = run_program({"tmux", "-L", "zembrel", "capture-pane", "-p", "-t", sessions().front()});
        EXPECT_THAT(screen.out, Not(HasSubstr("/chief"))) << screen.out;
    }
}

// The real claude in a folder it was never told to trust: the build says it asks and records
// nothing; once the user has answered in the pane, the role takes what is sent to it.
class RealClaudeTrustTest : public RealClaudeProjectTest {};

TEST_F(RealClaudeTrustTest, OnceTheTrustQuestionIsAnsweredTheRoleTakesMessages) {
    if (IsSkipped()) return;
    const fs::path fresh = sandbox.root() / "fresh";
    fs::create_directories(fresh);
    const RunResult built = zembrel({"--tmux", "--no-watchdog", "--root", fresh.string()}, 180);
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_THAT(built.err, HasSubstr("claude did not start in role 'chief': claude is asking whether you trust this folder"));
    EXPECT_THAT(zembrel({"status", "--root", fresh.string()}).out, Not(HasSubstr("not running")));
    const fs::path sessions_dir = fs::path(state::project_state_dir(fresh.string())) / "s";
    ASSERT_TRUE(fs::exists(sessions_dir));
    const std::string instance = fs::directory_iterator(sessions_dir)->path().filename().string();
    EXPECT_FALSE(fs::exists(sessions_dir / instance / "chief.not-running"));

    // The user answers in the pane: the folder is to be trusted ("No, exit" is the first choice).
    const std::string pane = pyfmt::strip(
        run_program({"tmux", "-L", "zembrel", "list-panes", "-a", "-F", "#{?#{==:#{@zb_role},chief},#{pane_id},}"}).out);
    ASSERT_FALSE(pane.empty());
    // A busy machine can draw the question before the program reads its keys, and a key is then
    // lost; or it only takes it much later; and a loaded program can draw the question anew, its
    // choice back on "No, exit", after "Yes" was chosen. So while the question stays, a key is
    // pressed at most every few seconds, End while "No" is chosen and Enter while "Yes" is, and
    // only keys that a late repeat cannot turn against the answer are used:
    // End (the last choice, "Yes", however often pressed; Down would wrap round to "No, exit"), and
    // Enter only while "Yes" is chosen (an Enter after the question is gone finds an empty input and
    // does nothing).
    std::optional<std::chrono::steady_clock::time_point> pressed_at;
    const auto press_at_most_every_few_seconds = [&](const char* key) {
        if (pressed_at && std::chrono::steady_clock::now() - *pressed_at < std::chrono::seconds(5)) return;
        EXPECT_EQ(run_program({"tmux", "-L", "zembrel", "send-keys", "-t", pane, key}).status, 0);
        pressed_at = std::chrono::steady_clock::now();
    };
    std::string last_screen;
    ASSERT_TRUE(eventually([&] {
        last_screen = run_program({"tmux", "-L", "zembrel", "capture-pane", "-p", "-t", pane}).out;
        if (last_screen.find("trust this folder") == std::string::npos) return true;
        press_at_most_every_few_seconds(last_screen.find("\u276f Yes, I trust") != std::string::npos ? "Enter" : "End");
        return false;
    }, 150)) << last_screen;

    ::setenv("ZEMBREL_ROLE", "planner", 1);
    ::setenv("ZEMBREL_ROOT", fresh.c_str(), 1);
    ::setenv("ZEMBREL_INSTANCE", instance.c_str(), 1);
    const RunResult message = run_program({"zembrel-msg", "chief", "hello from the planner"}, "", 120);
    for (const char* name : {"ZEMBREL_ROLE", "ZEMBREL_ROOT", "ZEMBREL_INSTANCE"}) ::unsetenv(name);
    EXPECT_EQ(message.status, 0) << message.err;
    EXPECT_TRUE(eventually([&] {
        return run_program({"tmux", "-L", "zembrel", "capture-pane", "-p", "-t", pane}).out.find("hello from the planner") !=
               std::string::npos;
    }, 60));

    // Re-attaching does what it always does, and nothing more.
    const RunResult attached = zembrel({"--tmux", "--no-watchdog", "--root", fresh.string()}, 180);
    EXPECT_THAT(attached.err, HasSubstr("already exists - attaching"));
    EXPECT_THAT(attached.err, Not(HasSubstr("not running"))) << attached.err;
}

}  // namespace
}  // namespace zembrel::testing
