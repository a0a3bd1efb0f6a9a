// A run the conductor leads, with the real `claude` in every pane: the chief routes a two-item task
// to the conductor, which dispatches one item after the other from its own Stop hook; each item
// goes through the implementer to the reviewer and back to the conductor, which then ends the run.
// The conductor's dispatches after the first start a new topic that clears every pane of the run,
// its own included, while Claude Code is still running the Stop hook that carries the dispatch.
//
// The stand-in model answers every prompt with one shell command that takes the step of the role
// whose pane runs it (decided by the role and the files the run has left), so the test is about
// the hand-offs, not the wording of the role prompts. Skipped, with the reason, when the real
// program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/conductor_steps.hpp"
#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Minutes, not seconds: several agent programs start one after another, each on its own time.
constexpr double CONDUCTOR_RUN_SECONDS = 900;


class RealClaudeConductorTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
        step_command = "sh " + sandbox.write_file("step.sh", CONDUCTOR_STEP_SCRIPT).string();
        // Behind a stand-in base URL the "auto" permission mode refuses every tool use: the panes
        // run with "acceptEdits" and the one shell command the model runs allowed.
        write_accept_edits_claude("claude-step", "'--allowedTools=Bash(" + step_command + ")'");
        const RunResult synced = sandbox.run_exe({"sync-assets"});
        ASSERT_EQ(synced.status, 0) << synced.err;
        // The first prompt of every conversation, in every pane, is answered by the step (every
        // dispatch reaches a fresh conversation); anything else by a plain text.
        api->script({ModelApi::tool_turn("Bash", {{"command", step_command}, {"description", "Take my step"}}, "Done.")});
    }

    std::vector<nlohmann::ordered_json> journal() const {
        return files::read_jsonl((sandbox.session_dir() / "journal.jsonl").string());
    }

    // The hand-offs of the journal as "<from> -> <to> <artifact>".
    std::vector<std::string> handoffs() const {
        std::vector<std::string> found;
        for (const auto& entry : journal()) {
            if (entry.value("event", "") != "handoff") continue;
            const std::string detail = entry.value("detail", "");
            found.push_back(entry.value("dispatched_by", "") + " -> " + entry.value("role", "") + " " +
                            detail.substr(detail.find(':') + 1));
        }
        return found;
    }

    // The roles of the journal's `event` entries, in order.
    std::vector<std::string> roles_of(const std::string& event) const {
        std::vector<std::string> found;
        for (const auto& entry : journal()) {
            if (entry.value("event", "") == event) found.push_back(entry.value("role", ""));
        }
        return found;
    }

    // The conductor's journal cut at each hand-off to it: in each stretch, the clears journaled
    // and the sessions its agent ended, as (cleared, ended).
    std::vector<std::pair<int, int>> conductor_clears_and_session_ends() const {
        std::vector<std::pair<int, int>> stretches{{0, 0}};
        for (const auto& entry : journal()) {
            if (entry.value("role", "") != "conductor") continue;
            const std::string event = entry.value("event", "");
            if (event == "handoff") stretches.emplace_back(0, 0);
            if (event == "cleared") ++stretches.back().first;
            if (event == "observe" && entry.value("detail", "") == "SessionEnd") ++stretches.back().second;
        }
        return stretches;
    }

    std::string step_command;
};

TEST_F(RealClaudeConductorTest, TheChiefRoutesATwoItemTaskToTheConductorAndBothItemsReachTheReviewer) {
    ASSERT_NO_FATAL_FAILURE(
        start_task_in_chief({"--tmux", "--no-watchdog", "--ai", "claude-step"}, "run the two items of the greeting task"));

    const fs::path session = sandbox.session_dir();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(eventually([&] { return screen().find("[run complete]") != std::string::npos; }, CONDUCTOR_RUN_SECONDS))
        << screens() << files::read_text((session / "journal.jsonl").string()).value_or("");

    EXPECT_THAT(handoffs(), ElementsAreArray({"chief -> conductor docs/planning/task.md",
                                              "conductor -> implementer docs/planning/item-1.md",
                                              "implementer -> reviewer docs/reports/item-1.md",
                                              "reviewer -> conductor docs/reviews/item-1.md",
                                              "conductor -> implementer docs/planning/item-2.md",
                                              "implementer -> reviewer docs/reports/item-2.md",
                                              "reviewer -> conductor docs/reviews/item-2.md"}))
        << screens();
    EXPECT_EQ(files::read_text((session / "run.complete").string()), "docs/planning/run.md\n");
    // Each dispatch after the first cleared the conductor's own pane, after its turn; nothing was
    // left undelivered and no pane shows an interrupt.
    std::vector<std::string> conductor_clears;
    for (const std::string& role : roles_of("cleared")) {
        if (role == "conductor") conductor_clears.push_back(role);
    }
    EXPECT_EQ(conductor_clears.size(), 2u);
    // Each clear journaled began a new conversation before the next prompt reached the conductor.
    for (const auto& [cleared, ended] : conductor_clears_and_session_ends()) {
        EXPECT_EQ(cleared, ended) << files::read_text((session / "journal.jsonl").string()).value_or("");
    }
    EXPECT_THAT(roles_of("clear_skipped"), Not(::testing::Contains("conductor")));
    EXPECT_THAT(roles_of("handoff_undelivered"), ::testing::IsEmpty());
    EXPECT_THAT(screens(), Not(HasSubstr("Interrupted")));
    EXPECT_THAT(pyfmt::collapse_whitespace(screen()), HasSubstr("[run complete]"));
}

}  // namespace
}  // namespace zembrel::testing
