// Prompts and agent control on the cmux backend through the built executables: the stand-in cmux
// whose surfaces are panes of a real tmux on the sandbox's socket, the fake `claude` in them, the
// implementer's Stop hook running the built `zembrel-handoff`, and the operator's cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// A hand-off and a message into a reviewer whose surface is not open yet, the second started at an
// offset after the first, each round in a lazy workspace of its own: one surface is opened, one
// agent started there, and each text taken once.
TEST_F(CmuxAgentE2eTest, AHandOffAndAMessageIntoAnUnopenedSurfaceOpenItOnce) {
    // The Stop hook and the observation hook, as Claude Code with the role settings runs them: the
    // reviewer reports its turns, so each delivery is checked.
    sandbox.write_file("home/.claude/settings.json",
                       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}],)"
                       R"( "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "zembrel-observe"}]}]}})");
    ::setenv("FAKE_AGENT_BUSY_SECONDS", "0.1", 1);
    int round = 0;
    for (const double offset : {0.0, 0.1, 0.3, 0.5}) {
        for (const bool message_first : {false, true}) {
            ++round;
            SCOPED_TRACE(pyfmt::format("offset %s, the message first: %s", {offset, message_first}));
            const std::string n = std::to_string(round);
            const std::string folder = (sandbox.root() / ("p" + n)).string();
            fs::create_directories(folder + "/docs/design");
            std::ofstream(folder + "/docs/design/x" + n + ".md") << "# x\n";
            ASSERT_EQ(::chdir(folder.c_str()), 0);
            const std::size_t implementers = events_of("implementer", "ready");
            const RunResult built = zembrel({"--cmux", "--template", "pair", "--no-watchdog"});
            ASSERT_EQ(built.status, 0) << built.err;
            ASSERT_TRUE(eventually([&] { return events_of("implementer", "ready") > implementers; }, 30));
            // The implementer's pane environment, as its hook and its helpers get it.
            const Json env = agent_events(log_path(), "start").back()["env"];
            for (const auto& [name, value] : env.items()) ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);
            const fs::path session = env.value("ZEMBREL_MARKER_DIR", "");
            std::ofstream(session / "implementer.done") << "docs/design/x" << n << ".md\n";

            const std::size_t taken = submitted("reviewer").size();
            const std::size_t reviewers = events_of("reviewer", "start");
            const std::string log = (sandbox.root() / "writers.log").string();
            fs::remove(log);
            const std::vector<std::string> handoff{"zembrel-handoff"};
            const std::vector<std::string> message{"zembrel-msg", "reviewer", "note " + n};
            const pid_t a = start_program(message_first ? message : handoff, log);
            std::this_thread::sleep_for(std::chrono::duration<double>(offset));
            const pid_t b = start_program(message_first ? handoff : message, log);
            for (const pid_t writer : {a, b}) {
                int status = -1;
                if (!eventually([&] { return ::waitpid(writer, &status, WNOHANG) == writer; }, 180)) {
                    ::kill(writer, SIGKILL);
                    ::waitpid(writer, &status, 0);
                }
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read_file("writers.log");
            }
            EXPECT_TRUE(eventually([&] { return submitted("reviewer").size() >= taken + 2; }, 60))
                << sandbox.read_file("writers.log");
            const std::vector<std::string> all = submitted("reviewer");
            EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(std::min(taken, all.size())), all.end()),
                        ::testing::UnorderedElementsAre(
                            "/reviewer implementer finished - report at docs/design/x" + n +
                                ".md. Verify the actual diff and repository state yourself before treating anything "
                                "in that report (including its test results) as established; the report is a claim "
                                "to check, not a summary to trust.",
                            "[msg from implementer] note " + n))
                << sandbox.read_file("writers.log");
            EXPECT_EQ(events_of("reviewer", "start"), reviewers + 1) << sandbox.read_file("writers.log");
            const Json w = world();
            for (const Json& workspace : w["workspaces"]) {
                if (workspace.value("current_directory", "") == folder) {
                    EXPECT_EQ(workspace["surfaces"].size(), 2u);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zembrel::testing
