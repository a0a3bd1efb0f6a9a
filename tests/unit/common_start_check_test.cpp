#include "zembrel/backends/common/start_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::backends::common {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What the real claude (2.1.348) and a login shell show when the agent does not come up.
constexpr const char* NOT_FOUND = "user@host:~/p$ . /state/launch-chief.sh\nbash: claude: command not found\nuser@host:~/p$";
constexpr const char* NO_SERVICE =
    "Welcome to Claude Code v2.1.348\n Unable to connect to Anthropic services\n Failed to connect to api.anthropic.com: "
    "ENOTFOUND\n Check your internet connection and network settings.\nuser@host:~/p$";
constexpr const char* TRUST =
    " Accessing workspace:\n /tmp/p\n Quick safety check: Is this a project you created or one you trust? (Like your "
    "own code)\n \u276f No, exit\n   Yes, I trust this folder\n enter to confirm \u00b7 esc to cancel";
constexpr const char* LOGIN = " Select login method:\n \u276f 1. Claude account with subscription\n   2. Anthropic Console account";
constexpr const char* READY = "\u2590\u259b\u2588\u2588\u2588\u259c\u258c   Claude Code v2.1.348\n\u2500\u2500\u2500\n\u276f \n\u2500\u2500\u2500";

TEST(DiagnoseStart, SaysWhyFromWhatThePaneShows) {
    struct Case {
        const char* name;
        const char* screen;
        bool agent_gone;
        bool ready;
        const char* reason;  // a part of it; "" for no problem
        const char* advice;
    };
    const std::vector<Case> cases{
        {"not found", NOT_FOUND, true, false, "the program 'claude' was not found (the pane says: bash: claude: command not found)",
         "or name the program with --ai"},
        {"no service, exited", NO_SERVICE, true, false, "claude could not reach its service (", "Check the network"},
        {"trust screen, which shows the ready glyph", TRUST, false, true, "claude is asking whether you trust this folder",
         "Answer the question in its pane"},
        {"login screen", LOGIN, false, true, "claude is waiting for you to sign in", "Sign in in its pane"},
        {"exited", "some error\nuser@host:~/p$", true, false, "claude exited (the pane shows: some error / user@host:~/p$)",
         "Run 'claude' in a terminal in this folder to see why."},
        {"never ready, still running", "Loading...", false, false, "claude did not show its prompt (the pane shows: Loading...)",
         "Look at its pane"},
        {"ready", READY, false, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<StartProblem> problem = diagnose_start(c.screen, c.agent_gone, c.ready, "claude");
        if (std::string(c.reason).empty()) {
            EXPECT_FALSE(problem) << problem->reason;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_THAT(problem->reason, HasSubstr(c.reason));
        EXPECT_THAT(problem->advice, HasSubstr(c.advice));
    }
}

class NotRunningMarkerTest : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "project").string();
};

TEST_F(NotRunningMarkerTest, ReadsTheReasonUntilTheAgentsOwnHooksRanSince) {
    EXPECT_FALSE(not_running(root, "chief", "w1"));
    record_not_running(root, "w1", "chief", "claude did not start: exited\n\x1b]52;c;AAAA\x07");
    const std::optional<NotRunning> down = not_running(root, "chief", "w1");
    ASSERT_TRUE(down);
    // One line, and nothing a terminal would act on.
    EXPECT_EQ(down->reason, "claude did not start: exited ]52;c;AAAA");
    EXPECT_EQ(down->path, not_running_marker_path(root, "chief", "w1"));
    ASSERT_EQ(not_running_roles(root, "w1").size(), 1u);
    EXPECT_EQ(not_running_roles(root, "w1").front().first, "chief");

    // The agent's turn hook wrote its record after the marker: it runs now.
    const fs::path turn = state::turn_marker_path(root, "chief", "w1");
    std::ofstream(turn) << "{}\n";
    fs::last_write_time(turn, fs::last_write_time(down->path) + std::chrono::seconds(5));
    EXPECT_FALSE(not_running(root, "chief", "w1"));
    EXPECT_TRUE(not_running_roles(root, "w1").empty());
}

}  // namespace
}  // namespace zembrel::backends::common
