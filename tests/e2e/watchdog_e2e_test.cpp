// `zembrel watchdog` as its own process against a real tmux workspace of fake agents: a frozen
// pane is found stalled, its dispatcher is told in its pane, a pause ends the episode; and the
// watchdog a workspace build spawns is alive and probing the workspace's panes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/watchdog/escalation.hpp"


namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WatchdogE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.install_zembrel();
        sandbox.install_fake("claude");
        // No plugins here: nothing waits for an automatic restore of the server.
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
        project = (sandbox.root() / "p").string();
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string session(const std::string& name) const { return state::session_marker_dir(project, "i1") + "/" + name; }
    std::string log_path() const { return (sandbox.root() / "watchdog.log").string(); }
    static void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary).flush();
    }

    // A fake claude in its own session on the tool's tmux server, tagged as `role`'s pane of the
    // workspace (instance "i1", run "r1"); its events go to <root>/<role>.jsonl.
    std::string agent_pane(const std::string& role, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> env{"FAKE_AGENT_LOG=" + agent_log(role)};
        env.insert(env.end(), environment.begin(), environment.end());
        const std::string pane = start_agent_session("zb-" + role, (sandbox.bin_dir() / "claude").string(),
                                                     {.marker = project, .instance = "i1", .role = role}, env);
        backends::tmux::cli::set_pane_option(pane, "@zb_run_id", "r1");
        return pane;
    }
    std::string agent_log(const std::string& role) const { return (sandbox.root() / (role + ".jsonl")).string(); }

    // `zembrel args...` in the background, both streams to the log.
    pid_t start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"zembrel"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = start_program(argv, log_path());
        if (pid > 0) sandbox.track(pid);
        return pid;
    }

    std::size_t stalled_events() const {
        const auto entries = state::journal::read_journal(project, "i1");
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.role == "implementer" && entry.event == "stalled";
        }));
    }
    std::size_t log_count(const std::string& needle) const {
        const std::string text = read(log_path());
        std::size_t count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }

    // How many screen captures of `pane` the recording tmux saw.
    std::size_t captures_of(const std::string& pane) const {
        std::size_t count = 0;
        for (const FakeCall& call : sandbox.fake_calls("tmux")) {
            count += std::find(call.args.begin(), call.args.end(), "capture-pane") != call.args.end() &&
                     std::find(call.args.begin(), call.args.end(), pane) != call.args.end();
        }
        return count;
    }

    Sandbox sandbox;
    std::string project;
};

TEST_F(WatchdogE2eTest, AFrozenPaneIsFoundStalledOnceItsDispatcherToldAndAPauseClearsIt) {
    agent_pane("conductor");
    agent_pane("implementer", {"FAKE_AGENT_MODE=never-ready"});
    // The conductor dispatched the run's item to the implementer; it only takes prompts here.
    state::journal::append_event(project, "i1",
                                 {.role = "implementer", .event = "handoff", .item = "docs/x.md",
                                  .dispatched_by = "conductor", .detail = "done:docs/x.md", .run_id = "r1"});
    touch(session("conductor.paused"));
    ASSERT_TRUE(eventually([&] { return !agent_events(agent_log("conductor"), "ready").empty(); }, 30))
        << read(agent_log("conductor"));

    ASSERT_GT(start({"watchdog", "--tmux", "--root", project, "--instance", "i1", "--interval", "1", "--stall-after", "2"}), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(session("implementer.stalled")); }, 30)) << read(log_path());
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& submit : agent_events(agent_log("conductor"), "submit")) {
                if (submit.value("text", "").rfind("[supervision] 'implementer' looks stalled or has crashed", 0) == 0) return true;
            }
            return false;
        },
        30))
        << read(agent_log("conductor"));
    // Later passes see the same stall and only log it.
    const std::size_t seen = log_count("Pane 'implementer' in workspace '" + project + "' looks stalled or crashed");
    ASSERT_TRUE(eventually(
        [&] { return log_count("Pane 'implementer' in workspace '" + project + "' looks stalled or crashed") >= seen + 2; },
        30))
        << read(log_path());
    EXPECT_EQ(stalled_events(), 1u);
    EXPECT_THAT(read(log_path()), HasSubstr("INFO    zembrel.watchdog: Watching '" + project +
                                            "' every 1s (stall after 2s, silent completion after 2s)"));

    touch(session("implementer.paused"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(session("implementer.stalled")); }, 30)) << read(log_path());
    EXPECT_EQ(stalled_events(), 1u);
}

TEST_F(WatchdogE2eTest, ABuiltWorkspaceGetsALiveWatchdogThatProbesItsPanes) {
    sandbox.install_fake("tmux");
    // The panes' login shells may reset PATH; the user's profile puts the agent programs back.
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    const RunResult built = run_program({"zembrel", "--tmux"});
    ASSERT_EQ(built.status, 0) << built.err;
    const backends::tmux::Rows panes = workspace_rows(project);
    ASSERT_EQ(panes.size(), 1u);
    const std::string chief = backends::tmux::row_value(panes[0], "pane_id");
    const std::string instance = backends::tmux::row_value(panes[0], "@zb_instance");

    const std::string pid_text = read(state::watchdog_pid_path(project, instance));
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    sandbox.track(pid);
    std::string expected_argv;
    for (const std::string& word : {std::string("watchdog"), std::string("--root"), project, std::string("--instance"),
                                    instance, std::string("--tmux")}) {
        expected_argv += word + '\0';
    }
    EXPECT_THAT(read("/proc/" + std::to_string(pid) + "/cmdline"), HasSubstr(expected_argv));
    // Its output goes to the null device: no log file of its own.
    for (const char* stream : {"1", "2"}) {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + stream), "/dev/null") << stream;
    }
    EXPECT_FALSE(fs::exists(state::session_marker_dir(project, instance) + "/watchdog.log"));
    // Its first pass captures the chief's screen; the build's own captures carry no backend name.
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& record : sandbox.fake_records("tmux")) {
                if (record.value("terminal", "") != "tmux") continue;
                const auto args = record["args"].get<std::vector<std::string>>();
                if (std::find(args.begin(), args.end(), "capture-pane") != args.end() &&
                    std::find(args.begin(), args.end(), chief) != args.end()) {
                    return true;
                }
            }
            return false;
        },
        30));
    EXPECT_TRUE(process_running(pid));
}

// The real `claude` idle at its prompt in a role's pane: the watchdog reads it as idle, not
// stalled, and the nudge it types reaches the model as the agent's next prompt.
TEST_F(WatchdogE2eTest, ARealClaudeIdleWithoutMarkerIsNudgedAndTheNudgeReachesTheModel) {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    ModelApi api(sandbox);
    ASSERT_TRUE(api.ok()) << api.error();
    RealClaude claude(sandbox, api);
    claude.trust(project);
    api.script({ModelApi::text_turn("Writing the marker now.")});
    sandbox.install_fake("tmux");
    const std::string pane = start_agent_session("zb-implementer", "sh -c \"cd '" + project + "' && exec claude\"",
                                                 {.marker = project, .instance = "i1", .role = "implementer"});

    ASSERT_GT(start({"watchdog", "--tmux", "--root", project, "--instance", "i1", "--interval", "1", "--stall-after", "2"}), 0);
    // A pane that never had a turn waits at its prompt by design: passes well past the idle
    // threshold nudge nothing.
    ASSERT_TRUE(eventually([&] { return captures_of(pane) >= 8; }, 120)) << read(log_path());
    const std::string nudge(watchdog::IDLE_NUDGE.substr(0, 60));
    for (const ModelApi::Json& request : api.requests()) EXPECT_FALSE(ModelApi::has_user_text(request, nudge));
    EXPECT_FALSE(fs::exists(session("implementer.silent")));

    // Work handed to it makes the same quiet a turn that ended without its marker.
    state::journal::append_event(project, "i1",
                                 {.role = "implementer", .event = "handoff", .item = "docs/x.md",
                                  .dispatched_by = "planner", .detail = "done:docs/x.md", .run_id = "r1"});
    const auto request = api.wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, nudge); }, 120);
    ASSERT_TRUE(request) << read(log_path()) << backends::tmux::cli::try_capture_pane(pane).value_or("");
    EXPECT_TRUE(fs::exists(session("implementer.silent")));
    EXPECT_FALSE(fs::exists(session("implementer.stalled")));
}

// The real `claude` in a tool call that never returns: its input line stays on screen and its
// seconds keep counting, yet the watchdog reads the turn as stalled, never as finished and idle.
TEST_F(WatchdogE2eTest, ARealClaudeHungInAToolCallIsStalledNotIdle) {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    ModelApi api(sandbox);
    ASSERT_TRUE(api.ok()) << api.error();
    RealClaude claude(sandbox, api);
    claude.trust(project);
    api.script({ModelApi::tool_turn("Bash",
                                    {{"command", "perl -e 'select(undef,undef,undef,3600)'"}, {"description", "wait long"}},
                                    "never reached")});
    const std::string pane = start_session(
        "zb-implementer", "cd '" + project + "' && exec claude --permission-mode acceptEdits --allowedTools Bash");
    tag_pane(pane, {.marker = project, .instance = "i1", .role = "implementer"});
    const agents::ClaudeAgent adapter;
    ASSERT_TRUE(eventually([&] { return shows_ready(backends::tmux::cli::capture_pane(pane), adapter.ready_marker()); }, 60));
    backends::tmux::cli::send_keys_literal(pane, "wait for me");
    backends::tmux::cli::send_enter(pane);
    ASSERT_TRUE(eventually([&] { return backends::tmux::cli::capture_pane(pane).find("select(undef") != std::string::npos; }, 60))
        << backends::tmux::cli::capture_pane(pane);

    ASSERT_GT(start({"watchdog", "--tmux", "--root", project, "--instance", "i1", "--interval", "1", "--stall-after", "4"}), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(session("implementer.stalled")); }, 90))
        << read(log_path()) << backends::tmux::cli::capture_pane(pane);
    EXPECT_TRUE(adapter.is_busy(backends::tmux::cli::capture_pane(pane))) << backends::tmux::cli::capture_pane(pane);
    EXPECT_FALSE(fs::exists(session("implementer.silent")));
    const std::string nudge(watchdog::IDLE_NUDGE.substr(0, 60));
    for (const ModelApi::Json& request : api.requests()) EXPECT_FALSE(ModelApi::has_user_text(request, nudge));
}

// The test agent's turn that never ends (its input line on screen, its seconds counting, as the
// real program shows them): stalled, never nudged as idle.
TEST_F(WatchdogE2eTest, AHungTurnOfTheTestAgentIsStalledNotIdle) {
    const std::string pane = agent_pane("implementer");
    backends::tmux::cli::set_pane_option(pane, "@zb_run_id", "r1");
    agent_pane("conductor");
    touch(session("conductor.paused"));
    state::journal::append_event(project, "i1",
                                 {.role = "implementer", .event = "handoff", .item = "docs/x.md",
                                  .dispatched_by = "conductor", .detail = "done:docs/x.md", .run_id = "r1"});
    ASSERT_TRUE(eventually([&] { return !agent_events(agent_log("implementer"), "ready").empty(); }, 30));
    backends::tmux::cli::send_keys_literal(pane, "FAKE: hang");
    backends::tmux::cli::send_enter(pane);
    ASSERT_TRUE(eventually([&] { return !agent_events(agent_log("implementer"), "submit").empty(); }, 30));

    ASSERT_GT(start({"watchdog", "--tmux", "--root", project, "--instance", "i1", "--interval", "1", "--stall-after", "3"}), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(session("implementer.stalled")); }, 60)) << read(log_path());
    EXPECT_FALSE(fs::exists(session("implementer.silent")));
    for (const auto& submit : agent_events(agent_log("implementer"), "submit")) {
        EXPECT_EQ(submit.value("text", "").find(watchdog::IDLE_NUDGE.substr(0, 40)), std::string::npos);
    }
}

// Every pane of an eager workspace waits at its prompt until work reaches it: however long the
// watchdog watches them, none is nudged as a turn that ended without its marker.
TEST_F(WatchdogE2eTest, TheFreshPanesOfAnEagerWorkspaceAreNeverNudged) {
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    ::setenv("FAKE_AGENT_LOG", agent_log("eager").c_str(), 1);
    const RunResult built = run_program({"zembrel", "--tmux", "--eager", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const backends::tmux::Rows panes = workspace_rows(project);
    ASSERT_GT(panes.size(), 1u);
    const std::string instance = backends::tmux::row_value(panes[0], "@zb_instance");
    ASSERT_TRUE(eventually([&] { return agent_events(agent_log("eager"), "ready").size() >= panes.size(); }, 60));

    sandbox.install_fake("tmux");
    ASSERT_GT(start({"watchdog", "--tmux", "--root", project, "--instance", instance, "--interval", "1", "--stall-after", "2"}), 0);
    for (const auto& row : panes) {
        const std::string pane = backends::tmux::row_value(row, "pane_id");
        ASSERT_TRUE(eventually([&] { return captures_of(pane) >= 6; }, 120)) << read(log_path());
    }
    for (const auto& row : panes) {
        const std::string role = backends::tmux::row_value(row, "@zb_role");
        EXPECT_FALSE(fs::exists(state::session_marker_dir(project, instance) + "/" + role + ".silent")) << role;
    }
    for (const auto& submit : agent_events(agent_log("eager"), "submit")) {
        EXPECT_EQ(submit.value("text", "").find(watchdog::IDLE_NUDGE.substr(0, 40)), std::string::npos);
    }
}

// ---- the watchdog's life -----------------------------------------------------------------------

TEST_F(WatchdogE2eTest, AKilledWatchdogStaysGoneOnReattachAndAtTheStopHook) {
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    ASSERT_EQ(run_program({"zembrel", "--tmux"}).status, 0);
    const backends::tmux::Rows panes = workspace_rows(project);
    ASSERT_EQ(panes.size(), 1u);
    const std::string instance = backends::tmux::row_value(panes[0], "@zb_instance");
    const std::string pid_file = state::watchdog_pid_path(project, instance);
    // The pid the file names while it names a live watchdog, else 0.
    const auto live_watchdog = [&]() -> pid_t {
        const std::string text = read(pid_file);
        const pid_t pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
        if (pid <= 0 || !process_running(pid)) return 0;
        return read("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("watchdog") + '\0') != std::string::npos ? pid : 0;
    };

    pid_t first = 0;
    ASSERT_TRUE(eventually([&] { return (first = live_watchdog()) != 0; }, 30));
    sandbox.track(first);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !process_running(first); }, 30));
    const std::string recorded = read(pid_file);

    // A spawn records its pid before the command returns: after each, the file still names the
    // killed watchdog and none runs.
    const RunResult attached = run_program({"zembrel", "--tmux"});
    ASSERT_EQ(attached.status, 0) << attached.err;
    EXPECT_THAT(attached.err, HasSubstr("already exists - attaching"));
    EXPECT_THAT(attached.err, Not(HasSubstr("Auto-spawned watchdog")));
    EXPECT_EQ(read(pid_file), recorded);
    EXPECT_EQ(live_watchdog(), 0);

    ::setenv("ZEMBREL_ROLE", "chief", 1);
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    ::setenv("ZEMBREL_ORIGIN_ROOT", project.c_str(), 1);
    ::setenv("ZEMBREL_INSTANCE", instance.c_str(), 1);
    ::setenv("ZEMBREL_TERMINAL", "tmux", 1);
    const RunResult stop = run_program({"zembrel-handoff"}, "{\"hook_event_name\": \"Stop\"}");
    for (const char* name : {"ZEMBREL_ROLE", "ZEMBREL_ROOT", "ZEMBREL_ORIGIN_ROOT", "ZEMBREL_INSTANCE", "ZEMBREL_TERMINAL"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(read(pid_file), recorded);
    EXPECT_EQ(live_watchdog(), 0);
}

TEST_F(WatchdogE2eTest, AWatchdogStartedByHandWatchesTheLiveSessionOrRefuses) {
    const std::string flat_pid = state::watchdog_pid_path(project, std::nullopt);
    const std::string none_live = "No live workspace for '" + project + "' - nothing changed.";
    const RunResult early = run_program({"zembrel", "watchdog", "--root", project});
    EXPECT_EQ(early.status, 1) << early.err;
    EXPECT_THAT(early.err, HasSubstr(none_live));

    // One live session: the watchdog claims it, as the board and a pause find it.
    agent_pane("chief");
    const pid_t watching = start({"watchdog", "--root", project, "--interval", "1"});
    ASSERT_GT(watching, 0);
    ASSERT_TRUE(eventually([&] { return read(session("watchdog.pid")) == std::to_string(watching) + "\n"; }, 30))
        << read(log_path());
    EXPECT_FALSE(fs::exists(flat_pid));

    // Two live sessions: which one is not guessed.
    start_agent_session("zb-second", (sandbox.bin_dir() / "claude").string(),
                        {.marker = project, .instance = "i2", .role = "chief"}, {"FAKE_AGENT_LOG=" + agent_log("second")});
    const RunResult two = run_program({"zembrel", "watchdog", "--root", project});
    EXPECT_EQ(two.status, 1) << two.err;
    EXPECT_THAT(two.err, HasSubstr("Workspace '" + project + "' has 2 live sessions - name one with --instance <id>:"));
    EXPECT_FALSE(fs::exists(flat_pid));
    EXPECT_FALSE(fs::exists(state::watchdog_pid_path(project, "i2")));
}

TEST_F(WatchdogE2eTest, OneWatchdogPerSessionAndItEndsWithItsWorkspace) {
    agent_pane("chief");
    const std::vector<std::string> args{"watchdog", "--tmux", "--root", project, "--instance", "i1", "--interval", "1"};
    const pid_t first = start(args);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(eventually([&] { return log_count("Watching '" + project + "'") == 1; }, 30)) << read(log_path());

    // A second one for the same session leaves it to the first.
    const pid_t second = start(args);
    ASSERT_GT(second, 0);
    int status = -1;
    ASSERT_TRUE(eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 30)) << read(log_path());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(log_count("Another watchdog already watches '" + project + "' - leaving it to that one"), 1u);
    EXPECT_EQ(read(session("watchdog.pid")), std::to_string(first) + "\n");

    // The server goes, and with it the workspace: the watchdog ends at its next pass.
    kill_tmux_server();
    ASSERT_TRUE(eventually([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 60)) << read(log_path());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(log_count("Workspace '" + project + "' is gone - the watchdog ends"), 1u);
}


}  // namespace
}  // namespace zembrel::testing
