/*
 * Drives open_workspace and the switch and watchdog helpers against a recording backend and a
 * sandboxed project directory, then checks what they leave behind. Three traces are compared: the
 * ordered list of backend calls, the marker files stored per project root and instance, and the
 * captured log lines. A build ends up under the instance "instance-1", while attaching uses
 * whatever id the test has put in live_instance. The later tests call the helpers directly, with
 * instance names of their own, to pin down edge cases that the full open path does not reach.
 */
#include "zembrel/cli/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::cli::workspace {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::RecordingBackend;
using testing::SandboxTest;

// A recording backend that also finds a live workspace when told its instance.
class FindingBackend : public RecordingBackend {
public:
    // Left empty, the lookup finds nothing and open_workspace takes the build path. Once set, it
    // takes the attach path unless force_new is given.
    std::optional<std::string> live_instance;
    std::optional<std::string_view> backend_name() const override { return "tmux"; }
    backends::WindowPtr find_workspace(const std::string& marker) override {
        // The result is dropped on purpose: the base call is made so that "find_workspace <root>"
        // lands in calls, which the tests compare entry by entry.
        RecordingBackend::find_workspace(marker);
        if (!live_instance) return nullptr;
        return std::make_shared<const testing::RecordedWindow>(*live_instance);
    }
};

class WorkspaceTest : public SandboxTest {
protected:
    void SetUp() override {
        ::setenv("ZEMBREL_AGENT", "claude", 1);
        // Kept as a plain string with no trailing slash, because the expected calls and log lines
        // are built by appending it verbatim.
        root = (sandbox.root() / "proj").string();
        files::make_dirs(root);
    }
    std::string marker(std::string_view name, const std::string& instance) const {
        return state::session_marker_dir(root, instance) + "/" + std::string(name);
    }
    // A missing marker reads as nullopt, so one comparison can tell an absent switch from one with
    // the wrong content.
    std::optional<std::string> read(std::string_view name, const std::string& instance) const {
        return files::read_text(marker(name, instance));
    }
    std::string root;
};

TEST_F(WorkspaceTest, ABuildWritesTheSessionMarkersAfterThePanesAndActivatesTheWindow) {
    FindingBackend backend;
    // Seeds an overrides file under the id the build is about to receive. With saver off the build
    // has to delete it, so its absence afterwards proves an actual removal.
    const std::string overrides = state::tier_overrides_path(root, "instance-1");
    files::make_dirs(state::session_marker_dir(root, "instance-1"));
    files::write_text(overrides, "{\"planner\": \"deep\"}");
    LogCapture logs;

    // The "/./" suffix checks that the root is normalised before use: the calls, logs and
    // project-path file below must all show the plain root.
    open_workspace(backend, {.root = root + "/./", .template_name = "default", .think = true, .saver = false,
                             .base_branch = "develop", .watchdog = false, .deferral_conductor = false});

    EXPECT_THAT(backend.calls, ElementsAre("find_workspace " + root, "build_workspace " + root + " default",
                                           "list_windows", "activate_window instance-1"));
    EXPECT_EQ(read("think", "instance-1"), "autonomous\n");
    EXPECT_EQ(read("base-branch", "instance-1"), "develop\n");
    // This marker is inverted: deferral_conductor = false creates the file, so a missing file
    // means the feature has not been opted out of.
    EXPECT_EQ(read("no-deferral-conductor", "instance-1"), "opted out\n");
    EXPECT_EQ(read("saver", "instance-1"), std::nullopt);
    EXPECT_FALSE(files::exists(overrides));
    EXPECT_FALSE(files::exists(marker("watchdog.pid", "instance-1")));
    EXPECT_EQ(files::read_text(state::project_state_dir(root) + "/project-path"), root + "\n");
    // ElementsAre demands the exact list, so this also pins that the deferral opt-out and the
    // project-path file are written without a log line.
    EXPECT_THAT(logs.lines, ElementsAre("Building workspace '" + root + "' (template 'default')",
                                        "Recorded base branch 'develop' for '" + root + "'",
                                        "Autonomous (--think) mode on for '" + root + "'",
                                        "Saver (--saver) mode off for '" + root + "'"));
}

TEST_F(WorkspaceTest, AttachingRewritesOnlyTheSwitchesOfTheLiveSession) {
    FindingBackend backend;
    backend.live_instance = "live";
    files::make_dirs(state::session_marker_dir(root, "live"));
    files::write_text(marker("think", "live"), "autonomous\n");
    // Differs from the "develop" passed below, so the later check can show that attaching keeps
    // the branch already recorded for the session.
    files::write_text(marker("base-branch", "live"), "main\n");
    files::write_text(marker("tier-overrides.json", "live"), "{}");
    LogCapture logs;

    open_workspace(backend, {.root = root, .template_name = "default", .force_new = false, .think = false,
                             .saver = true, .base_branch = "develop", .watchdog = true});

    EXPECT_THAT(backend.calls, ElementsAre("find_workspace " + root, "activate_window live"));
    EXPECT_EQ(read("think", "live"), std::nullopt);
    EXPECT_EQ(read("saver", "live"), "1\n");
    EXPECT_EQ(read("base-branch", "live"), "main\n");
    EXPECT_TRUE(files::exists(marker("tier-overrides.json", "live")));  // saver on keeps them
    // The options ask for a watchdog, yet attaching leaves no pid file and logs nothing about one.
    EXPECT_FALSE(files::exists(marker("watchdog.pid", "live")));
    EXPECT_THAT(logs.lines, ElementsAre("Workspace '" + root + "' already exists - attaching",
                                        "Autonomous (--think) mode off for '" + root + "'",
                                        "Saver (--saver) mode on for '" + root + "'"));
}

TEST_F(WorkspaceTest, NewBuildsBesideALiveWorkspaceAndAnUnknownTemplateFailsFirst) {
    FindingBackend backend;
    backend.live_instance = "live";
    // With force_new the lookup is skipped altogether: no find_workspace is recorded even though a
    // live instance is set.
    open_workspace(backend, {.root = root, .template_name = "default", .force_new = true, .watchdog = false});
    EXPECT_THAT(backend.calls,
                ElementsAre("build_workspace " + root + " default", "list_windows", "activate_window instance-1"));

    backend.calls.clear();
    // The template is checked before the first backend call. The live instance is still set and
    // force_new is not, so a later check would have left a find_workspace entry in calls.
    EXPECT_THROW(open_workspace(backend, {.root = root, .template_name = "nosuch"}), LookupFailure);
    EXPECT_TRUE(backend.calls.empty());
}

TEST_F(WorkspaceTest, ABuildOffersEveryListedWindowForClosingBeforeItActivatesItsOwn) {
    FindingBackend backend;
    // The list includes the window just built. Both entries are offered in listed order, which
    // leaves the decision about emptiness to close_window_if_empty.
    backend.windows = {"stray", "instance-1"};
    open_workspace(backend, {.root = root, .template_name = "default", .watchdog = false});
    EXPECT_THAT(backend.calls, ElementsAre("find_workspace " + root, "build_workspace " + root + " default", "list_windows",
                                           "close_window_if_empty stray", "close_window_if_empty instance-1",
                                           "activate_window instance-1"));
}

TEST_F(WorkspaceTest, AWatchdogThatCannotBeStartedIsLoggedAndTheBuildGoesOn) {
    FindingBackend backend;
    LogCapture logs;
    // self_argv points at a path that does not exist inside the sandbox, so the start fails
    // predictably. The expected calls match those of a build without a watchdog.
    open_workspace(backend, {.root = root, .template_name = "default", .watchdog = true,
                             .self_argv = {(sandbox.root() / "no-such-zembrel").string()}});
    EXPECT_THAT(backend.calls, ElementsAre("find_workspace " + root, "build_workspace " + root + " default",
                                           "list_windows", "activate_window instance-1"));
    EXPECT_EQ(logs.count("Failed to auto-spawn watchdog for '" + root + "' - continuing without it"), 1u);
    EXPECT_EQ(logs.count("Auto-spawned watchdog"), 0u);
    EXPECT_FALSE(files::exists(marker("watchdog.pid", "instance-1")));
}

TEST_F(WorkspaceTest, SwitchWritersCreateTheSessionAndRemoveQuietly) {
    LogCapture logs;
    _set_think(root, "fresh", false);
    _set_deferral_conductor_optout(root, "fresh", true);
    EXPECT_TRUE(files::is_dir(state::session_marker_dir(root, "fresh")));
    // Turning think off is silent when there was no marker to remove; the attach test, where one
    // existed, expects the "off" line. Saver, next, logs either way.
    EXPECT_TRUE(logs.lines.empty());

    _set_saver(root, "fresh", false);  // no marker, still "off" and the overrides cleared
    EXPECT_THAT(logs.lines, ElementsAre("Saver (--saver) mode off for '" + root + "'"));

    _set_think(root, "fresh", true);
    // Repeating the switch must replace the content: appending would leave "autonomous" twice.
    _set_think(root, "fresh", true);
    EXPECT_EQ(read("think", "fresh"), "autonomous\n");
    _record_base_branch(root, "fresh", "a");
    // The writer itself lets the last value win, so keeping "main" on attach is down to
    // open_workspace and not to this helper.
    _record_base_branch(root, "fresh", "b");
    EXPECT_EQ(read("base-branch", "fresh"), "b\n");
}

TEST_F(WorkspaceTest, AWatchdogCountsAsRunningOnlyForALivePid) {
    files::make_dirs(state::session_marker_dir(root, "i"));
    const std::string pid_file = state::watchdog_pid_path(root, "i");
    EXPECT_EQ(pid_file, state::session_marker_dir(root, "i") + "/watchdog.pid");
    EXPECT_FALSE(_watchdog_running(root, "i"));  // no file
    struct Case {
        std::string content;
        bool running;
    };
    // Surrounding whitespace is ignored. 0 and -1 must be refused as numbers, since kill() reads
    // them as a process group and as all reachable processes. 999999999 fits a 32-bit int but lies
    // above the Linux pid limit of 4194304, so it parses and names no process.
    const std::vector<Case> cases{
        {" \n" + std::to_string(::getpid()) + "\n\n", true},
        {"1\n", true},  // init: another user's process (EPERM) still counts
        {"", false},
        {"abc\n", false},
        {"0\n", false},
        {"-1\n", false},
        {"999999999\n", false},
    };
    for (const Case& c : cases) {
        files::write_text(pid_file, c.content);
        EXPECT_EQ(_watchdog_running(root, "i"), c.running) << c.content;
    }
    // A live watchdog is left alone: nothing is spawned and the file is untouched.
    files::write_text(pid_file, std::to_string(::getpid()) + "\n");
    LogCapture logs;
    _spawn_watchdog(root, "i", "tmux");
    EXPECT_EQ(files::read_text(pid_file), std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(WorkspaceTest, AWatchdogsLockDecidesWhetherItRunsOnceItHasOne) {
    files::make_dirs(state::session_marker_dir(root, "i"));
    const std::string pid_file = state::watchdog_pid_path(root, "i");

    // The watchdog claims its session: the lock held, its own pid recorded.
    std::optional<files::FileLock> claim = _claim_watchdog(root, "i");
    // The test process holds the lock itself and its own pid is recorded, so no child process is
    // needed to play the watchdog.
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(files::read_text(pid_file), std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(_watchdog_running(root, "i"));
    LogCapture logs;
    _spawn_watchdog(root, "i", "tmux");  // alive: left alone
    EXPECT_TRUE(logs.lines.empty());

    // Once it is gone its lock is free: dead, even while its pid names a live process (handed on).
    claim.reset();
    // In the previous test this same pid counted as running because no claim had ever been made.
    // After a claim, the released lock outweighs the pid.
    EXPECT_FALSE(_watchdog_running(root, "i"));
}

TEST_F(WorkspaceTest, TheWatchdogCommandLineNamesTheSessionAndTheBackend) {
    const std::vector<std::string> prefix = platform::self_invocation::zembrel_binary_argv();
    ASSERT_EQ(prefix.size(), 2u);
    EXPECT_EQ(prefix[0].front(), '/');
    std::vector<std::string> expected = prefix;
    expected.insert(expected.end(), {"watchdog", "--root", "/p", "--instance", "u-1"});
    // A backend other than tmux or cmux adds no flag. The expected vector grows step by step:
    // "--tmux" is appended next, then overwritten by "--cmux", so swapping these checks would
    // overwrite "u-1" instead.
    EXPECT_EQ(watchdog_argv("/p", "u-1", "hub"), expected);
    expected.push_back("--tmux");
    EXPECT_EQ(watchdog_argv("/p", "u-1", "tmux"), expected);
    expected.back() = "--cmux";
    EXPECT_EQ(watchdog_argv("/p", "u-1", "cmux"), expected);
}

}  // namespace
}  // namespace zembrel::cli::workspace
