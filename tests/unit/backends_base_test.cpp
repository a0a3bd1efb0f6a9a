/*
 * Checks what a backend gets from the interface's default methods: the pane operations report
 * false and leave no recorded call, while notify goes on to the desktop notifier. The notification
 * tests put fake programs in a sandbox, send through the backend or directly through the platform
 * function, then compare the recorded command lines and the captured log. The fakes and
 * environment settings must be in place before the send.
 */
#include "zembrel/backends/base.hpp"
#include "zembrel/platform/desktop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace zembrel::backends {
namespace {

using testing::LogCapture;
using testing::RecordingBackend;

TEST(TerminalBackendDefaults, ReportThatNothingWasDoneAndTouchNoPane) {
    RecordingBackend backend;
    const PanePtr pane = backend.first_pane();

    // The qualified name turns off virtual dispatch, so the interface's own body runs rather than
    // an override that would add to calls.
    EXPECT_FALSE(backend.TerminalBackend::interrupt_pane(pane));
    EXPECT_FALSE(backend.TerminalBackend::retune_role("planner", pane, {.model = "opus", .effort = std::nullopt}));
    EXPECT_FALSE(backend.reset_input(pane, "codex"));
    backend.TerminalBackend::apply_layout({{"planner", pane}}, {{"planner", {0.0, 0.0, 1.0, 1.0}}});

    EXPECT_TRUE(backend.calls.empty());
}

class DefaultNotifyTest : public testing::SandboxTest {
protected:
    // A backend that keeps the interface's notify.
    RecordingBackend backend;
    LogCapture logs;
};

TEST_F(DefaultNotifyTest, OnMacosHandsOsascriptOneStatementWithEscapedLiterals) {
    sandbox.install_fake("osascript");
    // With both notifiers faked, choosing the wrong one would show up as an extra or different
    // recorded call.
    sandbox.install_fake("notify-send");

    platform::send_notification("t", "a\"b\\c", platform::NOTIFY_TIMEOUT_SECONDS, /*macos=*/true);

    // The message a"b\c becomes a\"b\\c inside the AppleScript literal; left bare, its quote would
    // end the literal early.
    const std::vector<testing::FakeCall> expected{
        {"osascript", {"-e", "display notification \"a\\\"b\\\\c\" with title \"t\""}}};
    EXPECT_EQ(sandbox.fake_calls(), expected);
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(DefaultNotifyTest, ElsewhereUsesNotifySendEvenWhereAnOsascriptIsFound) {
    if (platform::ON_MACOS) GTEST_SKIP() << "macOS notifies through osascript";
    sandbox.install_fake("osascript");
    sandbox.install_fake("notify-send");

    backend.notify({.title = "-t", .message = "done", .marker = "/p", .instance = "i"});

    // The title starts with a dash, so the "--" must come first to keep notify-send from parsing
    // it as an option.
    const std::vector<testing::FakeCall> expected{{"notify-send", {"--", "-t", "done"}}};
    EXPECT_EQ(sandbox.fake_calls(), expected);
}

TEST_F(DefaultNotifyTest, ElsewhereWithoutNotifySendTheNotificationIsLoggedNotFailed) {
    if (platform::ON_MACOS) GTEST_SKIP() << "macOS notifies through osascript";
    sandbox.install_fake("osascript");
    sandbox.hide_program("notify-send");

    backend.notify({.title = "zembrel", .message = "reviewer looks stalled"});

    // The osascript fake is present yet stays unused, so a missing notify-send leads to the log
    // and not to the other notifier.
    EXPECT_TRUE(sandbox.fake_calls().empty());
    EXPECT_EQ(logs.lines,
              std::vector<std::string>{"Notification (no notify-send here to show it): zembrel - reviewer looks stalled"});
}

TEST_F(DefaultNotifyTest, WarnsOnceAndReturnsWhenTheNotifierFails) {
    // The platform's notifier: a failure status is a warning, and the caller goes on.
    const std::string notifier = platform::ON_MACOS ? "osascript" : "notify-send";
    sandbox.install_fake(notifier);
    // The fake notifier exits with this status, which must reappear at the end of the warning.
    setenv(platform::ON_MACOS ? "ZEMBREL_FAKE_OSASCRIPT_EXIT" : "ZEMBREL_FAKE_NOTIFY_SEND_EXIT", "3", 1);

    backend.notify({.title = "t", .message = "m"});

    const std::string command = platform::ON_MACOS ? "['osascript', '-e', 'display notification \"m\" with title \"t\"']"
                                                   : "['notify-send', '--', 't', 'm']";
    EXPECT_EQ(logs.lines, std::vector<std::string>{"Failed to send notification (non-fatal)\nCalledProcessError: Command '" +
                                                   command + "' returned non-zero exit status 3."});
}

}  // namespace
}  // namespace zembrel::backends
