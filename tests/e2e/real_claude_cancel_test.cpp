// `zembrel cancel` on a workspace pane running the real `claude` (against the stand-in model API)
// in the middle of a long answer: the turn is interrupted and confirmed stopped off the screen,
// a fresh session is started, and the replacement instruction reaches the model in that fresh
// conversation. Skipped, with the reason, when the real program is not installed.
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

class RealClaudeCancelTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
        sandbox.write_file("project/.claude/commands/chief.md", "You lead this workspace. The task: $ARGUMENTS\n");
    }

    // A built workspace whose chief is busy with "rewrite the whole parser": every answer takes two
    // minutes to come, so the program stays busy until it is interrupted. Null on a failure, which
    // has then been reported.
    backends::PanePtr busy_chief(backends::tmux::TmuxBackend& backend) {
        api->script({ModelApi::text_turn("Finally done.", 120)});
        const RunResult built = build_workspace();
        EXPECT_EQ(built.status, 0) << built.err;
        const backends::PanePtr pane = role_pane("chief");
        if (built.status != 0 || !pane) return nullptr;
        EXPECT_TRUE(backend.send_role_prompt("chief", pane, {.text = "rewrite the whole parser", .submit = true})) << screen();
        const bool asked =
            api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "rewrite the whole parser"); }, 90)
                .has_value();
        EXPECT_TRUE(asked) << screen();
        const auto adapter = agents::get_agent("claude");
        const bool busy = asked && eventually([&] { return adapter->is_busy(screen()); }, 60);
        EXPECT_TRUE(busy) << screen();
        return busy ? pane : nullptr;
    }

    // The model is asked `instruction` in a fresh conversation: the abandoned request is not part
    // of it.
    void expect_fresh_conversation_with(const std::string& instruction) {
        const auto request = api->wait_for(
            [&](const ModelApi::Json& r) {
                return ModelApi::is_conversation(r) && ModelApi::has_user_text(r, instruction);
            },
            90);
        ASSERT_TRUE(request) << screen();
        EXPECT_FALSE(ModelApi::has_user_text(*request, "rewrite the whole parser")) << request->dump(2);
    }
};

TEST_F(RealClaudeCancelTest, ABusyPaneIsStoppedClearedAndGivenTheNewInstruction) {
    backends::tmux::TmuxBackend backend;
    ASSERT_TRUE(busy_chief(backend));

    const RunResult cancelled = run_program({"zembrel", "cancel", "chief", "count the open issues"}, {}, 180);
    EXPECT_EQ(cancelled.status, 0) << cancelled.err << screen();
    EXPECT_THAT(cancelled.err, HasSubstr("'chief' stopped and cleared and re-prompted."));
    expect_fresh_conversation_with("count the open issues");
}

// A new topic clears the pane as the hand-off does, with no cancel around it: the interrupt gives
// the running prompt back to the input, and the fresh session must not be typed behind it.
TEST_F(RealClaudeCancelTest, AClearedPaneStartsAFreshConversationThoughTheInterruptGaveItsPromptBack) {
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr pane = busy_chief(backend);
    ASSERT_TRUE(pane);

    ASSERT_TRUE(backend.interrupt_pane(pane, "claude")) << screen();
    EXPECT_TRUE(backend.send_new(pane, "claude")) << screen();
    ASSERT_TRUE(backend.send_role_prompt("chief", pane, {.text = "count the open issues", .submit = true})) << screen();
    expect_fresh_conversation_with("count the open issues");
}

}  // namespace
}  // namespace zembrel::testing
