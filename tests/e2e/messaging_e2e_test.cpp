// Messages and blocking questions between roles in a real tmux with the fake claude in the panes:
// the planner's agent runs `zembrel-msg` and `zembrel-ask` from its pane as its shell tool does,
// the reviewer's pane is opened by the first of them, and the reviewer's agent answers with
// `zembrel-ask --reply` from its own pane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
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
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::ContainsRegex;
using ::testing::StartsWith;

class MessagingE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.duo]\nlayout = \"main_left_grid_right\"\nroles = [\"planner\", \"reviewer\"]\n"
            "entry_role = \"planner\"\n",
            log_path());
        project = (sandbox.root() / "p").string();
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }

    // Builds the lazy workspace (the planner's pane only) and waits for its agent.
    void build() {
        const RunResult built = run_program({"zembrel", "--tmux", "--template", "duo", "--no-watchdog"});
        ASSERT_EQ(built.status, 0) << built.err;
        planner = role_pane_id("planner");
        ASSERT_NE(planner, "");
        ASSERT_EQ(role_pane_id("reviewer"), "");
        ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "ready").empty(); }, 30));
    }

    RunResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", "zembrel"});
        return run_program(args);
    }


    // The planner's agent runs `command` with its shell tool; its run as the fake logged it.
    Json planner_runs(const std::string& command, double seconds = 60) const {
        const std::size_t before = shells().size();
        EXPECT_EQ(tmux({"send-keys", "-t", planner, "-l", "FAKE: sh " + command}).status, 0);
        EXPECT_EQ(tmux({"send-keys", "-t", planner, "Enter"}).status, 0);
        EXPECT_TRUE(eventually([&] { return shells().size() > before; }, seconds)) << sandbox.read_file("agent.jsonl");
        const std::vector<Json> runs = shells();
        return runs.size() > before ? runs.back() : Json::object();
    }

    std::vector<Json> shells(const std::string& role = "planner") const {
        std::vector<Json> found;
        for (const Json& event : agent_events(log_path(), "shell")) {
            if (event.value("role", "") == role) found.push_back(event);
        }
        return found;
    }

    std::vector<std::string> submitted(const std::string& role) const {
        std::vector<std::string> texts;
        for (const Json& event : agent_events(log_path(), "submit")) {
            if (event.value("role", "") == role) texts.push_back(event.value("text", ""));
        }
        return texts;
    }

    std::vector<std::string> journal_events() const {
        std::vector<std::string> found;
        std::ifstream in(sandbox.session_dir() / "journal.jsonl");
        for (std::string line; std::getline(in, line);) {
            const Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object()) found.push_back(entry.value("role", "") + " " + entry.value("event", ""));
        }
        return found;
    }

    Sandbox sandbox;
    std::string project;
    std::string planner;
};

TEST_F(MessagingE2eTest, AMessageFromThePlannerOpensTheReviewersPaneAndIsTypedThere) {
    build();
    const Json run = planner_runs("zembrel-msg reviewer 'hi there'");
    EXPECT_EQ(run.value("status", -1), 0) << run.dump();
    // The reviewer's pane was opened for it (the backend says so at the same level).
    // Seeded templates.toml (the first start's asset sync) adds the override notice before it.
    EXPECT_THAT(run.value("stderr", ""), ContainsRegex("(^|\n)Launched claude "));
    EXPECT_THAT(run.value("stderr", ""), EndsWith(" in role 'reviewer' (tmux)\nSent message planner -> reviewer\n"));
    EXPECT_EQ(run.value("stdout", "x"), "");
    EXPECT_NE(role_pane_id("reviewer"), "");
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 30)) << sandbox.read_file("agent.jsonl");
    EXPECT_THAT(submitted("reviewer").front(), HasSubstr("[msg from planner] hi there"));

    // Refusals name what is wrong and send nothing.
    const Json own = planner_runs("zembrel-msg planner 'me'");
    EXPECT_EQ(own.value("status", -1), 1);
    EXPECT_EQ(own.value("stderr", ""), "zembrel-msg: can't message your own role\n");
    EXPECT_EQ(submitted("reviewer").size(), 1u);
}

// Once the reviewer's agent has exited, its pane's login shell holds the terminal, its prompt
// drawing the agent's glyph. A pid file that names that shell (anything the user runs could have
// written it) does not make it the agent: the message is refused and the shell runs nothing.
TEST_F(MessagingE2eTest, AMessageToAPaneWhoseAgentPidFileNamesItsLoginShellIsNotTyped) {
    build();
    ASSERT_EQ(planner_runs("zembrel-msg reviewer 'hi there'").value("status", -1), 0);
    const std::string reviewer = role_pane_id("reviewer");
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 30)) << sandbox.read_file("agent.jsonl");
    const auto in_front = [&] { return pyfmt::strip(tmux({"display-message", "-p", "-t", reviewer, "#{pane_current_command}"}).out); };
    ASSERT_EQ(tmux({"send-keys", "-t", reviewer, "-l", "/exit"}).status, 0);
    ASSERT_EQ(tmux({"send-keys", "-t", reviewer, "Enter"}).status, 0);
    ASSERT_TRUE(eventually([&] { return in_front() == "bash"; }, 30)) << in_front();
    ASSERT_EQ(tmux({"send-keys", "-t", reviewer, "-l", "PS1='\u276f '"}).status, 0);
    ASSERT_EQ(tmux({"send-keys", "-t", reviewer, "Enter"}).status, 0);
    const std::string shell = pyfmt::strip(tmux({"display-message", "-p", "-t", reviewer, "#{pane_pid}"}).out);
    std::ofstream(sandbox.session_dir() / "reviewer.agent-pid") << shell << "\n";

    const Json run = planner_runs("zembrel-msg reviewer 'touch pwned'");
    EXPECT_NE(run.value("status", 0), 0) << run.dump();
    EXPECT_THAT(run.value("stderr", ""),
                HasSubstr("The agent of role 'reviewer' is not running in its pane - nothing was typed. Message not delivered."));
    EXPECT_THAT(tmux({"capture-pane", "-p", "-t", reviewer}).out, ::testing::Not(HasSubstr("pwned")));
    EXPECT_FALSE(fs::exists(fs::path(project) / "pwned"));
}

TEST_F(MessagingE2eTest, AnAskIsAnsweredByTheReviewerAndTheAnswerIsTheAskersOutput) {
    // The reviewer's agent answers every prompt after three seconds, with the id of the open question.
    ::setenv("FAKE_AGENT_SCRIPT_reviewer",
             "FAKE: sh sleep 3; zembrel-ask --reply \"$(cat \"$ZEMBREL_MARKER_DIR/asks/inflight/reviewer-from-planner\")\" "
             "'the answer'",
             1);
    build();
    const Json run = planner_runs("zembrel-ask reviewer 'is it safe?' --timeout 120", 150);
    EXPECT_EQ(run.value("status", -1), 0) << run.dump() << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(run.value("stdout", ""), "the answer\n");
    // Seeded templates.toml (the first start's asset sync) adds the override notice before it.
    EXPECT_THAT(run.value("stderr", ""), ContainsRegex("(^|\n)Launched claude "));
    ASSERT_EQ(submitted("reviewer").size(), 1u);
    EXPECT_THAT(submitted("reviewer").front(), HasSubstr("is it safe? Reply by running: zembrel-ask --reply "));
    const std::vector<Json> replies = shells("reviewer");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_THAT(replies.front().value("stdout", ""), StartsWith("zembrel-ask: replied to planner (id "));
    EXPECT_FALSE(fs::exists(sandbox.session_dir() / "asks/inflight/reviewer-from-planner"));
    EXPECT_THAT(journal_events(), ::testing::IsSupersetOf({"planner ask", "reviewer reply"}));
}

TEST_F(MessagingE2eTest, AnUnansweredAskTimesOutIntoABlockedMarkerAndADeferral) {
    build();
    const Json run = planner_runs("zembrel-ask reviewer \"\xc3\xa9\\nx\" --timeout 3");
    EXPECT_EQ(run.value("status", -1), 1) << run.dump();
    const fs::path marker = sandbox.session_dir() / "planner.blocked";
    EXPECT_THAT(run.value("stderr", ""), EndsWith("\nzembrel-ask: no reply from 'reviewer' after 3s - wrote " +
                                                  marker.string() + " with gap: authority, route: reviewer. Stop now.\n"));
    EXPECT_EQ(sandbox.read_file(fs::relative(marker, sandbox.root())), "gap: authority\nroute: reviewer\n\xc3\xa9 x");
    // The question is kept as asked; the reviewer saw it on one line.
    std::vector<std::string> questions;
    for (const auto& entry : fs::directory_iterator(sandbox.session_dir() / "asks")) {
        if (entry.path().extension() == ".question") questions.push_back(sandbox.read_file(fs::relative(entry.path(), sandbox.root())));
    }
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_THAT(questions.front(), HasSubstr(R"("text": "\u00e9\nx")"));
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 30));
    EXPECT_THAT(submitted("reviewer").front(), HasSubstr("from planner] \xc3\xa9 x Reply by running"));
    const std::string ledger = sandbox.read_file(fs::relative(sandbox.session_dir() / "deferrals.jsonl", sandbox.root()));
    EXPECT_THAT(ledger, HasSubstr(R"x("role": "planner", "kind": "deferred", "summary": "Asked reviewer: \u00e9 x (timed out)")x"));
    EXPECT_THAT(ledger, HasSubstr("\"gap\": \"authority\""));
    EXPECT_FALSE(fs::exists(sandbox.session_dir() / "asks/inflight/reviewer-from-planner"));
    EXPECT_THAT(journal_events(), ::testing::IsSupersetOf({"planner ask", "planner ask_timeout"}));
}

TEST_F(MessagingE2eTest, AnAskEndedFromOutsideWhileWaitingLeavesNoQuestionInFlight) {
    // An agent that interrupts (or times out) its waiting shell command: the reviewer may ask the
    // planner afterwards without being told that the planner waits on it.
    build();
    ::setenv("ZEMBREL_ROLE", "planner", 1);
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    ::setenv("ZEMBREL_INSTANCE", sandbox.session_dir().filename().c_str(), 1);
    ::setenv("ZEMBREL_TERMINAL", "tmux", 1);
    const std::string program = (sandbox.bin_dir() / "zembrel-ask").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("reviewer"),
                            const_cast<char*>("still there?"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    sandbox.track(pid);
    const fs::path inflight = sandbox.session_dir() / "asks/inflight/reviewer-from-planner";
    // Waiting: the question went out and its record is open.
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 60)) << sandbox.read_file("agent.jsonl");
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> events = journal_events();
            return std::find(events.begin(), events.end(), "planner ask") != events.end();
        },
        30));
    EXPECT_TRUE(fs::exists(inflight));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fs::exists(inflight));
}

}  // namespace
}  // namespace zembrel::testing
