// Messages and questions typed into a pane of the real `claude` (against the stand-in model API):
// `zembrel-msg` and `zembrel-ask` from the planner reach the chief's model as user text, and the
// ask's answer filed with `zembrel-ask --reply` becomes the asker's output. Skipped, with the
// reason, when the real program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;

class RealClaudeMessagingTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sandbox.write_file("project/.claude/commands/chief.md", "You lead this workspace. The task: $ARGUMENTS\n");
    }

    // Builds the workspace (the chief's pane, lazily) and waits until the program is at its prompt.
    void build() {
        const RunResult built = build_workspace();
        ASSERT_EQ(built.status, 0) << built.err;
        ASSERT_TRUE(role_pane("chief"));
        // Then speak as the planner's pane does.
        ::setenv("ZEMBREL_ROLE", "planner", 1);
        ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
        ::setenv("ZEMBREL_TERMINAL", "tmux", 1);
    }
};

TEST_F(RealClaudeMessagingTest, AMessageReachesTheModelAsTheTargetsPrompt) {
    api->script({ModelApi::text_turn("Noted.")});
    build();
    const RunResult sent = run_program({"zembrel-msg", "chief", "hi there"}, {}, 120);
    EXPECT_EQ(sent.status, 0) << sent.err << screen();
    // The templates.toml the first start's asset sync seeded brings the override notice before it.
    EXPECT_THAT(sent.err, ::testing::EndsWith("Sent message planner -> chief\n"));
    const auto request =
        api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "[msg from planner] hi there"); }, 90);
    EXPECT_TRUE(request) << screen();
    EXPECT_TRUE(eventually([&] { return screen().find("Noted.") != std::string::npos; }, 60)) << screen();
}

TEST_F(RealClaudeMessagingTest, AnAskWaitsForTheReplyToTheQuestionTheModelWasGiven) {
    api->script({ModelApi::text_turn("I will reply.")});
    build();
    auto asked = std::async(std::launch::async, [] {
        return run_program({"zembrel-ask", "chief", "what is six times seven?", "--timeout", "150"}, {}, 200);
    });
    const auto request = api->wait_for(
        [](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "from planner] what is six times seven?"); }, 120);
    ASSERT_TRUE(request) << screen();
    // The question names its id and the reply command; answer it the way the prompt says.
    std::string id;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.state_home())) {
        if (entry.path().filename() == "chief-from-planner") id = files::read_text(entry.path().string()).value_or("");
    }
    ASSERT_EQ(id.size(), 12u);
    EXPECT_TRUE(ModelApi::has_user_text(*request, "Reply by running: zembrel-ask --reply " + id + " \"<answer>\""))
        << request->dump(2);
    // Not through the environment of this process: the asker's thread runs beside it.
    const RunResult replied = run_program({"env", "ZEMBREL_ROLE=chief", "zembrel-ask", "--reply", id, "forty-two"});
    EXPECT_EQ(replied.status, 0) << replied.err;
    const RunResult answer = asked.get();
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "forty-two\n");
}

}  // namespace
}  // namespace zembrel::testing
