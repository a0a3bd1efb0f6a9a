// Workspaces of the other agents in a real tmux with the fake agent programs
// (tests/fakes/fake_agent): a template that pins a role to Codex, where the implementer's Stop
// hook hands off and the reviewer's pane starts `codex` with the adapter's launch line, shows
// Codex's "›" and takes the hand-off prompt; and a run on Cursor's agent chosen with --agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/codex.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

class CodexWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.pair]\nlayout = \"main_left_grid_right\"\nroles = [\"implementer\", \"reviewer\"]\n"
            "entry_role = \"implementer\"\nagents = { reviewer = \"codex\" }\n",
            log_path());
        sandbox.install_fake("codex");
        // The Stop hook the asset sync installs for Claude, which panes that are not isolated read.
        sandbox.write_file("home/.claude/settings.json",
                           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}]}})");
        project = (sandbox.root() / "p").string();
        fs::create_directories(project + "/docs/design");
        std::ofstream(project + "/docs/design/x.md") << "# x\n";
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }

    std::vector<Json> events(const std::string& name, const std::string& agent) const {
        std::vector<Json> found;
        for (const Json& event : agent_events(log_path(), name)) {
            if (event.value("agent", "") == agent) found.push_back(event);
        }
        return found;
    }

    Sandbox sandbox;
    std::string project;
};

TEST_F(CodexWorkspaceTest, AHandOffReachesTheCodexPaneStartedWithTheAdaptersLaunchLine) {
    const RunResult built = run_program({"zembrel", "--tmux", "--agent", "claude", "--template", "pair", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string implementer = role_pane_id("implementer");
    ASSERT_NE(implementer, "");
    ASSERT_TRUE(eventually([&] { return !events("ready", "claude").empty(); }, 30));

    ASSERT_EQ(run_program({"tmux", "-L", "zembrel", "send-keys", "-t", implementer, "-l", "FAKE: done docs/design/x.md"}).status, 0);
    ASSERT_EQ(run_program({"tmux", "-L", "zembrel", "send-keys", "-t", implementer, "Enter"}).status, 0);

    ASSERT_TRUE(eventually([&] { return !events("submit", "codex").empty(); }, 60))
        << sandbox.read_file("agent.jsonl");
    const Json submit = events("submit", "codex").front();
    EXPECT_EQ(submit.value("role", ""), "reviewer");
    EXPECT_THAT(submit.value("text", ""), HasSubstr("implementer finished - report at docs/design/x.md."));

    // The reviewer is read-only and Codex has not trusted the hooks: its own sandbox holds it.
    const std::vector<Json> starts = events("start", "codex");
    ASSERT_EQ(starts.size(), 1u);
    const std::string configured = config::_assemble("codex", "standard");
    const std::string expected = agents::CodexAgent().launch_command("reviewer", configured, {.read_only = true});
    EXPECT_THAT(expected, HasSubstr("--sandbox read-only"));
    std::vector<std::string> argv = starts[0].at("argv");
    argv.front() = "codex";
    EXPECT_EQ(argv, shlex::split(expected));

    const std::string reviewer = role_pane_id("reviewer");
    ASSERT_NE(reviewer, "");
    const std::string screen = run_program({"tmux", "-L", "zembrel", "capture-pane", "-p", "-t", reviewer}).out;
    EXPECT_TRUE(shows_ready(screen, "\u203a")) << screen;
}

TEST_F(CodexWorkspaceTest, TheAgentChosenOnTheCommandLineRunsInThePanesOfTheSeededDefaultTemplate) {
    sandbox.install_fake("cursor-agent");
    // A first start as a user has it: the sync seeds the "default" template, which is then built
    // for the run's agent (the built-in one is Claude's), and installs Cursor's hooks.
    ::unsetenv("ZEMBREL_SKIP_ASSET_SYNC");
    const RunResult built = run_program({"zembrel", "--tmux", "--agent", "cursor", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_TRUE(eventually([&] { return !events("ready", "cursor-agent").empty(); }, 30)) << sandbox.read_file("agent.jsonl");
    const std::vector<Json> starts = events("start", "cursor-agent");
    ASSERT_FALSE(starts.empty());
    const std::vector<std::string> argv = starts[0].at("argv");
    EXPECT_EQ(fs::path(argv.front()).filename(), "cursor-agent");
    EXPECT_EQ(argv.back(), "--force");
    EXPECT_TRUE(events("start", "claude").empty());
    EXPECT_TRUE(fs::exists(sandbox.home() / ".cursor/hooks.json"));
}

}  // namespace
}  // namespace zembrel::testing
