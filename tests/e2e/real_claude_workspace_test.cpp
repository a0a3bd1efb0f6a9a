// A workspace built by `zembrel --tmux` with the real `claude` in its pane (against the stand-in
// model API): the pane reaches the ready state the Claude adapter reads off the screen, with the
// role's slash command prefilled, and a prompt delivered by the tmux backend reaches the model.
// Skipped, with the reason, when the real program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealClaudeWorkspaceTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The role's slash command. An isolated pane (--setting-sources project,local) does not
        // read the user's ~/.claude/commands, so it lives in the project here.
        sandbox.write_file("project/.claude/commands/chief.md", "You lead this workspace. The task: $ARGUMENTS\n");
    }
};

TEST_F(RealClaudeWorkspaceTest, ThePaneBecomesReadyWithTheRolePrefilledAndTakesAPrompt) {
    api->script({ModelApi::text_turn("The chief heard you.")});
    const RunResult built = build_workspace();
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_THAT(built.err, Not(HasSubstr("Gave up waiting"))) << built.err;

    backends::tmux::TmuxBackend backend;
    const backends::PanePtr pane = role_pane("chief");
    ASSERT_TRUE(pane);

    // Ready as the adapter reads it: the prompt glyph, not busy, "/chief " waiting in the input.
    const auto adapter = agents::get_agent("claude");
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = screen();
            const agents::InputBox input = adapter->input_box(text);
            return input.drawn() && !adapter->is_busy(text) && input.typed() == "/chief";
        },
        60))
        << screen();
    EXPECT_EQ(api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "/chief"); }, 0.1),
              std::nullopt);

    ASSERT_TRUE(backend.send_role_prompt("chief", pane, {.text = "count the open issues", .submit = true})) << screen();
    const auto request =
        api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "count the open issues"); }, 90);
    ASSERT_TRUE(request) << screen();
    EXPECT_TRUE(ModelApi::has_user_text(*request, "You lead this workspace. The task: count the open issues"))
        << request->dump(2);
    EXPECT_TRUE(eventually([&] { return screen().find("The chief heard you.") != std::string::npos; }, 60)) << screen();
}

}  // namespace
}  // namespace zembrel::testing
