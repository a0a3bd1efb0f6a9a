// Headless workers as real detached processes: the fake `claude` in print mode as the worker
// program, and the real one against the stand-in model API where it is installed.
#include "zembrel/headless/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/sandbox.hpp"
#include "zembrel/headless/liveness.hpp"
#include "zembrel/headless/render.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::headless {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using testing::agent_events;
using testing::eventually;

// The helpers read back from disk, state() from the saved worker state and starts() from the fake
// agent's log, so the tests check what another process would see and not only what the manager
// returns.
class HeadlessWorkers : public testing::SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");
        ::setenv("FAKE_AGENT_LOG", (sandbox.root() / "agent.jsonl").c_str(), 1);
        ::setenv("ZEMBREL_ISOLATE", "0", 1);
        // Workers are started with this directory as their working directory, so it has to exist
        // before the first send.
        fs::create_directories(root);
    }
    // The fake adds one "start" event per launch, with its argv, environment and cwd, so the size
    // of this list counts launches across all roles.
    std::vector<Json> starts() const { return agent_events((sandbox.root() / "agent.jsonl").string(), "start"); }
    WorkerState state(const std::string& role = "reviewer") const { return load_state(root, "", role); }
    // Reloads the state on each poll and gives up after 30 seconds with false, so callers assert
    // the result before they rely on the worker being gone.
    bool ends(const std::string& role = "reviewer") const {
        return eventually([&] { return !worker_alive(state(role)); }, 30);
    }
    WorkerRef ref(const std::string& role = "reviewer") const { return {root, "", role}; }

    // Built from the base class's sandbox, which is constructed before the members here. `manager`
    // holds no root of its own; each call gets it through ref().
    const std::string root = (sandbox.root() / "project").string();
    const LaunchArgs args{.base_command = "claude", .agent_name = "claude", .max_items = 7, .hub_backend_name = "tmux"};
    // Real time: these wait on real processes.
    HeadlessWorkerManager manager;
};

TEST_F(HeadlessWorkers, FirstSendStartsANewSessionAndTheNextResumesIt) {
    ::setenv("ZEMBREL_ROLE", "planner", 1);
    // Quotes, a variable, backticks, a newline and a non-ASCII letter would all be at risk if the
    // command went through a shell unquoted. The comparison with argv.back() shows that the prompt
    // arrives unchanged as one argument.
    const std::string prompt = "say \"hi\" to $HOME and `id`\nthen \u00fc 'quoted'";
    const auto [first, started] = manager.send(ref(), prompt, args);
    EXPECT_TRUE(started);
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(first.status, "running");
    // The run number is part of the log's name, so the second run writes to reviewer-2.jsonl and
    // not over this one.
    EXPECT_EQ(first.log, state::session_marker_dir(root, std::nullopt) + "/workers/reviewer-1.jsonl");
    ASSERT_TRUE(first.session_id);
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
    EXPECT_TRUE(regex::Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").search(*first.session_id));
    // The run must be over before its log is read for a result, and before the next send, which
    // would otherwise be queued instead of started.
    ASSERT_TRUE(ends());
    ASSERT_EQ(starts().size(), 1u);
    const Json start = starts()[0];
    const std::vector<std::string> argv = start["argv"];
    EXPECT_EQ(argv.back(), prompt);
    // Superset matching ignores order and extra arguments, so flags can be added to the command
    // without breaking this.
    EXPECT_THAT(argv, ::testing::IsSupersetOf({std::string("-p"), std::string("--session-id"), *first.session_id,
                                               std::string("--output-format"), std::string("stream-json"),
                                               std::string("--verbose")}));
    EXPECT_EQ(start["env"]["ZEMBREL_TERMINAL"], "hub");
    EXPECT_EQ(start["env"]["ZEMBREL_HUB_BACKEND"], "tmux");
    // The test process itself has ZEMBREL_ROLE set to "planner", so this shows that the worker's
    // own role replaces the inherited value.
    EXPECT_EQ(start["env"]["ZEMBREL_ROLE"], "reviewer");
    EXPECT_EQ(start["env"]["ZEMBREL_MAX_ITEMS"], "7");
    EXPECT_EQ(start["env"]["ZEMBREL_INSTANCE"], "");
    // The mark that shows the process to be this role's worker before anything signals it.
    EXPECT_EQ(start["env"]["ZEMBREL_WORKER_SESSION"], *first.session_id);
    EXPECT_EQ(start["cwd"], root);
    // The log holds the stream, and the reports read it.
    const std::string log = *files::read_text(*first.log);
    EXPECT_NE(log.find("\"type\":\"result\""), std::string::npos) << log;
    EXPECT_NE(manager.usage_summary(ref()).last_result, "");

    const auto [second, started_again] = manager.send(ref(), "again", args);
    EXPECT_TRUE(started_again);
    EXPECT_EQ(second.seq, 2);
    EXPECT_EQ(second.session_id, first.session_id);
    ASSERT_TRUE(ends());
    ASSERT_EQ(starts().size(), 2u);
    const std::vector<std::string> resumed = starts()[1]["argv"];
    EXPECT_THAT(resumed, ::testing::IsSupersetOf({std::string("--resume"), *first.session_id}));
    EXPECT_EQ(starts()[1]["env"]["ZEMBREL_WORKER_SESSION"], *first.session_id);
    EXPECT_TRUE(files::is_file(state::session_marker_dir(root, std::nullopt) + "/workers/reviewer-2.jsonl"));

    // With the stored session forgotten, the same call that resumed above has to make up a new id.
    manager.drop_session(ref());
    EXPECT_NE(manager.send(ref(), "fresh", args).first.session_id, first.session_id);
}

TEST_F(HeadlessWorkers, AnAgentWithoutPrintModeIsRefusedBeforeAnythingIsWritten) {
    try {
        manager.send(ref(), "x", {.base_command = "cursor-agent", .agent_name = "cursor", .hub_backend_name = "tmux"});
        FAIL() << "no error";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "agent 'cursor' has no verified headless mode; role 'reviewer' can't run in a hub template");
    }
    // The marker directory is where state and logs go, so its absence shows that the refusal came
    // before any write.
    EXPECT_FALSE(fs::exists(state::session_marker_dir(root, std::nullopt)));
    // The role becomes part of file names such as workers/reviewer-1.jsonl, so a name with a path
    // in it could lead out of that directory.
    EXPECT_THROW(manager.send(ref("../etc"), "x", args), InvalidValue);
    EXPECT_FALSE(fs::exists(state::session_marker_dir(root, std::nullopt)));
}

TEST_F(HeadlessWorkers, PromptsForABusyWorkerQueueAndStartInTurn) {
    // The hanging prompt keeps the worker busy, so the next two sends can't start anything and
    // must queue.
    EXPECT_TRUE(manager.send(ref(), "FAKE: hang", args).second);
    EXPECT_FALSE(manager.send(ref(), "FAKE: say two", args).second);
    const auto [queued, started] = manager.send(ref(), "FAKE: say three", args);
    EXPECT_FALSE(started);
    // The queue keeps the order of sending and leaves out the prompt that is already running.
    EXPECT_THAT(queued.queue, ElementsAre("FAKE: say two", "FAKE: say three"));
    // pump() gives nullopt both while a worker runs and, as further down, when the queue is empty.
    EXPECT_EQ(manager.pump(ref(), args), std::nullopt);  // still running

    ::kill(static_cast<pid_t>(*queued.pid), SIGKILL);
    ASSERT_TRUE(ends());
    // Each pump starts at most one prompt: this one takes "say two" as run 2, the next takes "say
    // three" as run 3, and the last finds nothing, so the count stays at 3.
    const std::optional<WorkerState> next = manager.pump(ref(), args);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 2);
    EXPECT_THAT(next->queue, ElementsAre("FAKE: say three"));
    ASSERT_TRUE(ends());
    ASSERT_TRUE(manager.pump(ref(), args));
    ASSERT_TRUE(ends());
    EXPECT_EQ(manager.pump(ref(), args), std::nullopt);
    EXPECT_EQ(state().status, "done");
    EXPECT_EQ(state().seq, 3);

    // A start that fails keeps the prompt in the queue and the run count unchanged.
    WorkerState waiting = state();
    // Written by hand: the state claims a running worker whose process has already ended, with one
    // prompt waiting, which is the situation in which pump() tries a start.
    waiting.status = "running";
    waiting.queue = {"later"};
    save_state(root, "", "reviewer", waiting);
    sandbox.hide_program("claude");
    EXPECT_THROW(manager.pump(ref(), args), OsError);
    EXPECT_THAT(state().queue, ElementsAre("later"));
    EXPECT_EQ(state().seq, 3);
}

TEST_F(HeadlessWorkers, ConcurrentSendsFromSeveralProcessesStartOneWorkerAndQueueTheRest) {
    constexpr int SENDERS = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < SENDERS; ++i) {
        // Real processes are used because a lock that only works between threads of one process
        // would not be put to the test.
        const pid_t child = ::fork();
        if (child == 0) {
            int status = 0;
            // A child must not return or throw into the test runner it was forked from. Every path
            // ends in _exit, which also skips the fixture's destructors, and errors are passed on
            // as exit status 1.
            try {
                HeadlessWorkerManager own;
                own.send(ref(), "FAKE: hang", args);
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        // If waitpid fails, -1 stays in place and does not count as a normal exit, so the check
        // below fails.
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Which child wins is open, but the sum is not: of 4 senders one starts run 1 and the other 3
    // are queued. A lost update would show as a higher run number or a shorter queue.
    EXPECT_EQ(state().seq, 1);
    EXPECT_EQ(state().queue.size(), static_cast<std::size_t>(SENDERS - 1));
    manager.terminate(ref());
}

TEST_F(HeadlessWorkers, TerminateStopsTheWorkerAndGivesUpOnOneThatTrapsTheSignal) {
    manager.send(ref(), "FAKE: hang", args);
    // Waiting for the start event makes sure that the agent program itself is up when the signal
    // comes.
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 30));
    EXPECT_TRUE(manager.terminate(ref(), "cancelled"));
    EXPECT_EQ(state().status, "cancelled");
    EXPECT_FALSE(worker_alive(state()));

    ::setenv("FAKE_AGENT_TRAP_TERM", "1", 1);
    manager.send(ref("planner"), "FAKE: hang", args);
    // Both roles write to the same agent log, so the planner's launch is the second event.
    // Signalled earlier, the process could die before its trap was in place.
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 30));
    // False means the process outlived the attempt. The status is saved all the same, here the
    // default "budget_stopped" because no reason was passed.
    EXPECT_FALSE(manager.terminate(ref("planner")));
    EXPECT_EQ(state("planner").status, "budget_stopped");
    EXPECT_TRUE(worker_alive(state("planner")));
    ::kill(static_cast<pid_t>(*state("planner").pid), SIGKILL);
}

TEST_F(HeadlessWorkers, AStoredPidThatNowNamesAnotherProcessIsNeverSignalled) {
    const pid_t other = process::spawn_detached({"sleep", "60"});
    sandbox.track(other);
    // Three days back, 259200 seconds, can't match a process that was spawned a moment ago, so the
    // pid alone must not be taken as proof of the worker.
    const double long_ago = clock::real().wall() - 3 * 86400;
    save_state(root, "", "reviewer", {.pid = other, .status = "running", .started_at = long_ago});
    // True because the recorded worker is gone, even though its pid is in use; the state is closed
    // as for a normal stop.
    EXPECT_TRUE(manager.terminate(ref()));
    EXPECT_TRUE(is_alive(other));
    EXPECT_EQ(state().status, "budget_stopped");
    EXPECT_EQ(manager.stall_state(ref(), std::nullopt, 0, 1), (std::pair<std::optional<backends::StallRecord>, bool>{}));
}

TEST_F(HeadlessWorkers, HeartbeatsFallDueEveryFiveMinutesAndTheLogSizeIsTheStallSignal) {
    // Starts at the real time so that the saved start time stays close to that of the real
    // process.
    clock::FakeClock clock{clock::real().wall()};
    HeadlessWorkerManager paced{clock};
    paced.send(ref(), "FAKE: hang", args);
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 30));
    const double start = *state().started_at;
    // Times are passed in, so the clock need not move. The limit is inclusive: 299 seconds is too
    // early and 300 is due. The mark at 300 then moves the next one to 600.
    EXPECT_FALSE(paced.due_for_heartbeat(ref(), start + 299));
    EXPECT_TRUE(paced.due_for_heartbeat(ref(), start + 300));
    paced.mark_heartbeat(ref(), start + 300);
    EXPECT_FALSE(paced.due_for_heartbeat(ref(), start + 599));
    EXPECT_TRUE(paced.due_for_heartbeat(ref(), start + 600));

    // The hanging worker writes its first events and then nothing: wait until its log has settled,
    // or a late event would pass for progress below.
    std::uintmax_t settled = 0;
    ASSERT_TRUE(eventually([&] {
        const std::uintmax_t before = fs::file_size(*state().log);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        settled = fs::file_size(*state().log);
        return before > 0 && settled == before;
    }, 60));
    // Read again right before the first look, so a late event under load is in both.
    settled = fs::file_size(*state().log);
    // A first look has no earlier record to compare with, so it can only note the size and the
    // time, 100.
    auto [record, stalled] = paced.stall_state(ref(), std::nullopt, 100, 60);
    ASSERT_TRUE(record);
    EXPECT_FALSE(stalled);
    EXPECT_EQ(record->text, std::to_string(settled));
    // The size is unchanged and 160 - 100 = 60 reaches the limit of 60, so this is a stall. The
    // record keeps the time of the last change, not of the last look.
    std::tie(record, stalled) = paced.stall_state(ref(), record, 160, 60);
    EXPECT_TRUE(stalled);
    EXPECT_EQ(record->seen_at, 100);
    fs::remove(*state().log);
    // A missing log reads as size -1. That differs from the settled size, so it counts as a change
    // and the wait begins anew at 170.
    std::tie(record, stalled) = paced.stall_state(ref(), record, 170, 60);
    EXPECT_EQ(record->text, "-1");
    EXPECT_FALSE(stalled);

    EXPECT_EQ(paced.reap_all(root, ""), std::vector<std::string>{"reviewer"});
    // On the fake clock the reap's confirmation wait passes at once; the worker ends on its own time.
    ASSERT_TRUE(ends());
    // A heartbeat has been due since 600, so only the worker's end can make this false.
    EXPECT_FALSE(paced.due_for_heartbeat(ref(), start + 900));
}

TEST_F(HeadlessWorkers, TheRealAgentProgramRunsAsAWorkerAndResumesItsSession) {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    testing::ModelApi api(sandbox);
    // One scripted answer per run: the first send uses up the first, the resumed run the second.
    api.script({testing::ModelApi::text_turn("First answer."), testing::ModelApi::text_turn("Second answer.")});
    testing::RealClaude claude(sandbox, api);
    const LaunchArgs real{.base_command = "claude", .agent_name = "claude", .hub_backend_name = "tmux", .isolate = false};
    const WorkerState first = manager.send(ref(), "first question", real).first;
    ASSERT_TRUE(eventually([&] { return !worker_alive(state()); }, 90));
    std::vector<std::string> types;
    for (const Json& event : files::read_jsonl(*first.log)) types.push_back(event.value("type", ""));
    EXPECT_THAT(types, ::testing::IsSupersetOf({"system", "assistant", "result"})) << *files::read_text(*first.log);
    // Nothing is compared here; the renderer only has to get through each event of a real stream
    // without throwing.
    for (const Json& event : files::read_jsonl(*first.log)) render_stream_event(event);
    const UsageSummary summary = manager.usage_summary(ref());
    EXPECT_EQ(summary.last_result, "First answer.");
    EXPECT_GT(summary.output_tokens, 0);

    const WorkerState second = manager.send(ref(), "second question", real).first;
    ASSERT_TRUE(eventually([&] { return !worker_alive(state()); }, 90));
    EXPECT_EQ(second.session_id, first.session_id);
    EXPECT_EQ(manager.usage_summary(ref()).last_result, "Second answer.") << *files::read_text(*second.log);
    // The resumed run sends the first turn's conversation again.
    bool resent = false;
    // All three texts must be in the same request, since separate requests would not show that the
    // resumed run carried the earlier turn along.
    for (const Json& request : api.requests()) {
        const std::string text = request.dump();
        if (testing::ModelApi::has_user_text(request, "first question") &&
            testing::ModelApi::has_user_text(request, "second question") && text.find("First answer.") != std::string::npos) {
            resent = true;
        }
    }
    EXPECT_TRUE(resent);
}

// The real program, held in its turn by the model, is shown to be the worker its state records
// (its command line and the environment it was started with) and stopped.
TEST_F(HeadlessWorkers, TerminateStopsTheRealAgentProgramInItsTurn) {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    testing::ModelApi api(sandbox);
    api.script({testing::ModelApi::text_turn("Too late.", 300)});
    testing::RealClaude claude(sandbox, api);
    const LaunchArgs real{.base_command = "claude", .agent_name = "claude", .hub_backend_name = "tmux", .isolate = false};
    const WorkerState started = manager.send(ref(), "a long question", real).first;
    // Once the model has the question, the program is waiting for its answer, so the stop falls in
    // the middle of a turn.
    ASSERT_TRUE(api.wait_for([](const Json& r) { return testing::ModelApi::has_user_text(r, "a long question"); }, 90));
    manager.terminate(ref(), "cancelled");
    EXPECT_EQ(state().status, "cancelled");
    // Checks the pid returned by send, so the result does not depend on what terminate() saved.
    EXPECT_TRUE(eventually([&] { return !is_alive(started.pid); }, 30));
}

}  // namespace
}  // namespace zembrel::headless
