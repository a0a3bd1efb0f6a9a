// The hand-off loop in a real tmux with the fake claude in the panes: a workspace built by the
// main command, the implementer's agent writing its ".done" marker, its Stop hook running the
// built `zembrel-handoff`, and the reviewer's pane opened and given the prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

class HandoffE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.pair]\nlayout = \"main_left_grid_right\"\nroles = [\"implementer\", \"reviewer\"]\n"
            "entry_role = \"implementer\"\n",
            log_path());
        // The Stop hook as the asset sync installs it into the user's Claude settings, which
        // panes that are not isolated read.
        sandbox.write_file("home/.claude/settings.json",
                           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}]}})");
        project = (sandbox.root() / "p").string();
        fs::create_directories(project + "/docs/design");
        std::ofstream(project + "/docs/design/x.md") << "# x\n";
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }

    RunResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", "zembrel"});
        return run_program(args);
    }


    std::vector<Json> hook_runs(const std::string& role) const {
        std::vector<Json> runs;
        for (const Json& event : agent_events(log_path(), "hook")) {
            if (event.value("role", "") == role && event.value("command", "").find("zembrel-handoff") != std::string::npos) {
                runs.push_back(event);
            }
        }
        return runs;
    }

    std::vector<std::string> journal_events(const std::string& name) const {
        std::vector<std::string> found;
        std::ifstream in(sandbox.session_dir() / "journal.jsonl");
        for (std::string line; std::getline(in, line);) {
            const Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == name) found.push_back(line);
        }
        return found;
    }

    void prompt(const std::string& pane, const std::string& text) const {
        ASSERT_EQ(tmux({"send-keys", "-t", pane, "-l", text}).status, 0);
        ASSERT_EQ(tmux({"send-keys", "-t", pane, "Enter"}).status, 0);
    }

    Sandbox sandbox;
    std::string project;
};

TEST_F(HandoffE2eTest, TheImplementersStopHookTypesTheReviewersPromptIntoItsNewPane) {
    const RunResult built = run_program({"zembrel", "--tmux", "--template", "pair", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string implementer = role_pane_id("implementer");
    ASSERT_NE(implementer, "");
    EXPECT_EQ(role_pane_id("reviewer"), "");  // lazy: opened by the first hand-off
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "ready").empty(); }, 30));

    prompt(implementer, "FAKE: done docs/design/x.md");
    const std::string expected =
        "/reviewer implementer finished - report at docs/design/x.md. Verify the actual diff and repository state "
        "yourself before treating anything in that report (including its test results) as established; the report "
        "is a claim to check, not a summary to trust.";
    const auto reviewer_prompts = [&] {
        std::vector<std::string> texts;
        for (const Json& event : agent_events(log_path(), "submit")) {
            if (event.value("role", "") == "reviewer") texts.push_back(event.value("text", ""));
        }
        return texts;
    };
    ASSERT_TRUE(eventually([&] { return !reviewer_prompts().empty(); }, 60)) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(pyfmt::strip(reviewer_prompts().front()), expected);
    EXPECT_NE(role_pane_id("reviewer"), "");
    // The record follows the delivery; the hook's run is logged once it has ended. It answered nothing.
    ASSERT_TRUE(eventually([&] { return !hook_runs("implementer").empty(); }, 30));
    EXPECT_EQ(hook_runs("implementer").front().value("stdout", "x"), "");
    EXPECT_EQ(hook_runs("implementer").front().value("status", -1), 0);
    const fs::path session = sandbox.session_dir();
    EXPECT_EQ(sandbox.read_file(fs::relative(session / "reviewer.from", sandbox.root())), "implementer\n");
    ASSERT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_THAT(journal_events("handoff").front(), HasSubstr("\"dispatched_by\": \"implementer\", \"detail\": \"done:docs/design/x.md\""));
    EXPECT_TRUE(fs::exists(session / "implementer.done.handed-off"));

    // A second stop without a new marker: nothing is handed off, and a handed-off marker counts as
    // one left, so no nag either.
    prompt(implementer, "FAKE: say nothing new");
    ASSERT_TRUE(eventually([&] { return hook_runs("implementer").size() >= 2; }, 30));
    EXPECT_EQ(hook_runs("implementer").back().value("stdout", "x"), "");
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_TRUE(journal_events("stopped_no_marker").empty());
    EXPECT_EQ(reviewer_prompts().size(), 1u);
}

}  // namespace
}  // namespace zembrel::testing
