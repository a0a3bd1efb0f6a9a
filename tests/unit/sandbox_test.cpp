/*
 * Checks the helpers that other tests stand on: a Sandbox that points the environment into its own
 * directory tree, puts fakes in front on PATH, and undoes this when destroyed. Tests about
 * tear-down open a Sandbox in an inner block and look at the result after its closing brace; the
 * SandboxTest ones use the fixture's sandbox. Fakes get their answers from environment variables
 * and log their calls, which fake_calls reads back. Programs run through run_program, which yields
 * the status and both output streams.
 */
#include "support/sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace zembrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns an unset variable into a visible marker, so that unset and empty differ in a comparison
// and no string is built from a null pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

TEST(Sandbox, PointsTheEnvironmentAtItsOwnDirectoriesAndRestoresItAfterwards) {
    // The variables start in different states on purpose: some have known values and one is unset,
    // since restoring must bring back old values and also remove what was not there before.
    setenv("HOME", "/home/someone", 1);
    setenv("TMUX", "/tmp/tmux-1000/default,1,0", 1);
    setenv("ZEMBREL_LEFTOVER", "x", 1);
    unsetenv("XDG_STATE_HOME");
    const std::string path_before = env("PATH");
    fs::path root;
    {
        Sandbox sandbox;
        // Copied out because the last check needs the path after the sandbox is gone.
        root = sandbox.root();
        EXPECT_EQ(env("HOME"), (root / "home").string());
        EXPECT_EQ(env("XDG_STATE_HOME"), (root / "home/.local/state").string());
        EXPECT_EQ(env("XDG_DATA_HOME"), (root / "home/.local/share").string());
        EXPECT_EQ(env("XDG_CONFIG_HOME"), (root / "home/.config").string());
        EXPECT_EQ(env("ZEMBREL_STATE_HOME"), (root / "state").string());
        EXPECT_EQ(env("TMUX_TMPDIR"), (root / "tmux").string());
        EXPECT_EQ(env("SHELL"), "/bin/bash");
        // The sandbox's bin directory comes before the old PATH, so a fake placed there is found
        // ahead of the real program.
        EXPECT_EQ(env("PATH"), (root / "bin").string() + ":" + path_before);
        // tmux reads TMUX to find the server it was started in, so an inherited value would lead
        // commands to a server outside the sandbox.
        EXPECT_EQ(env("TMUX"), "<unset>");
        // A ZEMBREL_ variable that the sandbox does not set itself is removed, so that settings of
        // the caller cannot affect a test.
        EXPECT_EQ(env("ZEMBREL_LEFTOVER"), "<unset>");
        EXPECT_TRUE(fs::is_directory(sandbox.home()));
        EXPECT_TRUE(fs::is_directory(sandbox.state_home()));
        // tmux puts its sockets in a per-user directory below TMUX_TMPDIR, so the socket lies two
        // levels down.
        EXPECT_EQ(sandbox.tmux_socket().parent_path().parent_path(), sandbox.tmux_tmpdir());
    }
    EXPECT_EQ(env("HOME"), "/home/someone");
    EXPECT_EQ(env("TMUX"), "/tmp/tmux-1000/default,1,0");
    EXPECT_EQ(env("ZEMBREL_LEFTOVER"), "x");
    EXPECT_EQ(env("XDG_STATE_HOME"), "<unset>");
    EXPECT_EQ(env("ZEMBREL_STATE_HOME"), "<unset>");
    EXPECT_EQ(env("PATH"), path_before);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(SandboxTest, WritesAndReadsFilesUnderItsRoot) {
    const fs::path written = sandbox.write_file("home/.config/zembrel/config.toml", "a = 1\n");
    EXPECT_EQ(written, sandbox.root() / "home/.config/zembrel/config.toml");
    EXPECT_EQ(sandbox.read_file("home/.config/zembrel/config.toml"), "a = 1\n");
    // A missing file throws, so a test cannot mistake it for an empty one.
    EXPECT_THROW(sandbox.read_file("missing"), std::runtime_error);
}

TEST_F(SandboxTest, RecordingFakesLogTheirArgumentsAndAnswerAsTold) {
    for (const char* name : {"osascript", "open", "notify-send", "mdfind", "brew", "npm", "pipx"}) {
        sandbox.install_fake(name);
    }
    // The variable holds the program's name in capitals with hyphens turned into underscores, as
    // in notify-send and NOTIFY_SEND.
    setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "/Applications/X.app\n", 1);
    setenv("ZEMBREL_FAKE_NOTIFY_SEND_EXIT", "3", 1);
    setenv("ZEMBREL_FAKE_NOTIFY_SEND_STDERR", "no bus\n", 1);

    // No answer was set for osascript, so the fake succeeds by default.
    EXPECT_EQ(run_program({"osascript", "-e", "display notification \"é\""}).status, 0);
    const RunResult found = run_program({"mdfind", "kMDItemCFBundleIdentifier == 'x'"});
    EXPECT_EQ(found.out, "/Applications/X.app\n");
    const RunResult failed = run_program({"notify-send", "title", "body"});
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.err, "no bus\n");

    // The argument with spaces, quotes and a non-ASCII letter must come back from the log as one
    // unchanged argument.
    EXPECT_THAT(sandbox.fake_calls("osascript"),
                ElementsAre(FakeCall{"osascript", {"-e", "display notification \"é\""}}));
    // Seven fakes are installed but three were run; installing one logs nothing. The calls stay in
    // the order they were made, so notify-send is last.
    EXPECT_EQ(sandbox.fake_calls().size(), 3u);
    EXPECT_EQ(sandbox.fake_calls().back(), (FakeCall{"notify-send", {"title", "body"}}));
}

TEST_F(SandboxTest, AFakeAnswersAsToldOnlyWhenItsWordIsAmongTheArguments) {
    sandbox.install_fake("brew");
    setenv("ZEMBREL_FAKE_BREW_WHEN", "install", 1);
    setenv("ZEMBREL_FAKE_BREW_EXIT", "1", 1);
    // The word "install" is not among these arguments, so the status of 1 is not used and the fake
    // succeeds.
    EXPECT_EQ(run_program({"brew", "list"}).status, 0);
    EXPECT_EQ(run_program({"brew", "install", "tmux"}).status, 1);
}

TEST_F(SandboxTest, TheTmuxWrapperRecordsAndRunsTheRealTmuxUnlessToldToFail) {
    sandbox.install_fake("tmux");
    // No answer has been set yet, so the wrapper passes the call on; the version line comes from a
    // real tmux, which the machine must have.
    const RunResult version = run_program({"tmux", "-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, HasSubstr("tmux "));

    setenv("ZEMBREL_FAKE_TMUX_WHEN", "new-session", 1);
    setenv("ZEMBREL_FAKE_TMUX_EXIT", "1", 1);
    setenv("ZEMBREL_FAKE_TMUX_STDERR", "server exited unexpectedly\n", 1);
    const RunResult refused = run_program({"tmux", "new-session", "-d"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "server exited unexpectedly\n");
    // has-session fails when no server is running, which shows that the refused call never reached
    // the real tmux. This query is absent from the log checked next.
    EXPECT_EQ(sandbox.tmux("has-session").status, 1) << "no server may have started";
    EXPECT_THAT(sandbox.fake_calls("tmux"),
                ElementsAre(FakeCall{"tmux", {"-V"}}, FakeCall{"tmux", {"new-session", "-d"}}));
}

TEST_F(SandboxTest, HidesAProgramFromPathButKeepsItsNeighbours) {
    // If tmux were missing from the start, its absence below would prove nothing.
    ASSERT_EQ(run_program({"sh", "-c", "command -v tmux"}).status, 0);
    sandbox.install_fake("tmux");
    // Both the fake just installed and the real program have to disappear from the lookup.
    sandbox.hide_program("tmux");
    EXPECT_NE(run_program({"sh", "-c", "command -v tmux"}).status, 0);
    // ls often shares a directory with tmux, so dropping that whole directory from PATH would lose
    // it as well.
    EXPECT_EQ(run_program({"sh", "-c", "command -v ls"}).status, 0);
    EXPECT_EQ(run_program({"tmux", "-V"}).status, 127);
}

TEST_F(SandboxTest, InstallsTheZembrelLaunchersOnPath) {
    sandbox.install_zembrel();
    // The shell prints the path it would run, so equality shows that the sandbox's launcher is the
    // one found.
    EXPECT_EQ(run_program({"sh", "-c", "command -v zembrel"}).out, (sandbox.bin_dir() / "zembrel").string() + "\n");
    EXPECT_TRUE(fs::exists(sandbox.bin_dir() / "zembrel-handoff"));
}

TEST(Sandbox, TearDownKillsTrackedAndMarkedProcesses) {
    pid_t tracked = 0;
    pid_t stray = 0;
    {
        Sandbox sandbox;
        // A detached process in a new session that ignores hang-ups, as a watchdog would be.
        const RunResult started =
            run_program({"bash", "-c", "setsid nohup sleep 600 >/dev/null 2>&1 </dev/null & echo $!"});
        // The shell printed the pid of its background job. setsid and nohup replace themselves
        // with the next command here, so the number belongs to the sleep itself.
        stray = std::stoi(started.out);
        // env -i starts the process with an empty environment, so nothing the sandbox set travels
        // with it; it has to be named through track. The other process inherits the environment
        // and is not tracked.
        const RunResult other = run_program({"bash", "-c", "env -i sleep 600 >/dev/null 2>&1 & echo $!"});
        tracked = std::stoi(other.out);
        sandbox.track(tracked);
        // Without these checks the ones after the block would also pass if the processes had never
        // started.
        ASSERT_TRUE(process_running(stray));
        ASSERT_TRUE(process_running(tracked));
    }
    EXPECT_FALSE(process_running(stray));
    EXPECT_FALSE(process_running(tracked));
}

// A link in a sandbox to a socket elsewhere names another server (here another sandbox's, as
// a test's own link to a user's server would): neither the tear-down nor the guard's sweep of the
// sandbox (end_sandbox_processes) ends it. The outer sandbox ends its own server at the close.
TEST(Sandbox, TearDownAndTheGuardsSweepLeaveAServerElsewhereAloneThoughALinkInTheSandboxNamesIt) {
    Sandbox outer;
    ASSERT_EQ(outer.tmux("new-session", "-d", "-s", "elsewhere").status, 0);
    const fs::path socket = outer.tmux_socket();
    // The absolute path and the explicit socket keep the question on the outer server, whichever
    // sandbox's environment is current. The equals sign asks for that exact session name instead
    // of a prefix.
    const auto alive = [&] { return run_program({"/usr/bin/tmux", "-S", socket, "has-session", "-t", "=elsewhere"}).status == 0; };
    {
        Sandbox sandbox;
        // Where the sandbox's own sockets live, and anywhere else in its tree.
        fs::create_symlink(socket, sandbox.tmux_socket().parent_path() / "elsewhere");
        fs::create_symlink(socket, sandbox.root() / "server-link");
        // Called while the sandbox still exists, so the sweep is judged on its own before the
        // tear-down gets its turn at the closing brace.
        end_sandbox_processes(sandbox.root());
        EXPECT_TRUE(alive()) << "the sweep ended a server outside the sandbox";
    }
    EXPECT_TRUE(alive()) << "the tear-down ended a server outside the sandbox";
}

// What tells a test's tear-down that the machine's /dev/null is gone, for a failure message.
TEST_F(SandboxTest, NullDeviceTroubleNamesWhatStandsWhereTheDeviceShouldBe) {
    // A directory in the sandbox plays the part of /dev, so the cases can remove and replace the
    // device without touching the real one.
    const fs::path dir = sandbox.root() / "dev";
    fs::create_directories(dir);
    const fs::path device = dir / "null";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> said;  // empty: no trouble
    };
    const std::vector<Case> cases{
        {"the device (through a link)", [&] { fs::create_symlink("/dev/null", device); }, {}},
        {"an empty file in its place",
         [&] {
             sandbox.write_file("dev/null", "");
             // The mode is set explicitly because the expected message quotes 0644, and the umask
             // could otherwise give another one.
             fs::permissions(device, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
         },
         {device.string() + " is a regular file (mode 0644, 0 bytes, changed ", "not a character device"}},
        {"nothing", [] {}, {device.string() + " is missing"}},
        {"the device with a lock beside it",
         [&] {
             fs::create_symlink("/dev/null", device);
             sandbox.write_file("dev/null.lock", "");
             fs::permissions(dir / "null.lock", fs::perms::owner_read | fs::perms::owner_write);
         },
         {device.string() + ".lock lies beside it: a regular file (mode 0600, 0 bytes"}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty directory. remove_all deletes a link itself and not its
        // target, so the real /dev/null stays.
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        const std::string trouble = null_device_trouble(device);
        // With nothing expected the loop below has no turns, so silence needs its own check.
        if (c.said.empty()) {
            EXPECT_EQ(trouble, "") << c.what;
        }
        for (const std::string& part : c.said) {
            // Parts are compared instead of the whole message because it contains the time of the
            // change.
            EXPECT_THAT(trouble, HasSubstr(part)) << c.what;
        }
    }
}

// The guard writes what it saw happen to /dev/null into each open sandbox; the tear-down fails
// the test with it, even when the device is back by then.
TEST(Sandbox, TearDownFailsTheTestWithWhatTheGuardSawHappenToTheNullDevice) {
    // The failure is raised by the sandbox's destructor at the inner closing brace. The macro
    // catches it and passes only if there is exactly one non-fatal failure containing the given
    // text.
    EXPECT_NONFATAL_FAILURE(
        {
            Sandbox sandbox;
            sandbox.write_file(NULL_DEVICE_REPORT, "2026-12-18 05:41:07 UTC: /dev/null is a regular file\n");
        },
        "the sandbox guard saw while the test ran:\n2026-12-18 05:41:07 UTC: /dev/null is a regular file");
}

TEST_F(SandboxTest, RunsTheBuiltExecutable) {
    const RunResult r = sandbox.run_exe({});
    // Other statuses are accepted, since a call without arguments may well be refused; 127 would
    // mean that the program could not be started.
    EXPECT_NE(r.status, 127) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("cannot run")));
}

TEST(RunProgram, FeedsInputCollectsBothStreamsAndReportsTheStatus) {
    // One mebibyte is more than a pipe normally holds. A runner that wrote all the input before
    // reading would block, with cat blocked on its full output.
    const std::string big(1 << 20, 'x');
    const RunResult r = run_program({"sh", "-c", "cat; echo oops >&2; exit 4"}, big);
    EXPECT_EQ(r.out, big);
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(run_program({"/no/such/program"}).status, 127);
    // Death by a signal is reported as a shell does it, 128 plus the signal number, so 143 for
    // SIGTERM.
    EXPECT_EQ(run_program({"sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
}

}  // namespace
}  // namespace zembrel::testing
