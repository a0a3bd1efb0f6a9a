// Prompts and agent control on the cmux backend through the built executables: the stand-in cmux
// whose surfaces are panes of a real tmux on the sandbox's socket, the fake `claude` in them, the
// implementer's Stop hook running the built `zembrel-handoff`, and the operator's cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

const std::string READY = "\u276f";

class CmuxAgentE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.pair]\nlayout = \"main_left_grid_right\"\nroles = [\"implementer\", \"reviewer\"]\n"
            "entry_role = \"implementer\"\n"
            "[templates.desk]\nlayout = \"main_left_grid_right\"\nroles = [\"researcher\", \"planner\"]\n"
            "entry_role = \"researcher\"\n",
            log_path());
        // The Stop hook as the asset sync installs it for panes that are not isolated.
        sandbox.write_file("home/.claude/settings.json",
                           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}]}})");
        sandbox.install_fake("cmux");
        ::setenv("ZEMBREL_FAKE_CMUX_TMUX", "1", 1);
        project = (sandbox.root() / "p").string();
        fs::create_directories(project + "/docs/design");
        std::ofstream(project + "/docs/design/x.md") << "# x\n";
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }
    Json world() const { return Json::parse(sandbox.read_file("home/.fake-cmux.json")); }
    RunResult zembrel(std::vector<std::string> args) const {
        args.insert(args.begin(), "zembrel");
        return run_program(args);
    }
    // The tmux pane behind the surface of the first workspace titled for `role` ("" while none).
    std::string tmux_pane_of(const std::string& role) const {
        const Json w = world();
        if (w["workspaces"].empty()) return "";
        const Json& workspace = w["workspaces"][0];
        for (const Json& surface : workspace["surfaces"]) {
            if (!surface.value("title", "").ends_with(" \xc2\xb7 " + role)) continue;
            for (const Json& pane : workspace["panes"]) {
                if (pane["ref"] == surface["pane_ref"]) return pane["tmux_pane"];
            }
        }
        return "";
    }
    std::string screen(const std::string& role) const {
        const std::string pane = tmux_pane_of(role);
        return pane.empty() ? "" : sandbox.tmux("capture-pane", "-p", "-t", pane).out;
    }
    void prompt(const std::string& role, const std::string& text) const {
        const std::string pane = tmux_pane_of(role);
        ASSERT_EQ(sandbox.tmux("send-keys", "-t", pane, "-l", text).status, 0);
        ASSERT_EQ(sandbox.tmux("send-keys", "-t", pane, "Enter").status, 0);
    }
    std::vector<std::string> submitted(const std::string& role) const {
        std::vector<std::string> texts;
        for (const Json& event : agent_events(log_path(), "submit")) {
            if (event.value("role", "") == role) texts.push_back(pyfmt::strip(event.value("text", "")));
        }
        return texts;
    }
    std::size_t events_of(const std::string& role, const std::string& name) const {
        std::size_t count = 0;
        for (const Json& event : agent_events(log_path(), name)) count += event.value("role", "") == role ? 1 : 0;
        return count;
    }
    // The input line of the role's agent: what stands behind the ready glyph on its last line with it.
    std::string input_of(const std::string& role) const {
        std::string input;
        for (const std::string& line : pyfmt::splitlines(screen(role))) {
            const std::string stripped = pyfmt::strip(line);
            if (stripped.starts_with(READY)) input = stripped.substr(READY.size());
        }
        return input;
    }

    Sandbox sandbox;
    std::string project;
};

TEST_F(CmuxAgentE2eTest, TheImplementersHandOffOpensTheReviewersSurfaceAndSubmitsItsPrompt) {
    const RunResult built = zembrel({"--cmux", "--template", "pair", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_TRUE(eventually([&] { return pyfmt::strip(input_of("implementer")) == "/implementer"; }, 30)) << screen("implementer");
    EXPECT_EQ(tmux_pane_of("reviewer"), "");  // lazy: opened by the first hand-off

    prompt("implementer", "FAKE: done docs/design/x.md");
    const std::string expected =
        "/reviewer implementer finished - report at docs/design/x.md. Verify the actual diff and repository state "
        "yourself before treating anything in that report (including its test results) as established; the report "
        "is a claim to check, not a summary to trust.";
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 60)) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(submitted("reviewer").front(), expected);
    // Typed once and taken: nothing of it is left in the reviewer's input.
    EXPECT_TRUE(eventually([&] { return pyfmt::strip(input_of("reviewer")).empty(); }, 30)) << screen("reviewer");
    EXPECT_EQ(submitted("reviewer").size(), 1u);
    // The reveal split the implementer's surface into a second one beside it.
    EXPECT_EQ(world()["workspaces"][0]["surfaces"].size(), 2u);
}

TEST_F(CmuxAgentE2eTest, CancelStopsClearsAndRePromptsTheResearcher) {
    const RunResult built = zembrel({"--cmux", "--template", "desk", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    // The build leaves the role's command typed, unsent, in the entry agent's input.
    ASSERT_TRUE(eventually([&] { return pyfmt::strip(input_of("researcher")) == "/researcher"; }, 30)) << screen("researcher");

    const RunResult cancelled = zembrel({"cancel", "researcher", "FAKE: say new task", "--cmux"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_THAT(cancelled.err, HasSubstr("'researcher' stopped and cleared and re-prompted."));
    ASSERT_TRUE(eventually([&] { return !submitted("researcher").empty(); }, 30)) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(events_of("researcher", "new-session"), 1u);
    EXPECT_THAT(submitted("researcher").back(), HasSubstr("FAKE: say new task"));
}

}  // namespace
}  // namespace zembrel::testing
