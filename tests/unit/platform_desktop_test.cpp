/*
 * Checks the desktop side of the platform layer: notification scripts, opening terminal viewers,
 * waiting for an application, install advice and log setup. Text and command builders are compared
 * directly with the exact result. Tests that would start a program put a fake of it in the sandbox
 * first, then read back the recorded calls or the error raised. Time and the search for package
 * managers are passed in, so those results don't depend on the host.
 */
#include "zembrel/platform/desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/platform/packages.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::platform {
namespace {

TEST(NotificationScript, EscapesBackslashesAndQuotesInsideTheLiterals) {
    // The input a"b\c comes out as a\"b\\c: one backslash goes before the quote and one before the
    // backslash, so neither can end the literal early.
    EXPECT_EQ(notification_script("t", "a\"b\\c"), "display notification \"a\\\"b\\\\c\" with title \"t\"");
    EXPECT_EQ(notification_script("say \"hi\"", ""), "display notification \"\" with title \"say \\\"hi\\\"\"");
}

TEST(Viewer, KnownViewersAndTheirOpenCommand) {
    EXPECT_EQ(viewer_bundle_id("ghostty"), GHOSTTY_BUNDLE_ID);
    EXPECT_EQ(viewer_bundle_id("iterm2"), ITERM2_BUNDLE_ID);
    // Names match by exact case, so "Ghostty" is refused although "ghostty" is known.
    for (const char* name : {"Ghostty", "", "kitty"}) {
        try {
            viewer_bundle_id(name);
            ADD_FAILURE() << name;
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), std::string("Unknown tmux viewer '") + name + "'. Known viewers: ghostty, iterm2");
        }
    }
    EXPECT_EQ(viewer_command("zembrel-x", GHOSTTY_BUNDLE_ID, "zembrel"),
              (std::vector<std::string>{"open", "-b", std::string(GHOSTTY_BUNDLE_ID), "-n", "--args", "-e", "tmux", "-L",
                                        "zembrel", "attach", "-t", "zembrel-x"}));
}

class NotifyTest : public testing::SandboxTest {};

TEST_F(NotifyTest, AHungNotifierIsKilledAtItsTimeOut) {
    // The fake would take 30 seconds against a limit of 0.2, so only the time out can end the call
    // early.
    sandbox.install_fake("osascript");
    ::setenv("ZEMBREL_FAKE_OSASCRIPT_DELAY", "30", 1);
    try {
        send_notification("t", "m", 0.2, /*macos=*/true);
        ADD_FAILURE() << "returned";
    } catch (const TimeoutExpired& error) {
        EXPECT_STREQ(error.what(),
                     "Command '['osascript', '-e', 'display notification \"m\" with title \"t\"']' timed out after 0.2 "
                     "seconds");
    }
}

class LaunchViewerTest : public testing::SandboxTest {};

TEST_F(LaunchViewerTest, ChecksTheViewerAndNeverRunsOpenOffMacos) {
    if (ON_MACOS) GTEST_SKIP() << "macOS opens applications";
    sandbox.install_fake("open");
    // The name is checked before the platform: a bad one gives InvalidValue even here, while the
    // default viewer below gets as far as the macOS error.
    EXPECT_THROW(launch_viewer("zembrel-x", {.viewer = "Ghostty"}), InvalidValue);
    try {
        launch_viewer("zembrel-x");
        ADD_FAILURE() << "launched";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "viewer applications are opened only on macOS");
    }
    EXPECT_TRUE(sandbox.fake_calls().empty());
}

class CmuxCheckTest : public testing::SandboxTest {
protected:
    void SetUp() override { sandbox.install_program("pgrep", std::filesystem::path(ZEMBREL_FAKES_BUILD_DIR) / "recorder"); }
};

TEST_F(CmuxCheckTest, IsRunningExactlyWhenPgrepFindsTheApplication) {
    EXPECT_TRUE(is_cmux_running());
    EXPECT_EQ(sandbox.fake_calls("pgrep"),
              (std::vector<testing::FakeCall>{{"pgrep", {"-f", "cmux.app/Contents/MacOS/cmux"}}}));
    // Any exit status but 0 counts as not running, pgrep's own failures (2 and 3) as well as no
    // match (1).
    for (const char* status : {"1", "2", "3"}) {
        setenv("ZEMBREL_FAKE_PGREP_EXIT", status, 1);
        EXPECT_FALSE(is_cmux_running()) << status;
    }
}

TEST_F(CmuxCheckTest, WaitingLooksAtOnceThenEveryFifthOfASecondUntilTheDeadline) {
    clock::FakeClock fake;
    EXPECT_TRUE(wait_for_cmux(10.0, fake));
    EXPECT_EQ(fake.monotonic(), 1000.0);  // found at the first look, no sleep

    setenv("ZEMBREL_FAKE_PGREP_EXIT", "1", 1);
    const double start = fake.monotonic();
    EXPECT_FALSE(wait_for_cmux(1.0, fake));
    EXPECT_NEAR(fake.monotonic() - start, 1.0, 0.2 + 1e-9);
    // One look from the first wait, then five in the one-second wait, which fits looks at 0, 0.2,
    // 0.4, 0.6 and 0.8 seconds.
    EXPECT_EQ(sandbox.fake_calls("pgrep").size(), 1u + 5u);

    // With no time allowed there is no look at all, so the count stays at six.
    EXPECT_FALSE(wait_for_cmux(0.0, fake));
    EXPECT_EQ(sandbox.fake_calls("pgrep").size(), 6u);
}

TEST_F(CmuxCheckTest, NeverOpensApplicationsOffMacos) {
    if (ON_MACOS) GTEST_SKIP() << "macOS opens applications";
    sandbox.install_fake("open");
    // Unlike launch_viewer, this returns quietly off macOS; an exception would fail the test.
    launch_cmux({.timeout = 1.0});
    EXPECT_TRUE(sandbox.fake_calls().empty());
}

TEST(PackageAdvice, HomebrewOnMacosElseTheFirstPackageManagerOnPath) {
    struct Case {
        bool macos;
        std::vector<std::string> on_path;
        std::optional<std::string> expected;
    };
    // The order of preference is the function's own: with pacman listed before dnf, dnf still
    // wins. Homebrew is advised on macOS without being on the path, and elsewhere brew and yum
    // give no advice.
    const std::vector<Case> cases{
        {true, {"apt-get"}, "brew install tmux"},
        {false, {"apt-get", "dnf"}, "sudo apt-get install tmux"},
        {false, {"pacman", "dnf"}, "sudo dnf install tmux"},
        {false, {"pacman"}, "sudo pacman -S tmux"},
        {false, {"zypper"}, "sudo zypper install tmux"},
        {false, {"apk"}, "sudo apk add tmux"},
        {false, {"brew", "yum"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto on_path = [&c](const std::string& name) {
            return std::find(c.on_path.begin(), c.on_path.end(), name) != c.on_path.end();
        };
        EXPECT_EQ(install_command("tmux", {.macos = c.macos, .on_path = on_path}), c.expected) << c.on_path.front();
    }
}

TEST(SetupLogging, VerboseDecidesWhetherDebugRecordsShow) {
    for (const bool verbose : {false, true}) {
        // Only the first setup after a reset takes effect, so without this the second round would
        // keep the first one's level.
        log::reset();
        setup_logging(verbose);
        EXPECT_EQ(log::Logger("zembrel.cli").enabled_for(log::Level::debug), verbose);
        EXPECT_TRUE(log::Logger("zembrel.cli").enabled_for(log::Level::info));
        setup_logging(!verbose);  // a second call changes nothing
        EXPECT_EQ(log::Logger("zembrel.cli").enabled_for(log::Level::debug), verbose);
    }
    log::reset();
}

}  // namespace
}  // namespace zembrel::platform
