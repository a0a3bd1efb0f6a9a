// A new user's first run off macOS, in a real tmux with the fake claude: the workspace comes to the
// terminal the command runs in (or the attach command is logged when there is none), and the
// agent and its hook launchers are found in the panes even when the login shell resets PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/platform/os.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FirstRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::ON_MACOS) GTEST_SKIP() << "macOS opens a viewer application instead";
        sandbox.install_zembrel();
        sandbox.install_fake("claude");
        agent_log = (sandbox.root() / "agent.jsonl").string();
        ::setenv("FAKE_AGENT_LOG", agent_log.c_str(), 1);
        project = (sandbox.root() / "p").string();
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    // The first session on the tool's own server, or "" when there is none.
    static std::string first_session() {
        const RunResult r = run_program({"tmux", "-L", "zembrel", "list-sessions", "-F", "#{session_name}"});
        if (r.status != 0) return "";
        return r.out.substr(0, r.out.find('\n'));
    }

    Sandbox sandbox;
    std::string agent_log;
    std::string project;
};

TEST_F(FirstRunTest, InATerminalTheBuildEndsAttachedAndExitsAsTmuxDoesOnDetach) {
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    // The outer tmux, on the sandbox's own socket, gives the command a terminal.
    const std::string command = "cd " + shlex::quote(project) +
                                " && zembrel --tmux --no-watchdog; echo \"zembrel-exit:$?\"; exec sleep 600";
    ASSERT_EQ(sandbox.tmux("new-session", "-d", "-s", "outer", "-x", "160", "-y", "45", command).status, 0);
    const auto outer_screen = [&] { return sandbox.tmux("capture-pane", "-p", "-t", "outer").out; };

    // The outer pane shows the workspace: the chief pane's title bar and the agent's input line.
    ASSERT_TRUE(eventually([&] { return outer_screen().find("\u00b7 chief") != std::string::npos; }, 60))
        << outer_screen();
    EXPECT_TRUE(eventually([&] { return shows_ready(outer_screen(), "\u276f"); }, 30)) << outer_screen();
    const std::string session = first_session();
    ASSERT_FALSE(session.empty());
    const RunResult clients = run_program({"tmux", "-L", "zembrel", "list-clients", "-t", session, "-F", "#{client_session}"});
    EXPECT_EQ(clients.out, session + "\n");
    EXPECT_THAT(outer_screen(), Not(HasSubstr("zembrel-exit:")));

    // Detaching ends the client, and the command with its status.
    ASSERT_EQ(run_program({"tmux", "-L", "zembrel", "detach-client", "-s", session}).status, 0);
    EXPECT_TRUE(eventually([&] { return outer_screen().find("zembrel-exit:0") != std::string::npos; }, 30))
        << outer_screen();
    EXPECT_EQ(first_session(), session);  // the workspace runs on, detached
}

TEST_F(FirstRunTest, UnderTheCLocaleTheAttachedWorkspaceStillShowsItsGlyphs) {
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    // A plain terminal (script's), not a tmux: a client inside tmux learns from it that UTF-8 is
    // drawn, whatever the locale says.
    const std::string typescript = (sandbox.root() / "typescript").string();
    const pid_t terminal = start_program({"env", "-u", "TMUX", "LC_ALL=C", "LANG=C", "TERM=xterm", "script", "-qfc",
                                          "zembrel --tmux --no-watchdog", typescript},
                                         (sandbox.root() / "script.log").string());
    ASSERT_GT(terminal, 0);
    sandbox.track(terminal);
    const auto drawn = [&] { return slurp(typescript); };
    // The border header's middle dot and the agent's prompt glyph as UTF-8, not as "~" and "_".
    EXPECT_TRUE(eventually([&] { return drawn().find("\u00b7 chief") != std::string::npos; }, 60)) << drawn();
    EXPECT_TRUE(eventually([&] { return drawn().find("\u276f") != std::string::npos; }, 30)) << drawn();
    const std::string session = first_session();
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(run_program({"tmux", "-L", "zembrel", "detach-client", "-s", session}).status, 0);
}

TEST_F(FirstRunTest, WithoutATerminalTheAttachCommandIsLoggedAndTheBuildSucceeds) {
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    sandbox.install_fake("open");
    const RunResult built = run_program({"zembrel", "--tmux", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string session = first_session();
    ASSERT_FALSE(session.empty());
    EXPECT_THAT(built.err, HasSubstr("INFO    zembrel.backends.tmux: Attach to the workspace with: tmux -L zembrel -u attach -t " +
                                     session + "\n"));
    EXPECT_THAT(built.err, Not(HasSubstr("ERROR")));
    EXPECT_TRUE(sandbox.fake_calls("open").empty());

    // Attaching again says the same.
    const RunResult again = run_program({"zembrel", "--tmux"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("already exists - attaching"));
    EXPECT_THAT(again.err, HasSubstr("Attach to the workspace with: tmux -L zembrel -u attach -t " + session + "\n"));
}

TEST_F(FirstRunTest, AProfileThatResetsPathStillFindsTheAgentAndTheHookLaunchers) {
    sandbox.write_file("home/.bash_profile", "PATH=/usr/bin:/bin\n");
    const RunResult built = run_program({"zembrel", "--tmux", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string session = first_session();
    const auto screen = [&] { return run_program({"tmux", "-L", "zembrel", "capture-pane", "-p", "-t", session}).out; };

    ASSERT_TRUE(eventually([&] { return !agent_events(agent_log, "ready").empty(); }, 30)) << screen();
    // A submitted prompt runs the agent's UserPromptSubmit hook, zembrel-observe, by its bare name.
    ASSERT_EQ(run_program({"tmux", "-L", "zembrel", "send-keys", "-t", session, "-l", "hello"}).status, 0);
    ASSERT_EQ(run_program({"tmux", "-L", "zembrel", "send-keys", "-t", session, "Enter"}).status, 0);
    std::vector<nlohmann::ordered_json> observed;
    ASSERT_TRUE(eventually(
        [&] {
            observed.clear();
            for (auto& hook : agent_events(agent_log, "hook")) {
                if (hook.value("command", "") == "zembrel-observe") observed.push_back(hook);
            }
            return !observed.empty();
        },
        30))
        << screen();
    EXPECT_NE(observed.front()["status"], 127) << observed.front().dump();
    EXPECT_THAT(observed.front().value("stderr", ""), Not(HasSubstr("not found"))) << observed.front().dump();
}

}  // namespace
}  // namespace zembrel::testing
