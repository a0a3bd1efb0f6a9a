// `zembrel watchdog` as its own process against a real tmux workspace of fake agents: a frozen
// pane is found stalled, its dispatcher is told in its pane, a pause ends the episode; and the
// watchdog a workspace build spawns is alive and probing the workspace's panes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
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
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/watchdog/escalation.hpp"


namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;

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
        const std::string pane = start_session("zb-" + role, (sandbox.bin_dir() / "claude").string(), env);
        tag_pane(pane, {.marker = project, .instance = "i1", .role = role});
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
    const std::string pane = start_session("zb-implementer", "cd '" + project + "' && exec claude");
    tag_pane(pane, {.marker = project, .instance = "i1", .role = "implementer"});

    ASSERT_GT(start({"watchdog", "--tmux", "--root", project, "--instance", "i1", "--interval", "1", "--stall-after", "2"}), 0);
    const std::string nudge(watchdog::IDLE_NUDGE.substr(0, 60));
    const auto request = api.wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, nudge); }, 120);
    ASSERT_TRUE(request) << read(log_path()) << backends::tmux::cli::try_capture_pane(pane).value_or("");
    EXPECT_TRUE(fs::exists(session("implementer.silent")));
    EXPECT_FALSE(fs::exists(session("implementer.stalled")));
}

}  // namespace
}  // namespace zembrel::testing
