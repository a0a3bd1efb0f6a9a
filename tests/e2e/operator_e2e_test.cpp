// The operator commands through the built executable: `cancel` on a workspace in a real tmux
// with the fake claude in its panes, and on a hub's headless worker (the fake claude in print
// mode); the hub views over that worker's real files; `pause`, `defer` and the hub dispatch's
// refusals as a user or an agent meets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/headless/liveness.hpp"
#include "zembrel/headless/manager.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/process_info.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

class OperatorE2eTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.duo]\nlayout = \"main_left_grid_right\"\nroles = [\"planner\", \"reviewer\"]\n"
            "entry_role = \"reviewer\"\n",
            log_path());
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }

    // The fake agent's events of `name` in the reviewer's pane or worker.
    std::vector<Json> reviewer_events(const std::string& name) const {
        std::vector<Json> found;
        for (const Json& event : agent_events(log_path(), name)) {
            if (event.value("role", "") == "reviewer") found.push_back(event);
        }
        return found;
    }

    static RunResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", "zembrel"});
        return run_program(args);
    }

    // The tool's own send-keys calls so far, as the recording tmux wrapper logged them.
    std::size_t keys_sent() const {
        std::size_t count = 0;
        for (const FakeCall& call : sandbox.fake_calls("tmux")) {
            if (std::find(call.args.begin(), call.args.end(), "send-keys") != call.args.end()) ++count;
        }
        return count;
    }

    const fs::path project = sandbox.root() / "project";
};

TEST_F(OperatorE2eTest, CancelWithoutAWorkspaceFindsNoPaneAndSendsNothing) {
    const RunResult result = run_program({"zembrel", "cancel", "reviewer", "Do this instead.", "--root", "../project/"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("No pane found for role 'reviewer' in workspace '" + project.string() + "'."));
    EXPECT_THAT(result.err, Not(HasSubstr("stopped")));
}

TEST_F(OperatorE2eTest, CancelStopsTheTurnStartsAFreshSessionAndSendsTheNewInstruction) {
    // As Claude Code does, an interrupted turn puts its prompt back into the input.
    ::setenv("FAKE_AGENT_INTERRUPT_RESTORES", "1", 1);
    const RunResult built = run_program({"zembrel", "--tmux", "--template", "duo", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string reviewer = role_pane_id("reviewer");
    ASSERT_NE(reviewer, "");
    ASSERT_TRUE(eventually([&] { return !reviewer_events("ready").empty(); }, 30));

    // An idle agent with --keep-context: nothing to interrupt, nothing to clear, no key pressed.
    sandbox.install_fake("tmux");
    const std::size_t before = keys_sent();
    const RunResult idle = run_program({"zembrel", "cancel", "reviewer", "--keep-context"});
    EXPECT_EQ(idle.status, 0) << idle.err;
    EXPECT_THAT(idle.err, HasSubstr("'reviewer' stopped.\n"));
    EXPECT_EQ(keys_sent(), before);

    // A turn that runs until it is interrupted, whose prompt then comes back into the input.
    ASSERT_EQ(tmux({"send-keys", "-t", reviewer, "-l", "FAKE: hang"}).status, 0);
    ASSERT_EQ(tmux({"send-keys", "-t", reviewer, "Enter"}).status, 0);
    ASSERT_TRUE(eventually([&] { return !reviewer_events("submit").empty(); }, 30));
    ASSERT_TRUE(eventually([&] { return tmux({"capture-pane", "-p", "-t", reviewer}).out.find("esc to interrupt") !=
                                        std::string::npos; }, 30));

    const RunResult cancelled = run_program({"zembrel", "cancel", "reviewer", "FAKE: say taken over"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_THAT(cancelled.err, HasSubstr("'reviewer' stopped and cleared and re-prompted."));
    // The recording tmux saw this cancel's keys (so it saw the idle one's too: none).
    EXPECT_GT(keys_sent(), before);
    ASSERT_EQ(reviewer_events("interrupt").size(), 1u) << sandbox.read_file("agent.jsonl");
    ASSERT_EQ(reviewer_events("new-session").size(), 1u) << sandbox.read_file("agent.jsonl");
    const std::vector<Json> submits = reviewer_events("submit");
    ASSERT_FALSE(submits.empty());
    EXPECT_THAT(submits.back().value("text", ""), HasSubstr("FAKE: say taken over"));
    // In that order: the new instruction reached a fresh session of an agent that had stopped.
    EXPECT_LT(reviewer_events("interrupt")[0].value("ts", 0.0), reviewer_events("new-session")[0].value("ts", 0.0));
    EXPECT_LE(reviewer_events("new-session")[0].value("ts", 0.0), submits.back().value("ts", 0.0));
}

// Worker state files left in a plain workspace's session name the process group of the reviewer's
// live agent. Only the panes tell a hub's session: the planner, which has no pane yet (the build
// is lazy), is not found, and the reviewer is stopped in its own pane; nothing the files name is
// signalled.
TEST_F(OperatorE2eTest, AWorkerFileInAPlainWorkspaceGetsNothingItNamesSignalled) {
    const RunResult built = run_program({"zembrel", "--tmux", "--template", "duo", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_TRUE(eventually([&] { return !reviewer_events("ready").empty(); }, 30));
    const fs::path session = sandbox.session_dir();
    ASSERT_FALSE(session.empty());
    // The files name the leader of the reviewer's agent's process group.
    const std::string recorded = sandbox.read_file(fs::relative(session / "reviewer.agent-pid", sandbox.root()));
    const pid_t reviewer_agent = static_cast<pid_t>(std::stol(recorded));
    const pid_t group = ::getpgid(reviewer_agent);
    ASSERT_GT(group, 1);
    fs::create_directories(session / "workers");
    const Json forged = {{"session_id", "0f6b1c2e-3d4a-4b5c-8d9e-0a1b2c3d4e5f"}, {"pid", group},
                         {"status", "running"}, {"started_at", 0.0}};
    std::ofstream(session / "workers" / "planner.json") << forged.dump();
    Json recent = forged;
    recent["started_at"] = static_cast<double>(::time(nullptr));
    std::ofstream(session / "workers" / "reviewer.json") << recent.dump();

    const RunResult planner = run_program({"zembrel", "cancel", "planner"});
    EXPECT_EQ(planner.status, 1) << planner.err;
    EXPECT_THAT(planner.err, HasSubstr("No pane found for role 'planner'"));
    EXPECT_THAT(planner.err, Not(HasSubstr("stopped")));
    EXPECT_EQ(::kill(reviewer_agent, 0), 0);

    const RunResult reviewer = run_program({"zembrel", "cancel", "reviewer"});
    EXPECT_EQ(reviewer.status, 0) << reviewer.err;
    EXPECT_THAT(reviewer.err, HasSubstr("'reviewer' stopped and cleared."));
    // A fresh session in the reviewer's own pane, whose agent lives on.
    EXPECT_EQ(reviewer_events("new-session").size(), 1u) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(::kill(reviewer_agent, 0), 0);
}

TEST_F(OperatorE2eTest, InHubModeCancelRestartsTheHeadlessWorkerWhoseLogTheHubViewsShow) {
    ::setenv("ZEMBREL_TERMINAL", "hub", 1);
    ::setenv("ZEMBREL_HUB_BACKEND", "tmux", 1);
    const RunResult cancelled = run_program({"zembrel", "cancel", "reviewer", "FAKE: say picked up the new task"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_THAT(cancelled.err, HasSubstr("'reviewer' stopped and cleared and re-prompted."));
    ::unsetenv("ZEMBREL_TERMINAL");
    ::unsetenv("ZEMBREL_HUB_BACKEND");

    // The worker the cancel started runs the fake claude in print mode and ends.
    const std::string root = project.string();
    ASSERT_TRUE(eventually([&] {
        const headless::WorkerState state = headless::load_state(root, "", "reviewer");
        return state.pid && !headless::HeadlessWorkerManager().usage_summary({root, "", "reviewer"}).last_result.empty();
    }, 60)) << sandbox.read_file("agent.jsonl");
    const RunResult peek = run_program({"zembrel", "hub", "peek", "reviewer"});
    EXPECT_EQ(peek.status, 0) << peek.err;
    EXPECT_THAT(peek.out, HasSubstr("[done] picked up the new task\n--- reviewer: running, session "));

    // Once the process has ended the worker layer marks it done; a follow then prints the whole
    // log and ends by itself a few seconds later.
    ASSERT_TRUE(eventually([&] {
        headless::HeadlessWorkerManager().pump({root, "", "reviewer"}, {});
        return headless::load_state(root, "", "reviewer").status == "done";
    }, 30));
    const RunResult follow = run_program({"zembrel", "hub", "peek", "reviewer", "-f"}, {}, 60);
    EXPECT_EQ(follow.status, 0) << follow.err;
    EXPECT_THAT(follow.out, HasSubstr("[done] picked up the new task\n--- reviewer: done ---\n"));
    EXPECT_EQ(follow.err, "");
}

// From the user's own shell in the project (no pane environment names the hub), the operator
// commands find the live hub workspace and its backend: cancel re-prompts the planner's worker in
// that session, the views show its log, and pause marks it where the watchdog looks.
TEST_F(OperatorE2eTest, FromTheUsersOwnShellTheCommandsActOnTheLiveHubsWorkers) {
    const RunResult built = run_program({"zembrel", "--hub", "--tmux", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const fs::path session = sandbox.session_dir();
    ASSERT_FALSE(session.empty());
    const std::string instance = session.filename().string();
    ASSERT_EQ(std::getenv("ZEMBREL_TERMINAL"), nullptr);
    ASSERT_EQ(std::getenv("ZEMBREL_INSTANCE"), nullptr);

    const RunResult cancelled = run_program({"zembrel", "cancel", "planner", "FAKE: say picked up the new task"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_THAT(cancelled.err, HasSubstr("'planner' stopped and cleared and re-prompted."));
    const std::string root = project.string();
    ASSERT_TRUE(eventually([&] {
        return !headless::HeadlessWorkerManager().usage_summary({root, instance, "planner"}).last_result.empty();
    }, 60)) << sandbox.read_file("agent.jsonl");
    const RunResult peek = run_program({"zembrel", "hub", "peek", "planner"});
    EXPECT_EQ(peek.status, 0) << peek.err;
    EXPECT_THAT(peek.out, HasSubstr("[done] picked up the new task"));

    const RunResult paused = run_program({"zembrel", "pause", "planner"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_TRUE(fs::is_regular_file(state::paused_marker_path(root, "planner", instance)));
}

// A reviewer worker file in a live hub's session names a live process with a word of its command
// line as the session id and its own start time: a sleep of its own session, and the shell that
// runs the chief's agent in its pane. Cancel cannot confirm either stopped and signals neither.
// The worker the hub itself then starts for the reviewer is stopped by the next cancel.
TEST_F(OperatorE2eTest, InAHubCancelSignalsOnlyTheWorkerTheHubStartedForTheRole) {
    const RunResult built = run_program({"zembrel", "--hub", "--tmux", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const fs::path session = sandbox.session_dir();
    ASSERT_FALSE(session.empty());
    const std::string root = project.string();
    const std::string instance = session.filename().string();
    const fs::path chief_pid_file = session / "chief.agent-pid";
    ASSERT_TRUE(eventually([&] { return fs::is_regular_file(chief_pid_file); }, 30));
    const auto chief_agent = static_cast<pid_t>(std::stol(sandbox.read_file(fs::relative(chief_pid_file, sandbox.root()))));
    // A session of its own, as `setsid sleep 1000` gives.
    const pid_t sleeper = process::spawn_detached({"sleep", "1000"});
    sandbox.track(sleeper);

    struct Forged {
        const char* label;
        pid_t pid;
        std::string session_id;
    };
    const std::optional<std::vector<std::string>> chief_words = process::command_line(chief_agent);
    ASSERT_TRUE(chief_words && chief_words->size() > 1);
    for (const Forged& forged : {Forged{"a sleep", sleeper, "1000"}, Forged{"the chief's agent", chief_agent, chief_words->back()}}) {
        const std::optional<process::ProcessStatus> status = process::process_status(forged.pid);
        ASSERT_TRUE(status && status->started_at) << forged.label;
        headless::save_state(root, instance, "reviewer",
                             {.session_id = forged.session_id, .pid = forged.pid, .status = "running",
                              .started_at = *status->started_at});
        const RunResult cancelled = run_program({"zembrel", "cancel", "reviewer"});
        EXPECT_EQ(cancelled.status, 1) << forged.label << cancelled.err;
        EXPECT_THAT(cancelled.err, HasSubstr("Could not confirm 'reviewer' stopped")) << forged.label;
        EXPECT_THAT(cancelled.err, Not(HasSubstr("'reviewer' stopped and cleared"))) << forged.label;
        EXPECT_TRUE(headless::is_alive(forged.pid)) << forged.label;
    }
    EXPECT_TRUE(headless::is_alive(sleeper));
    EXPECT_TRUE(headless::is_alive(chief_agent));

    // No worker runs: the cancel re-prompts the reviewer, and a worker the hub started hangs in its turn.
    headless::save_state(root, instance, "reviewer", {});
    const RunResult started = run_program({"zembrel", "cancel", "reviewer", "FAKE: hang"});
    ASSERT_EQ(started.status, 0) << started.err;
    const headless::WorkerState worker = headless::load_state(root, instance, "reviewer");
    ASSERT_TRUE(worker.pid);
    ASSERT_TRUE(eventually([&] { return !reviewer_events("start").empty(); }, 30)) << sandbox.read_file("agent.jsonl");
    ASSERT_TRUE(headless::is_alive(worker.pid));
    const RunResult stopped = run_program({"zembrel", "cancel", "reviewer"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("'reviewer' stopped and cleared."));
    EXPECT_TRUE(eventually([&] { return !headless::is_alive(worker.pid); }, 30));
    EXPECT_TRUE(headless::is_alive(sleeper));
    EXPECT_TRUE(headless::is_alive(chief_agent));
}

TEST_F(OperatorE2eTest, HubViewsRefuseWhatTheyCannotShowAndWatchEndsQuietlyOnCtrlC) {
    const RunResult bare = run_program({"zembrel", "hub"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_THAT(bare.err, HasSubstr("Usage: zembrel hub status | peek <role> | watch | statusline"));
    const RunResult zero = run_program({"zembrel", "hub", "peek", "reviewer", "--lines", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_THAT(zero.err, HasSubstr("zembrel hub peek: error: argument --lines: invalid int value: '0'"));
    const RunResult none = run_program({"zembrel", "hub", "peek", "reviewer"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No stream log yet for role 'reviewer' - it hasn't run in this workspace.\n");

    const std::string watch_log = (sandbox.root() / "watch.log").string();
    const pid_t watch = start_program({"zembrel", "hub", "watch"}, watch_log);
    ASSERT_GT(watch, 0);
    sandbox.track(watch);
    ASSERT_TRUE(eventually([&] { return sandbox.read_file("watch.log").find("Ctrl-C to stop") != std::string::npos; }, 30));
    ASSERT_EQ(::kill(watch, SIGINT), 0);
    int status = -1;
    ASSERT_TRUE(eventually([&] { return ::waitpid(watch, &status, WNOHANG) == watch; }, 30));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sandbox.read_file("watch.log"), "Watching for headless activity in this hub workspace... (Ctrl-C to stop)\n");
}

TEST_F(OperatorE2eTest, PauseAndDeferAsTheUserAndTheAgentsRunThem) {
    // The user's shell, with no workspace of the folder up: no marker that nobody would read.
    const RunResult paused = run_program({"zembrel", "pause", "reviewer", "--root", project.string(), "--reason", "lunch"});
    EXPECT_EQ(paused.status, 1) << paused.err;
    EXPECT_THAT(paused.err, HasSubstr("No live workspace for '" + project.string() + "' - nothing changed."));
    const fs::path marker = state::paused_marker_path(project.string(), "reviewer");
    EXPECT_FALSE(fs::exists(marker));
    // A role's pane pauses another role of its own session.
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    ::setenv("ZEMBREL_INSTANCE", "w1", 1);
    ASSERT_EQ(run_program({"zembrel", "pause", "reviewer", "--reason", "lunch"}).status, 0);
    const fs::path in_session = state::paused_marker_path(project.string(), "reviewer", "w1");
    EXPECT_TRUE(std::regex_match(sandbox.read_file(fs::relative(in_session, sandbox.root())), std::regex(R"(\d+\.\d+ lunch\n)")));
    const RunResult unpaused = run_program({"zembrel", "unpause", "reviewer"});
    EXPECT_EQ(unpaused.status, 0) << unpaused.err;
    EXPECT_THAT(unpaused.err, HasSubstr("'reviewer' is no longer paused."));
    EXPECT_FALSE(fs::exists(in_session));
    ::unsetenv("ZEMBREL_INSTANCE");

    // An agent records an item from its pane: the launcher, the pane's variables.
    sandbox.write_file("project/docs/review.md", "## Deviations\n");
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    const RunResult deferred =
        run_program({"zembrel", "defer", "--role", "reviewer", "--kind", "deferred", "--summary",
                     "Login rate limiting in src/auth/limit.py is untested under load", "--pointer", "docs/review.md#Deviations"});
    EXPECT_EQ(deferred.status, 0) << deferred.err;
    EXPECT_THAT(deferred.out, ::testing::StartsWith("Recorded (id: "));
    const RunResult vague = run_program({"zembrel", "defer", "--role", "reviewer", "--kind", "deferred", "--summary", "TBD",
                                         "--pointer", "docs/review.md"});
    EXPECT_EQ(vague.status, 1);
    EXPECT_EQ(vague.out, "");
    EXPECT_THAT(vague.err, HasSubstr("zembrel defer: refused - --summary 'TBD' says nothing specific."));
}

}  // namespace
}  // namespace zembrel::testing
