#include "zembrel/headless/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/headless/liveness.hpp"
#include "zembrel/headless/manager.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/process_info.hpp"

namespace zembrel::headless {
namespace {

class WorkerStateFiles : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();
    std::string state_file(const std::string& instance = "i1") const {
        return state::session_marker_dir(root, instance) + "/workers/reviewer.json";
    }
};

TEST_F(WorkerStateFiles, SavingWhatWasLoadedWritesTheNineMembersInOrderWithoutAFinalLineFeed) {
    files::make_dirs(state::session_marker_dir(root, "i1") + "/workers");
    files::write_text(state_file(), R"({"queue": ["a", "\u00e9"], "started_at": 2.0, "x": 2})");
    save_state(root, "i1", "reviewer", load_state(root, "i1", "reviewer"));
    EXPECT_EQ(files::read_text(state_file()),
              "{\n"
              "  \"session_id\": null,\n"
              "  \"pid\": null,\n"
              "  \"status\": \"idle\",\n"
              "  \"started_at\": 2.0,\n"
              "  \"log\": null,\n"
              "  \"queue\": [\n"
              "    \"a\",\n"
              "    \"\\u00e9\"\n"
              "  ],\n"
              "  \"seq\": 0,\n"
              "  \"nagged\": false,\n"
              "  \"last_heartbeat_at\": null\n"
              "}");
    WorkerState state{.session_id = "s", .pid = 42, .status = "running", .started_at = 1.5, .log = "/l",
                      .queue = {}, .seq = 3, .nagged = false, .last_heartbeat_at = 7.0};
    save_state(root, "i1", "reviewer", state);
    EXPECT_EQ(load_state(root, "i1", "reviewer"), state);
    EXPECT_NE(files::read_text(state_file())->find("\"queue\": [],"), std::string::npos);
}

TEST_F(WorkerStateFiles, BrokenOrMissingFilesLoadAsTheIdleDefault) {
    EXPECT_EQ(load_state(root, "i1", "reviewer"), WorkerState{});
    for (const std::string content : {"", "{", R"({"status": "running", "pid": 4)", "[1]", "\xff\xfe", "{}"}) {
        files::write_text(state_file(), content);
        EXPECT_EQ(load_state(root, "i1", "reviewer"), WorkerState{}) << content;
    }
    // Members of the wrong type take their defaults; the others stay.
    files::write_text(state_file(), R"({"status": null, "seq": "3", "pid": 12, "queue": ["a", 1, "b"], "nagged": 1})");
    EXPECT_EQ(load_state(root, "i1", "reviewer"), (WorkerState{.pid = 12, .queue = {"a", "b"}}));
}

TEST_F(WorkerStateFiles, TheEmptyInstanceIsTheProjectSession) {
    save_state(root, "", "reviewer", {.status = "done"});
    EXPECT_TRUE(files::is_file(state::session_marker_dir(root, std::nullopt) + "/workers/reviewer.json"));
    EXPECT_EQ(load_state(root, "", "reviewer").status, "done");
}

TEST_F(WorkerStateFiles, RefusesRoleNamesThatAreNotPlainNamesBeforeWritingAnything) {
    for (const std::string& role : std::vector<std::string>{"../x", "Reviewer", "a b", "", "-a", "a/b", std::string(33, 'a'), "a\nb"}) {
        EXPECT_THROW(save_state(root, "i1", role, {}), InvalidValue) << role;
        EXPECT_THROW(load_state(root, "i1", role), InvalidValue) << role;
    }
    EXPECT_FALSE(files::exists(state::session_marker_dir(root, "i1")));
    EXPECT_THROW(load_state(root, "../up", "reviewer"), InvalidValue);
    for (const std::string& role : std::vector<std::string>{"reviewer", "a", "qa-2", "x_y", std::string(32, 'z')}) {
        EXPECT_TRUE(is_worker_role_name(role)) << role;
    }
}

TEST_F(WorkerStateFiles, DispatchLockIsFreshForLessThanThirtySeconds) {
    EXPECT_EQ(read_dispatch_lock(root, "i1"), std::nullopt);
    write_dispatch_lock(root, "i1", 77, "planner", 1000.5);
    EXPECT_EQ(files::read_text(_dispatch_lock_path(root, "i1")),
              R"({"pid": 77, "role": "planner", "heartbeat_at": 1000.5})");
    const std::optional<Json> lock = read_dispatch_lock(root, "i1");
    EXPECT_TRUE(dispatch_lock_is_fresh(lock, 1030.4));
    EXPECT_FALSE(dispatch_lock_is_fresh(lock, 1030.5));
    EXPECT_TRUE(dispatch_lock_is_fresh(lock, 900.0));  // a heartbeat from the future
    EXPECT_FALSE(dispatch_lock_is_fresh(std::nullopt, 0));
    EXPECT_FALSE(dispatch_lock_is_fresh(Json{{"heartbeat_at", "1000"}}, 1000));
    EXPECT_FALSE(dispatch_lock_is_fresh(Json{{"heartbeat_at", true}}, 1));
    files::write_text(_dispatch_lock_path(root, "i1"), "[1]");
    EXPECT_EQ(read_dispatch_lock(root, "i1"), std::nullopt);
    remove_dispatch_lock(root, "i1");
    remove_dispatch_lock(root, "i1");
    EXPECT_FALSE(files::exists(_dispatch_lock_path(root, "i1")));
}

TEST_F(WorkerStateFiles, LivenessRefusesPidsThatAddressGroupsAndStalePids) {
    for (const std::optional<long long> pid : {std::optional<long long>{}, std::optional<long long>{0},
                                               std::optional<long long>{1}, std::optional<long long>{-5}}) {
        EXPECT_FALSE(is_alive(pid));
    }
    EXPECT_TRUE(is_alive(::getpid()));
    // A child that ended is gone once collected, and dead already as a zombie.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    EXPECT_TRUE(testing::eventually([&] { return !is_alive(child); }));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(is_alive(child));

    const double now = clock::real().wall();
    EXPECT_TRUE(worker_alive({.pid = ::getpid(), .started_at = now}));
    EXPECT_TRUE(worker_alive({.pid = ::getpid()}));
    // This process started after the recorded start: the pid was handed out again since.
    EXPECT_FALSE(worker_alive({.pid = ::getpid(), .started_at = now - 86400.0 * 400}));
}

// A state file names any process and start time it likes: only a process shown to be the worker
// it records is ever signalled. Its start (within moments of the recorded start), the word after
// its session flag, and the environment the tool gave it at spawn (the worker's session, role and
// workspace session) are read from the process. Every process here is started detached, as
// workers are; the true worker with the environment the manager gives one.
TEST_F(WorkerStateFiles, OnlyAProcessShownToBeTheRecordedWorkerIsSignalled) {
    const std::string session = "0f6b1c2e-3d4a-4b5c-8d9e-0a1b2c3d4e5f";
    const WorkerRef reviewer{root, "i1", "reviewer"};
    const auto start = [&](const std::vector<std::string>& words, const backends::common::PaneEnvironment& env) {
        process::EnvChanges changes;
        for (const auto& [name, value] : env) changes.set[name] = value;
        const pid_t pid = process::spawn_detached(words, {.env = changes});
        sandbox.track(pid);
        return pid;
    };
    const std::vector<std::string> loop = {"sh", "-c", "while :; do sleep 1; done", "sh"};
    const auto with = [&](std::vector<std::string> words, const std::vector<std::string>& more) {
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    const pid_t worker = start(with(loop, {"--session-id", session}), worker_env(reviewer, {}, session));
    const double started = clock::real().wall();
    const pid_t other = start({"sleep", "60"}, {});
    // What a forger has at hand: any process, a word of its command line, its start time.
    const pid_t sleeper = start({"sleep", "1000"}, {});
    const double sleeper_start = *process::process_status(sleeper)->started_at;
    // The role's agent in a pane of the same workspace session, started with the same session id.
    const pid_t pane_agent = start(with(loop, {"--session-id", session}),
                                   backends::common::pane_variables(
                                       {.root = root, .role = "reviewer", .instance = "i1", .backend_name = "tmux"}));
    // Real workers with the same session id, of another workspace session and of another role.
    const pid_t other_session = start(with(loop, {"--resume", session}), worker_env({root, "i2", "reviewer"}, {}, session));
    const pid_t other_role = start(with(loop, {"--resume", session}), worker_env({root, "i1", "planner"}, {}, session));
    // A worker's environment, the id a plain word of the command line and not the session flag's.
    const pid_t plain_word = start(with(loop, {"--verbose", session}), worker_env(reviewer, {}, session));
    const std::vector<pid_t> bystanders = {other, sleeper, pane_agent, other_session, other_role, plain_word};

    struct Case {
        const char* label;
        WorkerState state;
    };
    const std::vector<Case> refused = {
        {"another process, started at the recorded time",
         {.session_id = session, .pid = other, .status = "running", .started_at = started}},
        {"another session's id",
         {.session_id = "1f6b1c2e-3d4a-4b5c-8d9e-0a1b2c3d4e5f", .pid = worker, .status = "running", .started_at = started}},
        {"no session id", {.pid = worker, .status = "running", .started_at = started}},
        {"no start time", {.session_id = session, .pid = worker, .status = "running"}},
        {"started long before the recorded start",
         {.session_id = session, .pid = worker, .status = "running", .started_at = started + 3600}},
        {"a sleep, a word of its command line as the id, its own start time",
         {.session_id = "1000", .pid = sleeper, .status = "running", .started_at = sleeper_start}},
        {"the pane's agent of the same role and session",
         {.session_id = session, .pid = pane_agent, .status = "running", .started_at = started}},
        {"the worker of another workspace session",
         {.session_id = session, .pid = other_session, .status = "running", .started_at = started}},
        {"the worker of another role",
         {.session_id = session, .pid = other_role, .status = "running", .started_at = started}},
        {"the id not after a session flag",
         {.session_id = session, .pid = plain_word, .status = "running", .started_at = started}},
    };
    for (const Case& c : refused) EXPECT_FALSE(signal_worker(reviewer, c.state, SIGTERM)) << c.label;
    EXPECT_TRUE(is_alive(worker));
    for (const pid_t pid : bystanders) EXPECT_TRUE(is_alive(pid)) << pid;

    EXPECT_TRUE(signal_worker(reviewer, {.session_id = session, .pid = worker, .status = "running", .started_at = started},
                              SIGTERM));
    EXPECT_TRUE(testing::eventually([&] { return !is_alive(worker); }));
    for (const pid_t pid : bystanders) EXPECT_TRUE(is_alive(pid)) << pid;
}

}  // namespace
}  // namespace zembrel::headless
