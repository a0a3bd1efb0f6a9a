/*
 * Checks how a failed agent start is explained to the user. Screen texts go with two flags into
 * diagnose_start, which gives either no problem or a reason together with an advice. The advice
 * for an agent that exited ends with the words close_workspace_advice builds, so the session
 * name's quoting is checked there directly. after_banner is checked apart from these, on plain
 * pairs of screen and role.
 */
#include "zembrel/backends/common/start_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace zembrel::backends::common {
namespace {

using ::testing::HasSubstr;

// What the real claude (2.1.348) and a login shell show when the agent does not come up.
constexpr const char* NOT_FOUND = "user@host:~/p$ . /state/launch-chief.sh\nbash: claude: command not found\nuser@host:~/p$";
constexpr const char* NO_SERVICE =
    "Welcome to Claude Code v2.1.348\n Unable to connect to Anthropic services\n Failed to connect to api.anthropic.com: "
    "ENOTFOUND\n Check your internet connection and network settings.\nuser@host:~/p$";
// The cursor glyph in front of "No, exit" is the one READY has at its empty prompt. That is why
// the table passes this screen with ready set to true, and LOGIN likewise.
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
    // The trust and login rows expect a problem although ready is true, so a question on the
    // screen has to win over the flag. Two rows with agent_gone set have more exact causes than
    // "exited", so the text must be looked at before that fallback. The pane's lines are quoted on
    // one line: "some error\nuser@host:~/p$" becomes "some error / user@host:~/p$".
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
        // No session name is passed, so the "exited" row expects only "(exit its panes)" and no
        // tmux command.
        const std::optional<StartProblem> problem = diagnose_start(c.screen, c.agent_gone, c.ready, "claude");
        if (std::string(c.reason).empty()) {
            // The streamed message is evaluated only when the expectation fails, which is when
            // problem holds a value.
            EXPECT_FALSE(problem) << problem->reason;
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference problem.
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
    // The "=" makes tmux match the whole name; without it a prefix of another session's name could
    // match too. This name needs no quotes. The one below does, and each single quote inside it is
    // written as '"'"': close the string, add a quoted quote, open it again.
    EXPECT_THAT(exited->advice, HasSubstr(" Then close this workspace (tmux -L zembrel kill-session -t =zb-1c9f04ab-3f2a9c1e, "
                                          "or exit its panes) and run zembrel again."));
    // A session renamed after its task may hold anything a shell would act on.
    EXPECT_EQ(close_workspace_advice("fix $(rm -rf ~); it's `x`"),
              "close this workspace (tmux -L zembrel kill-session -t '=fix $(rm -rf ~); it'\"'\"'s `x`', or exit its panes)");
    EXPECT_EQ(close_workspace_advice(std::nullopt), "close this workspace (exit its panes)");
}

// The launch prints the role's banner before the agent starts; what the agent said comes after.
TEST(AfterBanner, DropsOnlyTheRolesBannerLineAtTheTop) {
    // The banner is the role in capitals with a blank on each side. It is dropped from the top
    // line, also when an empty line precedes it, but stays when it comes later or belongs to
    // another role. A banner alone leaves an empty string.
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

}  // namespace
}  // namespace zembrel::backends::common
