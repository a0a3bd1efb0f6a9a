// The hub backend over the tmux backend on the sandbox's tmux server: the entry pane alone with
// the hub launch line, headless roles, and the watchdog's supervision of real worker processes
// (the fake `claude` in print mode) reporting into the entry pane.
#include "zembrel/backends/hub/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/clocks.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/headless/liveness.hpp"
#include "zembrel/headless/pane.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::backends::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::agent_events;
using testing::eventually;

// Two clocks drive these tests. The tmux backend paces itself on `paced`, and the hub measures its
// workers' ages on `wall`, which a test moves by hand, while the agents and workers are real
// processes awaited in real time.
class HubE2eTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");
        // The pane's login shell may set up its own PATH, so the profile puts the folder with the
        // fake programs back in front.
        sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
        ::setenv("FAKE_AGENT_LOG", (sandbox.root() / "agent.jsonl").c_str(), 1);
        ::setenv("ZEMBREL_ISOLATE", "0", 1);
        ::unsetenv("ZEMBREL_MAX_ITEMS");
        fs::create_directories(root);
        // The hub takes over ownership of the tmux backend, while both clocks are passed as plain
        // pointers and stay members of the fixture.
        auto inner = std::make_unique<tmux::TmuxBackend>(
            TmuxSettings{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15},
            common::Pacing{.clock = &paced});
        hub = std::make_unique<HubBackend>(std::move(inner), HubOptions{.clock = &wall});
    }
    std::vector<Json> events(const std::string& name) const {
        return agent_events((sandbox.root() / "agent.jsonl").string(), name);
    }
    // The prompts the entry pane's agent took that hold `text`.
    std::size_t chief_prompts_with(const std::string& text) const {
        // The search runs over the event's dumped JSON, so `text` must hold nothing that JSON
        // would escape, such as a quotation mark.
        std::size_t count = 0;
        for (const Json& event : events("submit")) {
            if (event.value("role", "") == "chief" && event.dump().find(text) != std::string::npos) ++count;
        }
        return count;
    }
    // Returns the new session's instance, which the state files and the role lookups below are
    // keyed by.
    std::string build() {
        const config::Template eight = config::get_template("hub");
        const WindowPtr window =
            hub->build_workspace({.marker = root, .root = root, .template_name = "hub", .template_ = eight});
        return window->instance;
    }
    StallCheck check(const std::string& instance, const std::string& role) {
        // Each check passes a fresh pane handle and no previous result, so a notice that is not
        // repeated is held back by what the hub or the state files remember. `now` stays at 1000:
        // the notices follow the hub's own clock.
        return hub->check_pane_stall(std::make_shared<const headless::HeadlessPane>(role, root, instance),
                                     {.role = role, .previous = std::nullopt, .now = 1000, .stall_after_seconds = 600});
    }

    const std::string root = (sandbox.root() / "project").string();
    testing::PacedClock paced;
    // Starts at the real time and then stands still until a test sets or advances it. Declared
    // before `hub`, like `paced`, so that both clocks outlive the backend that points to them.
    clock::FakeClock wall{clock::real().wall()};
    std::unique_ptr<HubBackend> hub;
};

TEST_F(HubE2eTest, BuildsOnlyTheEntryPaneWithTheHubLaunchLine) {
    const std::string instance = build();
    // The launch line is read from the script written for the pane, which keeps the check
    // independent of how the terminal would wrap it on screen.
    const std::optional<std::string> script = files::read_text(common::launch_script_path(root, instance, "chief"));
    ASSERT_TRUE(script);
    const std::string mcp = state::session_marker_dir(root, std::nullopt) + "/mcp-config.json";
    EXPECT_NE(script->find("export ZEMBREL_TERMINAL=hub && export ZEMBREL_HUB_BACKEND=tmux && "
                           "export CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1 && "),
              std::string::npos)
        << *script;
    EXPECT_NE(script->find("--mcp-config " + shlex::quote(mcp)), std::string::npos) << *script;
    EXPECT_EQ(hub->each_pane({.marker = root, .instance = instance}).size(), 1u);
    EXPECT_TRUE(hub->get_lazy({.marker = root, .instance = instance}));
    EXPECT_EQ(hub->get_template_name({.marker = root}), "hub");
    // The agent starts on its own time inside the pane, so its first log event is awaited before
    // its environment is looked at.
    ASSERT_TRUE(eventually([&] { return !events("start").empty(); }, 30));
    const Json start = events("start").front();
    EXPECT_EQ(start["env"]["ZEMBREL_TERMINAL"], "hub");
    EXPECT_EQ(start["env"]["ZEMBREL_HUB_BACKEND"], "tmux");
    EXPECT_EQ(start["role"], "chief");
    // The ops role can be found although only one pane exists: the hub answers with a headless
    // pane in place of a terminal one.
    const PanePtr ops = hub->find_role_pane({.marker = root, .role = "ops", .instance = instance});
    EXPECT_TRUE(headless::as_headless(ops));
    EXPECT_TRUE(hub->find_role_pane({.marker = root, .role = "chief", .instance = instance}));
}

TEST_F(HubE2eTest, AWorkerThatStopsBlockedIsReportedOnceInTheEntryPane) {
    const std::string instance = build();
    const PanePtr reviewer = hub->find_role_pane({.marker = root, .role = "reviewer", .instance = instance});
    wall.set_wall(clock::real().wall());  // the worker's start is recorded on this clock
    // For a headless role a prompt starts a worker, even with `submit` false: the state read next
    // already says "running".
    ASSERT_TRUE(hub->send_role_prompt("reviewer", reviewer, {.text = "FAKE: blocked need: answer q.md", .submit = false}));
    const headless::WorkerState started = headless::load_state(root, instance, "reviewer");
    EXPECT_EQ(started.status, "running");
    ASSERT_TRUE(eventually([&] { return !headless::worker_alive(headless::load_state(root, instance, "reviewer")); }, 30));
    const Json worker_start = events("start").back();
    EXPECT_EQ(worker_start["env"]["ZEMBREL_ROLE"], "reviewer");
    EXPECT_EQ(worker_start["env"]["ZEMBREL_INSTANCE"], instance);

    // Supervision happens in the check, which finds the ended worker, leaves its state as "done"
    // and sends the notice. A worker that ended blocked is no stall, so the result is the empty
    // StallCheck.
    EXPECT_EQ(check(instance, "reviewer"), StallCheck{});
    EXPECT_EQ(headless::load_state(root, instance, "reviewer").status, "done");
    ASSERT_TRUE(eventually([&] { return chief_prompts_with("[hub] reviewer blocked: need: answer q.md") == 1; }, 30));
    check(instance, "reviewer");
    // The shorter text would also count a second notice with other wording, so one match means one
    // report about this role in all.
    EXPECT_EQ(chief_prompts_with("[hub] reviewer"), 1u);
}

TEST_F(HubE2eTest, ALongRunningWorkerGetsOneHeartbeatNoticePerFiveMinutes) {
    const std::string instance = build();
    wall.set_wall(clock::real().wall());
    const headless::WorkerState state = hub->dispatch_worker(root, instance, "planner", "FAKE: hang");
    EXPECT_EQ(state.status, "running");
    // Two starts: the entry pane's agent and the worker.
    ASSERT_TRUE(eventually([&] { return events("start").size() == 2; }, 30));
    EXPECT_FALSE(check(instance, "planner").stalled);
    // The worker's start was recorded at the clock's present value, so after this step its age is
    // exactly 300 seconds, the figure the notice must show.
    wall.advance(300);
    check(instance, "planner");
    ASSERT_TRUE(eventually([&] { return chief_prompts_with("[hub] planner still running (300s, in=0 out=0 tokens)") == 1; }, 30));
    // No time has passed on the hub's clock since the notice, so this check must not send another.
    check(instance, "planner");
    EXPECT_EQ(chief_prompts_with("still running"), 1u);
    // On the fake clock the interrupt's confirmation checks take no real time, so whether they saw
    // the worker end depends on the machine's load: its end is awaited here instead.
    hub->interrupt_pane(std::make_shared<const headless::HeadlessPane>("planner", root, instance));
    EXPECT_EQ(headless::load_state(root, instance, "planner").status, "cancelled");
    EXPECT_TRUE(eventually([&] { return !headless::worker_alive(headless::load_state(root, instance, "planner")); }, 30));
}

TEST_F(HubE2eTest, AQueuedMessageRestartsTheWorkerAndAFreshDispatchLockSilencesTheNotices) {
    const std::string instance = build();
    wall.set_wall(clock::real().wall());
    const headless::WorkerState first = hub->dispatch_worker(root, instance, "planner", "FAKE: hang");
    // The worker is still running, so the second message waits in its queue and no second process
    // is started.
    EXPECT_EQ(hub->dispatch_worker(root, instance, "planner", "FAKE: say next").queue,
              std::vector<std::string>{"FAKE: say next"});
    // Stamped with the hub's present time, so the lock counts as fresh for the check below.
    headless::write_dispatch_lock(root, instance, 1, "planner", wall.wall());
    ::kill(static_cast<pid_t>(*first.pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !headless::worker_alive(first); }, 30));

    // This check finds the first worker dead and starts the next with the queued message: the
    // sequence number goes to 2 and the queue is empty.
    EXPECT_EQ(check(instance, "planner"), StallCheck{});
    const headless::WorkerState second = headless::load_state(root, instance, "planner");
    EXPECT_EQ(second.seq, 2);
    EXPECT_TRUE(second.queue.empty());
    EXPECT_EQ(second.status, "running");
    ASSERT_TRUE(eventually([&] { return !headless::worker_alive(headless::load_state(root, instance, "planner")); }, 30));

    // With the lock gone, the next check may report to the entry pane again.
    headless::remove_dispatch_lock(root, instance);
    check(instance, "planner");
    EXPECT_EQ(headless::load_state(root, instance, "planner").status, "stopped_without_marker");
    ASSERT_TRUE(eventually([&] { return chief_prompts_with("[hub] planner stopped without handing off: next") == 1; }, 30));
    // Looked at only after the later notice has arrived, so a zero means the restart was never
    // announced, not that its notice is still on the way.
    EXPECT_EQ(chief_prompts_with("resumed with a queued message"), 0u);
}

// The main command in hub mode, as a user starts it.
TEST(HubMainCommand, BuildsOnlyTheEntryPaneOfTheHubTemplate) {
    // No fixture here: the command builds its own backend from its flags and the configuration
    // file, and the test sees only the processes it leaves.
    testing::Sandbox sandbox;
    sandbox.install_zembrel();
    sandbox.install_fake("claude");
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
    const fs::path project = sandbox.root() / "p";
    fs::create_directories(project);
    // The command is given no project path, so it has to be started from inside the project
    // folder.
    ASSERT_EQ(::chdir(project.c_str()), 0);
    const testing::RunResult built = testing::run_program({"zembrel", "--hub", "--tmux", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    // The entry check ran the MCP server's self-test against the built server, which answered.
    EXPECT_THAT(built.err, ::testing::Not(::testing::HasSubstr("MCP server did not start")));
    const testing::RunResult panes =
        testing::run_program({"tmux", "-L", "zembrel", "list-panes", "-a", "-F", "#{@zb_role} #{@zb_template}"});
    // The listing covers every session on that tmux server, so a single line means that no other
    // role was given a pane.
    EXPECT_EQ(panes.out, "chief hub\n");
}

}  // namespace
}  // namespace zembrel::backends::hub
