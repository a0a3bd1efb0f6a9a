#include "zembrel/backends/base.hpp"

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

TEST_F(DefaultNotifyTest, HandsOsascriptOneStatementWithEscapedLiterals) {
    sandbox.install_fake("osascript");
    sandbox.install_fake("notify-send");

    backend.notify({.title = "t", .message = "a\"b\\c"});

    const std::vector<testing::FakeCall> expected{
        {"osascript", {"-e", "display notification \"a\\\"b\\\\c\" with title \"t\""}}};
    EXPECT_EQ(sandbox.fake_calls(), expected);
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(DefaultNotifyTest, FallsBackToNotifySendWithoutOsascript) {
    sandbox.hide_program("osascript");
    sandbox.install_fake("notify-send");

    backend.notify({.title = "-t", .message = "done", .marker = "/p", .instance = "i"});

    const std::vector<testing::FakeCall> expected{{"notify-send", {"--", "-t", "done"}}};
    EXPECT_EQ(sandbox.fake_calls(), expected);
}

TEST_F(DefaultNotifyTest, WarnsOnceAndReturnsWhenNoNotifierWorks) {
    struct Case {
        const char* name;
        std::function<void(testing::Sandbox&)> arrange;
        const char* error;
    };
    // Each case alone in a fresh log; the sandbox's PATH changes are cumulative, so the missing
    // notifier comes last.
    const std::vector<Case> cases{
        {"failure status",
         [](testing::Sandbox& s) {
             s.install_fake("osascript");
             setenv("ZEMBREL_FAKE_OSASCRIPT_EXIT", "3", 1);
         },
         "CalledProcessError: Command '['osascript', '-e', 'display notification \"m\" with title \"t\"']' returned "
         "non-zero exit status 3."},
        {"no notifier",
         [](testing::Sandbox& s) {
             std::filesystem::remove(s.bin_dir() / "osascript");
             s.hide_program("osascript");
             s.hide_program("notify-send");
         },
         "OsError: [Errno 2] No such file or directory: 'osascript'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(sandbox);
        logs.lines.clear();

        backend.notify({.title = "t", .message = "m"});

        EXPECT_EQ(logs.lines, std::vector<std::string>{std::string("Failed to send notification (non-fatal)\n") + c.error});
    }
}

}  // namespace
}  // namespace zembrel::backends
