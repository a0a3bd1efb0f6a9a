// The main command on the cmux backend, against the stand-in cmux whose surfaces are panes of a
// real tmux on the sandbox's socket, with the fake `claude` running in them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

class CmuxE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.pair]\nlayout = \"main_left_grid_right\"\nroles = [\"researcher\", \"planner\"]\n"
            "entry_role = \"researcher\"\n",
            log_path());
        sandbox.install_fake("cmux");
        ::setenv("ZEMBREL_FAKE_CMUX_TMUX", "1", 1);
        project = (sandbox.root() / "p").string();
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }
    Json world() const { return Json::parse(sandbox.read_file("home/.fake-cmux.json")); }
    RunResult zembrel(std::vector<std::string> args) const {
        args.insert(args.begin(), "zembrel");
        return run_program(args);
    }
    // The screen of the tmux pane behind the workspace's surface `index`.
    std::string screen(std::size_t workspace, std::size_t index) const {
        const Json w = world();
        const Json& surface = w["workspaces"][workspace]["surfaces"][index];
        for (const Json& pane : w["workspaces"][workspace]["panes"]) {
            if (pane["ref"] == surface["pane_ref"]) {
                return sandbox.tmux("capture-pane", "-p", "-t", pane["tmux_pane"].get<std::string>()).out;
            }
        }
        return "";
    }

    Sandbox sandbox;
    std::string project;
};

TEST_F(CmuxE2eTest, BuildsALazyWorkspaceWhoseEntryRoleRunsTheAgentWithItsCommandPrefilledAndAttachesAfterwards) {
    const RunResult built = zembrel({"--cmux", "--template", "pair", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    Json w = world();
    ASSERT_EQ(w["workspaces"].size(), 1u);
    EXPECT_EQ(w["workspaces"][0]["current_directory"], project);
    ASSERT_EQ(w["workspaces"][0]["surfaces"].size(), 1u);
    EXPECT_THAT(w["workspaces"][0]["surfaces"][0]["title"].get<std::string>(), ::testing::EndsWith(" \xc2\xb7 researcher"));
    EXPECT_EQ(w["selected"], w["workspaces"][0]["ref"]);

    // The launch line's backslash-n was cmux's Enter: the agent runs in the surface's shell.
    EXPECT_TRUE(eventually([&] { return shows_ready(screen(0, 0), "\u276f"); })) << screen(0, 0);
    // The role's command is typed into the agent's input line and left unsent.
    EXPECT_TRUE(eventually([&] { return screen(0, 0).find("\u276f /researcher") != std::string::npos; })) << screen(0, 0);
    EXPECT_THAT(agent_events(log_path(), "submit"), ::testing::IsEmpty());
    const std::vector<Json> starts = agent_events(log_path(), "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"].value("ZEMBREL_TERMINAL", ""), "cmux");
    EXPECT_EQ(starts[0]["env"].value("ZEMBREL_ROLE", ""), "researcher");

    const RunResult attached = zembrel({"--cmux", "--template", "pair", "--no-watchdog"});
    EXPECT_EQ(attached.status, 0) << attached.err;
    EXPECT_THAT(attached.err, HasSubstr("Workspace '" + project + "' already exists - attaching"));
    EXPECT_THAT(attached.err, Not(HasSubstr("Building workspace")));
    EXPECT_EQ(world()["workspaces"].size(), 1u);
}

TEST_F(CmuxE2eTest, WithoutCmuxTheBuildStopsWithTheAdvice) {
    sandbox.hide_program("cmux");
    const RunResult refused = zembrel({"--cmux", "--template", "pair", "--no-watchdog"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("cmux is required for the cmux backend and was not found on PATH."));
    // Off macOS there is no cmux to install: the advice is the tmux backend, not Homebrew.
    EXPECT_THAT(refused.err, HasSubstr("cmux is a macOS application; here zembrel runs its workspaces in tmux: leave "
                                       "out --cmux, or set terminal.backend = \"tmux\" in "
                                       "~/.config/zembrel/config.toml."));
    EXPECT_THAT(refused.err, Not(HasSubstr("brew")));
    EXPECT_FALSE(fs::exists(sandbox.home() / ".fake-cmux.json"));
}

TEST_F(CmuxE2eTest, ABuildThatFailsAfterCreatingItsWorkspaceClosesItAndTheNextRunBuildsAnew) {
    // cmux refuses the entry role's launch line.
    ::setenv("ZEMBREL_FAKE_CMUX_WHEN", "send", 1);
    ::setenv("ZEMBREL_FAKE_CMUX_EXIT", "1", 1);
    ::setenv("ZEMBREL_FAKE_CMUX_STDERR", "Error: surface is gone", 1);
    const RunResult failed = zembrel({"--cmux", "--template", "pair", "--no-watchdog"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("Error: surface is gone"));
    EXPECT_THAT(failed.err, HasSubstr("its workspace was not built to the end"));
    EXPECT_TRUE(world()["workspaces"].empty());
    EXPECT_TRUE(fs::is_empty(sandbox.home() / ".local/state/zembrel/cmux"));
    EXPECT_EQ(sandbox.tmux("list-sessions").status, 1);  // the surfaces' shells are gone too

    ::unsetenv("ZEMBREL_FAKE_CMUX_EXIT");
    const RunResult built = zembrel({"--cmux", "--template", "pair", "--no-watchdog"});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_THAT(built.err, HasSubstr("Building workspace"));
    EXPECT_THAT(built.err, Not(HasSubstr("already exists - attaching")));
    EXPECT_EQ(world()["workspaces"].size(), 1u);
}

// Ctrl-C while a given cmux command of the build is under way (held by the stand-in until Ctrl-C
// has arrived, however busy the machine): the workspace made so far is closed before the process
// ends.
TEST_F(CmuxE2eTest, AnInterruptedBuildLeavesNoWorkspaceForALaterRunToAttachTo) {
    for (const char* word : {"rename-workspace", "send"}) {
        SCOPED_TRACE(word);
        const std::string log = (sandbox.root() / (std::string(word) + ".log")).string();
        const Gate gate(sandbox.root() / (std::string(word) + ".gate"));
        const pid_t pid = start_program({"zembrel", "--cmux", "--template", "pair", "--no-watchdog"}, log,
                                        {"ZEMBREL_FAKE_CMUX_WHEN=" + std::string(word), gate.hold("CMUX")});
        ASSERT_GT(pid, 0);
        sandbox.track(pid);
        const auto called = [&] {
            for (const FakeCall& call : sandbox.fake_calls("cmux")) {
                if (call.args.front() == word) return true;
            }
            return false;
        };
        ASSERT_TRUE(eventually(called, 60)) << sandbox.read_file(fs::relative(log, sandbox.root()));
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        gate.open();
        int status = 0;
        ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        EXPECT_TRUE(world()["workspaces"].empty());
    }
}

// The stand-in runs tmux only on a socket in the test's sandbox: a tmux client given a path where
// no server runs takes it over, so the default socket of a TMUX_TMPDIR the sandbox did not set (or
// of none), and a path the state file names, are refused before any tmux runs. tmux is a recording
// stand-in here that runs nothing, so what the stand-in would have run harms nothing.
TEST_F(CmuxE2eTest, TheStandInRunsTmuxOnlyOnASocketInTheSandbox) {
    sandbox.install_fake("tmux");
    ::setenv("ZEMBREL_FAKE_TMUX_REAL", (sandbox.bin_dir() / "tmux").c_str(), 1);
    ::setenv("ZEMBREL_FAKE_TMUX_EXIT", "1", 1);
    const std::string own = sandbox.tmux_socket().string();
    const std::string own_dir = sandbox.tmux_tmpdir().string();
    const struct {
        const char* what;
        std::optional<std::string> tmpdir;   // TMUX_TMPDIR; none: unset
        std::optional<std::string> planted;  // the socket a state file written beforehand names
        bool runs;                           // tmux is run, on the sandbox's own socket
    } cases[] = {
        {"the sandbox's own socket directory", own_dir, std::nullopt, true},
        {"no TMUX_TMPDIR", std::nullopt, std::nullopt, false},
        {"a TMUX_TMPDIR elsewhere", "/nonexistent-zembrel-test", std::nullopt, false},
        {"a socket elsewhere named in the state file", own_dir, "/nonexistent-zembrel-test/default", false},
        {"a socket in the state file that climbs out of the sandbox", own_dir,
         sandbox.root().string() + "/../../nonexistent-zembrel-test/default", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(sandbox.home() / ".fake-cmux.json");
        if (c.tmpdir) {
            ::setenv("TMUX_TMPDIR", c.tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMUX_TMPDIR");
        }
        if (c.planted) {
            sandbox.write_file("home/.fake-cmux.json",
                               Json{{"tmux", true}, {"next", 0}, {"workspaces", Json::array()},
                                    {"notifications", Json::array()}, {"socket_mode", "automation"},
                                    {"socket", *c.planted}}
                                   .dump());
        }
        const std::size_t before = sandbox.fake_calls("tmux").size();
        const RunResult made = run_program({"cmux", "workspace", "create", "--cwd", project});
        EXPECT_EQ(made.status, 1);
        const std::vector<FakeCall> calls = sandbox.fake_calls("tmux");
        if (c.runs) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().args.at(1), own);
            continue;
        }
        EXPECT_EQ(calls.size(), before);
        EXPECT_THAT(made.err, HasSubstr("Error: refusing to run tmux on the socket '"));
        EXPECT_THAT(made.err, HasSubstr("': it is not in the test's sandbox ($ZEMBREL_TEST_SANDBOX)"));
    }
}

}  // namespace
}  // namespace zembrel::testing
