#include "zembrel/backends/common/start_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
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
         "Run 'claude' in a terminal in this folder to see why. Then close this workspace (exit its panes)"},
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

// A bare kill-session ends whichever session tmux picks, maybe another project's: the advice names
// the workspace's own, exactly, in a form a shell takes as one word.
TEST(DiagnoseStart, TheAdviceToCloseTheWorkspaceNamesItsOwnSession) {
    const std::optional<StartProblem> exited = diagnose_start("some error", true, false, "claude", "zb-1c9f04ab-3f2a9c1e");
    ASSERT_TRUE(exited);
    EXPECT_THAT(exited->advice, HasSubstr(" Then close this workspace (tmux -L zembrel kill-session -t =zb-1c9f04ab-3f2a9c1e, "
                                          "or exit its panes) and run zembrel again."));
    // A session renamed after its task may hold anything a shell would act on.
    EXPECT_EQ(close_workspace_advice("fix $(rm -rf ~); it's `x`"),
              "close this workspace (tmux -L zembrel kill-session -t '=fix $(rm -rf ~); it'\"'\"'s `x`', or exit its panes)");
    EXPECT_EQ(close_workspace_advice(std::nullopt), "close this workspace (exit its panes)");
}

// The launch prints the role's banner before the agent starts; what the agent said comes after.
TEST(AfterBanner, DropsOnlyTheRolesBannerLineAtTheTop) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {" CHIEF \nclaude: cannot read the settings", "chief", "claude: cannot read the settings"},
        {"\n CHIEF \nError\nsee the log", "chief", "Error\nsee the log"},
        {" CHIEF ", "chief", ""},
        {"claude: CHIEF is not a model\n CHIEF ", "chief", "claude: CHIEF is not a model\n CHIEF "},
        {" PLANNER \nError", "chief", " PLANNER \nError"},
        {"", "chief", ""},
    };
    for (const auto& [screen, role, words] : cases) EXPECT_EQ(after_banner(screen, role), words) << screen;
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

// The marker outlives the launch that wrote it: once the user answered what the agent asked and it
// shows its prompt, the board must stop calling it not running, though no prompt was sent yet.
TEST_F(NotRunningMarkerTest, IsClearedOnceTheAgentIsThereAtItsPromptWithNothingToAnswer) {
    struct Case {
        const char* name;
        PaneSeen seen;
        bool cleared;
    };
    const std::vector<Case> cases{
        {"still asking for trust, prompt glyph and all", {.agent_present = true, .screen = TRUST, .ready = true}, false},
        {"waiting for a sign-in", {.agent_present = true, .screen = LOGIN, .ready = true}, false},
        {"still starting", {.agent_present = true, .screen = "Loading...", .ready = false}, false},
        {"a prompt on the screen of a shell, the agent gone", {.agent_present = false, .screen = READY, .ready = true}, false},
        {"up at its prompt", {.agent_present = true, .screen = READY, .ready = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record_not_running(root, "w1", "chief", "claude did not start: claude is asking whether you trust this folder");
        EXPECT_EQ(clear_not_running_once_up(root, "w1", "chief", c.seen), c.cleared);
        EXPECT_EQ(not_running(root, "chief", "w1").has_value(), !c.cleared);
    }
    // Nothing to clear: nothing happens.
    EXPECT_FALSE(clear_not_running_once_up(root, "w1", "chief", {.agent_present = true, .screen = READY, .ready = true}));
}

}  // namespace
}  // namespace zembrel::backends::common
