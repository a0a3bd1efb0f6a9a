// The main command building and re-attaching workspaces in a real tmux (the tool's own server on
// the sandbox's socket directory), with the fake claude as the agent of every pane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/backends/tmux/data_home.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MainFlowTmuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.install_zembrel();
        sandbox.install_fake("claude");
        // The panes' login shells read /etc/profile, which may set PATH afresh; the user's own
        // profile puts the agent programs back on it, as here.
        sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
        project = (sandbox.root() / "p").string();
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    RunResult zembrel(std::vector<std::string> args, const std::string& input = {}) const {
        args.insert(args.begin(), "zembrel");
        return run_program(args, input);
    }

    // The session names on the tool's own tmux server, sorted.
    std::vector<std::string> sessions() const {
        return session_names();
    }

    // The session directories of the project, one per built instance, oldest first.
    std::vector<fs::path> instances() const {
        std::vector<fs::path> dirs;
        const fs::path projects = sandbox.state_home() / "projects";
        if (!fs::exists(projects)) return dirs;
        for (const auto& project_dir : fs::directory_iterator(projects)) {
            if (!fs::is_directory(project_dir.path() / "s")) continue;
            for (const auto& entry : fs::directory_iterator(project_dir.path() / "s")) dirs.push_back(entry.path());
        }
        std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
            return fs::last_write_time(a) < fs::last_write_time(b);
        });
        return dirs;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    Sandbox sandbox;
    std::string project;
};

TEST_F(MainFlowTmuxTest, BuildsOnceAttachesAfterwardsAndBuildsAnotherOnlyWhenAsked) {
    const RunResult built = zembrel({"--tmux"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::vector<std::string> first = sessions();
    ASSERT_EQ(first.size(), 1u) << built.err;
    static const regex::Regex session_name(R"(\Azb-[0-9a-f]{8}-[0-9a-f]{8}\z)");
    EXPECT_TRUE(session_name.search(first.front())) << first.front();

    ASSERT_EQ(instances().size(), 1u);
    const fs::path session = instances().front();
    const std::string instance = session.filename().string();
    EXPECT_EQ(instance.size(), 36u);
    EXPECT_EQ(read(session / "think"), "autonomous\n");
    EXPECT_FALSE(fs::exists(session / "base-branch"));
    const std::string pid = read(session / "watchdog.pid");
    EXPECT_TRUE(!pid.empty() && pid.back() == '\n' && std::stol(pid) > 0) << pid;
    EXPECT_THAT(built.err, HasSubstr("INFO    zembrel.workspace: Auto-spawned watchdog (pid " + pid.substr(0, pid.size() - 1) +
                                     ") for '" + project + "'"));

    for (const std::vector<std::string>& again : {std::vector<std::string>{"--tmux"},
                                                  std::vector<std::string>{"--tmux", "--root", project + "/."}}) {
        const RunResult attached = zembrel(again);
        EXPECT_EQ(attached.status, 0) << attached.err;
        EXPECT_THAT(attached.err, HasSubstr("Workspace '" + project + "' already exists - attaching"));
        EXPECT_THAT(attached.err, Not(HasSubstr("Building workspace")));
        EXPECT_EQ(sessions(), first);
    }

    const RunResult second = zembrel({"--tmux", "--new", "--no-watchdog", "--base-branch", "develop"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(sessions().size(), 2u);
    ASSERT_EQ(instances().size(), 2u);
    const fs::path newer = instances().back() == session ? instances().front() : instances().back();
    EXPECT_EQ(read(newer / "base-branch"), "develop\n");
    EXPECT_EQ(read(newer / "think"), "autonomous\n");
    EXPECT_FALSE(fs::exists(newer / "watchdog.pid"));
}

TEST_F(MainFlowTmuxTest, TheRunsAgentAndClaudeProgramReachTheServerTheWatchdogAndThePanes) {
    const std::string program = (sandbox.bin_dir() / "claude").string();
    const RunResult built = zembrel({"--tmux", "--agent", "claude", "--ai", program});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(instances().size(), 1u);
    const fs::path session = instances().front();

    // The server this build started hands its panes the run's choices.
    const RunResult server_env = run_program({"tmux", "-L", "zembrel", "show-environment", "-g"});
    ASSERT_EQ(server_env.status, 0) << server_env.err;
    EXPECT_THAT(server_env.out, HasSubstr("\nZEMBREL_AGENT=claude\n"));
    EXPECT_THAT(server_env.out, HasSubstr("\nZEMBREL_CLAUDE_BINARY=" + program + "\n"));
    EXPECT_THAT(read(session / "launch-chief.sh"), HasSubstr(program + " --"));

    // So does the watchdog, with the backend that built the workspace.
    const std::string pid = read(session / "watchdog.pid");
    ASSERT_FALSE(pid.empty());
    const fs::path environ_file = fs::path("/proc") / std::to_string(std::stol(pid)) / "environ";
    const auto zembrel_variables = [&] {
        std::vector<std::string> variables;
        std::string variable;
        for (const char c : read(environ_file)) {
            if (c != '\0') {
                variable += c;
                continue;
            }
            if (variable.rfind("ZEMBREL_", 0) == 0) variables.push_back(variable);
            variable.clear();
        }
        return variables;
    };
    const std::vector<std::string> expected{"ZEMBREL_AGENT=claude", "ZEMBREL_CLAUDE_BINARY=" + program,
                                            "ZEMBREL_TERMINAL=tmux"};
    const auto has_all = [&] {
        const std::vector<std::string> found = zembrel_variables();
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& wanted) {
            return std::find(found.begin(), found.end(), wanted) != found.end();
        });
    };
    EXPECT_TRUE(eventually(has_all)) << ::testing::PrintToString(zembrel_variables());
}

TEST_F(MainFlowTmuxTest, RestoreListsTheWorkspacesOnTheServer) {
    // Without persistence no run waits for an automatic restore of the server it boots.
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
    const RunResult none = zembrel({"--restore"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No zembrel tmux sessions found.\n");

    ASSERT_EQ(zembrel({"--tmux", "--no-watchdog"}).status, 0);
    ASSERT_EQ(zembrel({"--tmux", "--no-watchdog", "--new"}).status, 0);
    const std::vector<std::string> names = sessions();
    ASSERT_EQ(names.size(), 2u);

    const RunResult listed = zembrel({"--restore"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "[1] " + names[0] + "  root=" + project + "  roles=chief\n" +
                              "[2] " + names[1] + "  root=" + project + "  roles=chief\n" +
                              "\n"
                              "Attach with: zembrel --tmux --root <root>\n"
                              "         or: tmux -L zembrel attach -t <session>\n");
}

// ---- outside text and unfinished builds --------------------------------------------------------

// Every file under the sandbox named `name`, wherever a command run by tmux or a pane's shell
// would have made it.
std::vector<fs::path> files_named(const fs::path& root, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (entry.path().filename() == name) found.push_back(entry.path());
    }
    return found;
}

TEST_F(MainFlowTmuxTest, AFolderWhoseNameLooksLikeATmuxFormatIsWorkedInAsItIs) {
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
    const fs::path folder = sandbox.root() / "f1#(touch X)#{session_name}";
    fs::create_directories(folder);
    ASSERT_EQ(::chdir(folder.c_str()), 0);

    const RunResult built = zembrel({"--tmux", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const RunResult panes = run_program({"tmux", "-L", "zembrel", "list-panes", "-a", "-F", "#{pane_start_path}"});
    EXPECT_EQ(panes.out, folder.string() + "\n");
    EXPECT_THAT(zembrel({"--tmux", "--no-watchdog"}).err, HasSubstr("already exists - attaching"));
    EXPECT_TRUE(files_named(sandbox.root(), "X").empty());
}

TEST_F(MainFlowTmuxTest, AFolderWhosePathHoldsAControlCharacterIsRefused) {
    // Typed into a pane, the Ctrl-U would erase the launch line before it and run the rest.
    const fs::path folder = sandbox.root() / "f2\x15touch PWNED #";
    fs::create_directories(folder);
    ASSERT_EQ(::chdir(folder.c_str()), 0);

    const RunResult refused = zembrel({"--tmux", "--no-watchdog"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Refusing to open a workspace in '" + sandbox.root().string() +
                                       "/f2\\x15touch PWNED #': the folder's path holds control characters"));
    EXPECT_TRUE(sessions().empty());
    EXPECT_TRUE(instances().empty());
    EXPECT_TRUE(files_named(sandbox.root(), "PWNED").empty());
}

TEST_F(MainFlowTmuxTest, ABuildThatFailsAfterCreatingItsSessionKillsIt) {
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
    sandbox.write_file("home/.config/zembrel/templates.toml",
                       "[templates.bad]\nlayout = \"default_main_left_grid_right\"\nroles = [\"chief\"]\n"
                       "entry_role = \"chief\"\ncommands = { chief = \"claude --model -x\" }\n");
    const RunResult failed = zembrel({"--tmux", "--no-watchdog", "--template", "bad"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("Refusing to launch 'chief'"));
    EXPECT_THAT(failed.err, HasSubstr("its workspace was not built to the end"));
    EXPECT_TRUE(sessions().empty());
    const RunResult listed = zembrel({"--restore"});
    EXPECT_EQ(listed.out, "No zembrel tmux sessions found.\n") << listed.err;
}

// An interrupted build, at the moment a given tmux command of it is under way: the recording tmux
// wrapper holds the command until Ctrl-C has arrived, so the build is at that step however busy
// the machine is.
struct InterruptPoint {
    const char* name;
    const char* word;  // an argument of the tmux command that is under way
};

void PrintTo(const InterruptPoint& point, std::ostream* out) { *out << point.name; }

class InterruptedBuildTest : public MainFlowTmuxTest, public ::testing::WithParamInterface<InterruptPoint> {
protected:
    // Starts `zembrel args...` in the background with `extra` in its environment.
    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
        std::vector<std::string> argv{"zembrel"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = start_program(argv, log_path(), extra);
        if (pid > 0) sandbox.track(pid);
        return pid;
    }
    std::string log_path() const { return (sandbox.root() / "zembrel.log").string(); }

    bool tmux_called_with(const std::string& word) const {
        for (const FakeCall& call : sandbox.fake_calls("tmux")) {
            if (std::find(call.args.begin(), call.args.end(), word) != call.args.end()) return true;
        }
        return false;
    }
};

TEST_P(InterruptedBuildTest, LeavesNoSessionBehindForALaterRunToAttachTo) {
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
    sandbox.install_fake("tmux");
    const std::string word = GetParam().word;
    const Gate gate(sandbox.root() / "tmux.gate");
    const pid_t pid = start({"--tmux", "--no-watchdog"},
                            // No rendered persona prompts: the entry pane gets its prefill.
                            {"ZEMBREL_FAKE_TMUX_WHEN=" + word, gate.hold("TMUX"), "ZEMBREL_SKIP_ASSET_SYNC=1"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return tmux_called_with(word); }, 60)) << read(log_path());
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    gate.open();

    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60)) << read(log_path());
    ASSERT_TRUE(WIFSIGNALED(status)) << read(log_path());
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(sessions().empty()) << read(log_path());
    const RunResult listed = zembrel({"--restore"});
    EXPECT_EQ(listed.out, "No zembrel tmux sessions found.\n") << listed.err;
}

// Where a restore of the server's last workspaces is possible, a run first boots the server with a
// probe session and waits for the restore: Ctrl-C while tmux creates the probe, or during the
// wait, leaves no probe session behind either. The wait ends with the probe's removal, which the
// wrapper holds until Ctrl-C has arrived: a busy machine cannot let the wait run out first.
TEST_F(InterruptedBuildTest, WhileTheServerBootsForARestoreLeavesNoProbeBehind) {
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = true\n");
    const backends::tmux::persist::DataHome home = backends::tmux::persist::data_home_at(
        (sandbox.home() / ".local/share/zembrel").string());
    sandbox.write_file(fs::relative(home.resurrect_entry, sandbox.root()), "");
    sandbox.write_file(fs::relative(home.last_tags_path, sandbox.root()), "{}\n");
    sandbox.install_fake("tmux");
    for (const bool during_the_wait : {false, true}) {
        SCOPED_TRACE(during_the_wait ? "during the wait" : "while tmux creates the probe");
        const Gate gate(sandbox.root() / (during_the_wait ? "wait.gate" : "probe.gate"));
        const pid_t pid = start({"--tmux", "--no-watchdog"},
                                {std::string("ZEMBREL_FAKE_TMUX_WHEN=") + (during_the_wait ? "kill-session" : "new-session"),
                                 gate.hold("TMUX")});
        ASSERT_GT(pid, 0);
        if (during_the_wait) {
            ASSERT_TRUE(eventually([&] {
                const std::vector<std::string> names = sessions();
                return names.size() == 1 && names[0].rfind("zb-probe-", 0) == 0;
            }, 60)) << read(log_path());
        } else {
            ASSERT_TRUE(eventually([&] { return tmux_called_with("new-session"); }, 60)) << read(log_path());
        }
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        gate.open();
        int status = 0;
        ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60)) << read(log_path());
        ASSERT_TRUE(WIFSIGNALED(status)) << read(log_path());
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        // Whatever the held command still does, once it is done no session is left.
        EXPECT_TRUE(eventually([&] { return sessions().empty(); }, 10)) << read(log_path());
        EXPECT_TRUE(sessions().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, InterruptedBuildTest,
    ::testing::Values(InterruptPoint{"CreatingTheSession", "new-session"},
                      InterruptPoint{"TaggingThePane", "@zb_role"},
                      InterruptPoint{"TypingTheLaunchLine", "send-keys"},
                      InterruptPoint{"PrefillingThePrompt", "load-buffer"}),
    [](const ::testing::TestParamInfo<InterruptPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembrel::testing
