/*
 * Checks a backend that leaves one entry role in a pane of the backend it wraps and gives the
 * other roles headless panes whose state is kept in files. The wrapped backend is a recording one:
 * a test sets its stored template name and role panes, calls the hub, and then compares the
 * recorded call texts, the state files and the log. The entry pane can only be found once the role
 * panes are set, so tests that need it do that first. The recorded calls pile up over a whole
 * test, which is why several checks depend on where they stand.
 */
#include "zembrel/backends/hub/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/pane_held_elsewhere.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/headless/pane.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process_info.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::backends::hub {
namespace {

using ::testing::ElementsAre;
using headless::HeadlessPane;
using testing::LogCapture;
using testing::RecordingBackend;

// The recording backend under the name of the backend a hub wraps.
class InnerBackend : public RecordingBackend {
public:
    explicit InnerBackend(std::string name) : name_(std::move(name)) {}
    // The view points into name_, so it is valid only as long as this backend lives.
    std::optional<std::string_view> backend_name() const override { return name_; }

private:
    std::string name_;
};

class HubBackendTest : public testing::SandboxTest {
protected:
    HubBackendTest() {
        sandbox.install_fake("claude");  // the templates are those of the run's agent
        auto owned = std::make_unique<InnerBackend>("tmux");
        // The raw pointer is taken before ownership moves to the hub; it stays valid as long as
        // the hub does and is how the tests reach the recorded calls.
        inner = owned.get();
        // The self-test of the server is replaced by a lambda that notes the time-out it was
        // given. It reads verify_answer at the time of the call, so a test can change the answer
        // after the hub is built.
        hub = std::make_unique<HubBackend>(std::move(owned), HubOptions{.verify_server = [this](double timeout) {
                                               verified.push_back(timeout);
                                               return verify_answer;
                                           }});
    }
    const HeadlessPane* headless(const PanePtr& pane) const { return headless::as_headless(pane); }

    const std::string root = (sandbox.root() / "app").string();
    InnerBackend* inner = nullptr;
    std::unique_ptr<HubBackend> hub;
    std::vector<double> verified;
    std::pair<bool, std::string> verify_answer{true, "1.0"};
};

TEST_F(HubBackendTest, EnvironmentPrefixExportsTheHubThenEachExtraVariableQuoted) {
    const std::string head = "export ZEMBREL_TERMINAL=hub && export ZEMBREL_HUB_BACKEND=tmux && ";
    EXPECT_EQ(hub->_hub_env_prefix(), head);
    // The prefix ends in " && ", so a command can be appended to it directly, and it runs only if
    // the exports succeeded.
    EXPECT_EQ(hub->_hub_env_prefix({{"A", "1"}, {"B", "x y"}, {"C", "it's"}, {"D", ""}}),
              head + "export A=1 && export B='x y' && export C='it'\"'\"'s' && export D='' && ");
    // The second variable follows the name of the wrapped backend; it is not fixed to tmux.
    HubBackend over_cmux(std::make_unique<InnerBackend>("cmux"));
    EXPECT_EQ(over_cmux._hub_env_prefix(), "export ZEMBREL_TERMINAL=hub && export ZEMBREL_HUB_BACKEND=cmux && ");
}

TEST_F(HubBackendTest, HubifiedEntryPaneKeepsRoleAgentAndToolsAndCarriesTheAgentsEntryFlags) {
    const config::PaneConfig codex{.role = "chief", .command = "codex -m x", .agent = "codex", .tools = {{"Read"}}};
    // For codex the command only gains the prefix; the comparison of the whole struct shows that
    // role, agent and tools are untouched.
    EXPECT_EQ(hub->_hubify_entry_pane(codex, root, std::nullopt),
              (config::PaneConfig{.role = "chief", .command = hub->_hub_env_prefix() + "codex -m x", .agent = "codex",
                                  .tools = {{"Read"}}}));
    const config::PaneConfig claude{.role = "chief", .command = "claude --model opus", .agent = "claude"};
    // The expected path is built without an instance, although the pane below is made for instance
    // i1.
    const std::string mcp = state::session_marker_dir(root, std::nullopt) + "/mcp-config.json";
    EXPECT_EQ(hub->_hubify_entry_pane(claude, root, "i1").command,
              hub->_hub_env_prefix({{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}}) + "claude --model opus --mcp-config " +
                  shlex::quote(mcp));
    // The file named on the command line must exist by the time the agent starts, so making the
    // pane's command also writes it.
    EXPECT_TRUE(files::is_file(mcp));
}

TEST_F(HubBackendTest, BuildsTheEntryPaneAloneAndAlwaysLazily) {
    const config::Template eight = config::get_template("hub");
    ASSERT_EQ(eight.panes.size(), 8u);
    LogCapture logs;
    // Asks for lazy = false on purpose; built_lazy below must be true all the same.
    hub->build_workspace({.marker = root, .root = root, .template_name = "hub", .template_ = eight, .lazy = false});
    EXPECT_THAT(inner->calls, ElementsAre("build_workspace " + root + " hub"));
    ASSERT_TRUE(inner->built_template);
    EXPECT_TRUE(inner->built_lazy);
    const config::Template& built = *inner->built_template;
    ASSERT_EQ(built.panes.size(), 1u);
    // Of the eight panes only the first reaches the inner backend, in its hubified form; the other
    // roles have no window pane.
    EXPECT_EQ(built.panes[0], hub->_hubify_entry_pane(eight.panes[0], root, std::nullopt));
    EXPECT_EQ(built.panes[0].role, "chief");
    // The rest of the template must survive the cut to one pane, as the layout, entry role, agent,
    // isolation and mode are still those of the full one.
    EXPECT_EQ(std::tie(built.layout, built.entry_role, built.agent, built.isolate, built.mode),
              std::tie(eight.layout, eight.entry_role, eight.agent, eight.isolate, eight.mode));
    // One self-test for this build, with a time-out of 10 seconds.
    EXPECT_EQ(verified, std::vector<double>{10.0});
    EXPECT_EQ(logs.count("MCP server did not start"), 0u);

    // A failed self-test only warns.
    verify_answer = {false, "no response within 10s"};
    // The build goes on in spite of the failed answer; its reason is put into the warning in
    // brackets.
    hub->build_workspace({.marker = root, .root = root, .template_name = "hub", .template_ = eight});
    EXPECT_EQ(logs.count("hub: zembrel's MCP server did not start (no response within 10s) - chief won't have "
                         "dispatch()/follow(), so headless activity will surface only as typed digests. Run 'zembrel doctor'."),
              1u);
    // An entry agent without live progress is not tested.
    config::Template codex = eight;
    codex.panes[0].agent = "codex";
    hub->build_workspace({.marker = root, .root = root, .template_name = "hub", .template_ = codex});
    // Three builds but two self-tests: the codex build added none and logged its own warning in
    // place of it.
    EXPECT_EQ(verified.size(), 2u);
    EXPECT_EQ(logs.count("hub: entry agent 'codex' has no inline-progress channel (R4) - headless activity will "
                         "surface only as typed digests in chief's pane, not live."),
              1u);
}

TEST_F(HubBackendTest, RoutesTheEntryRoleToTheInnerBackendAndEveryOtherRoleToAHeadlessPane) {
    // The stored template name decides which role is the entry role; for "hub" that is chief, so
    // chief is looked up in the inner backend.
    inner->template_name = "hub";
    const PanePtr chief_pane = inner->first_pane();
    inner->role_panes = {{"chief", chief_pane}};
    EXPECT_EQ(hub->find_role_pane({.marker = root, .role = "chief", .instance = "i1"}), chief_pane);
    const PanePtr ops = hub->find_role_pane({.marker = root, .role = "ops", .instance = "i1"});
    ASSERT_TRUE(headless(ops));
    // No state file exists for ops yet: a headless pane is made from role, root and instance
    // alone, without a worker having run.
    EXPECT_EQ(*headless(ops), HeadlessPane("ops", root, "i1"));
    // With no stored template the entry role is chief; an unknown one likewise.
    inner->template_name = "gone";
    EXPECT_EQ(hub->_entry_role(root, std::nullopt), "chief");
    inner->template_name.reset();
    EXPECT_EQ(hub->_entry_role(root, std::nullopt), "chief");
    // The second value tells whether the role is isolated; without a stored template it is true.
    EXPECT_EQ(hub->_pane_config(root, std::nullopt, "reviewer").second, true);

    inner->template_name = "hub";
    const auto [reviewer, isolate] = hub->_pane_config(root, std::nullopt, "reviewer");
    // The panes of the template are in a fixed order, and this check relies on reviewer being the
    // sixth; moving a pane in the template breaks it.
    EXPECT_EQ(reviewer, config::get_template("hub").panes[5]);
    EXPECT_TRUE(isolate);

    // Listing: the inner panes, then one headless pane per state file, by name; logs are not listed.
    headless::save_state(root, "", "implementer", {});
    // Saved after implementer but expected before it in the list, which shows that the order comes
    // from the names and not from the time of writing.
    headless::save_state(root, "", "analyst", {});
    files::write_text(headless::_log_path(root, "", "implementer", 1), "");
    const std::vector<RolePane> panes = hub->each_pane({.marker = root});
    ASSERT_EQ(panes.size(), 3u);
    EXPECT_EQ(panes[0].pane, chief_pane);
    EXPECT_EQ(panes[1].role, "analyst");
    EXPECT_EQ(*headless(panes[2].pane), HeadlessPane("implementer", root, ""));
    // State files belong to one instance: "other" has none, so only the pane of the inner backend
    // is left.
    EXPECT_EQ(hub->each_pane({.marker = root, .instance = "other"}).size(), 1u);
}

TEST_F(HubBackendTest, WindowOperationsPassStraightToTheInnerBackend) {
    inner->windows = {"w1"};
    const std::vector<WindowPtr> listed = hub->list_windows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->instance, "w1");
    hub->close_window_if_empty(listed[0]);
    // Exactly these two calls in this order: the hub adds no lookups of its own around them.
    EXPECT_THAT(inner->calls, ElementsAre("list_windows", "close_window_if_empty w1"));
}

TEST_F(HubBackendTest, HeadlessPanesNeverReachTheInnerBackend) {
    const PanePtr pane = std::make_shared<const HeadlessPane>("planner", root, "");
    LogCapture logs;
    hub->activate_pane(pane);
    hub->run_shell(pane, "ls -l");
    // The dropped command is named in the warning, since nothing else would show that it was not
    // run.
    EXPECT_EQ(logs.count("hub: run_shell called on a headless pane; ignored: ls -l"), 1u);
    EXPECT_FALSE(hub->retune_role("planner", pane, {.model = "m", .effort = std::nullopt}));
    EXPECT_FALSE(hub->reset_input(pane));
    const config::Template eight = config::get_template("hub");
    EXPECT_FALSE(hub->relaunch_role("planner", pane, {.marker = root, .instance = "", .root = root, .template_ = eight}));
    // Even the entry pane, which is a real one, is not retuned: the answer is false and the inner
    // backend is not asked.
    EXPECT_FALSE(hub->retune_role("chief", inner->first_pane(), {.model = "m", .effort = std::nullopt}));
    const PanePtr revealed = hub->reveal_role(
        {.marker = root, .instance = "i1", .root = root, .template_ = eight, .role = "planner", .source = pane});
    // The revealed pane takes its instance from the request, i1, and not from the source pane,
    // whose instance is empty.
    EXPECT_EQ(*headless(revealed), HeadlessPane("planner", root, "i1"));
    // Has to stand before the calls for the entry pane below, which do leave records.
    EXPECT_TRUE(inner->calls.empty());

    // The entry pane goes through, hubified.
    hub->reveal_role({.marker = root, .instance = "i1", .root = root, .template_ = eight, .role = "chief", .source = pane});
    ASSERT_TRUE(inner->revealed_template);
    // Unlike build_workspace, a reveal hands over the other panes of the template too, and the one
    // checked next is unchanged; only the entry pane is rewritten.
    EXPECT_EQ(inner->revealed_template->panes[0], hub->_hubify_entry_pane(eight.panes[0], root, "i1"));
    EXPECT_EQ(inner->revealed_template->panes[1], eight.panes[1]);
    hub->run_shell(inner->first_pane(), "ls");
    hub->send_role_prompt("chief", inner->first_pane(), {.text = "hello", .submit = true});
    EXPECT_THAT(inner->calls, ElementsAre("reveal_role chief -> B", "run_shell A ls", "send_role_prompt chief A submit hello"));
}

TEST_F(HubBackendTest, NoticesGoToTheEntryPaneOrAreDroppedWithAWarning) {
    LogCapture logs;
    // No role panes are set yet, so the lookup of chief fails; the notice is not kept for later,
    // and its text goes into the warning.
    hub->_notify_chief(root, std::nullopt, "[hub] x done: y");
    EXPECT_EQ(logs.count("hub: entry role 'chief' pane not found; notification dropped: [hub] x done: y"), 1u);
    inner->role_panes = {{"chief", inner->first_pane()}};
    // With the pane present the same notice is typed and submitted, so the agent in it gets it as
    // a prompt.
    hub->_notify_chief(root, std::nullopt, "[hub] x done: y");
    EXPECT_EQ(inner->calls.back(), "send_role_prompt chief A submit [hub] x done: y");
}

// A notice into an entry pane that another of the tool's writers kept past the lock's wait is not
// typed, and not taken for done: a stopped worker stays unrecorded and its heartbeat stays due, so
// the next pass types them.
TEST_F(HubBackendTest, AWorkersDigestAndHeartbeatWaitForAnEntryPaneAnotherWriterKept) {
    clock::FakeClock clock;
    const std::optional<process::ProcessStatus> me = process::process_status(::getpid());
    ASSERT_TRUE(me && me->started_at);
    // The wall clock is set to 400 seconds after the start of this process, which later plays a
    // worker; 400 is past the five minutes after which a heartbeat is due.
    clock.set_wall(*me->started_at + 400);
    auto owned = std::make_unique<InnerBackend>("tmux");
    InnerBackend& entry = *owned;
    // A hub of its own, because the fake clock can only be given when the hub is built.
    HubBackend watched(std::move(owned), HubOptions{.clock = &clock});
    entry.template_name = "hub";
    entry.role_panes = {{"chief", entry.first_pane()}};
    // One round of the watcher for one role. The age of a worker does not come from .now, which is
    // 0 here, but from the clock given to the hub.
    const auto pass = [&](const std::string& role) {
        watched.check_pane_stall(std::make_shared<const HeadlessPane>(role, root, ""),
                                 {.role = role, .previous = std::nullopt, .now = 0, .stall_after_seconds = 600});
    };
    // Picks out the typed prompts, so other calls recorded by the inner backend do not upset the
    // counts.
    const auto typed = [&] {
        std::vector<std::string> texts;
        for (const std::string& call : entry.calls) {
            if (call.starts_with("send_role_prompt")) texts.push_back(call);
        }
        return texts;
    };

    // A worker whose process ended after writing its marker; one still running for over five minutes.
    const pid_t ended = ::fork();
    // The child leaves through _exit so that it runs none of the test program's exit handlers; the
    // parent then reaps it, after which the pid no longer names a live process.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    // The file still says "running" for a process that has ended: the state the watcher has to
    // notice and settle.
    headless::save_state(root, "", "planner",
                         {.pid = ended, .status = "running", .started_at = *me->started_at - 10});
    // The directory must exist before the marker is written into it. The text of the marker,
    // without its line feed, is what the digest names later.
    files::make_dirs(state::session_marker_dir(root, std::nullopt));
    files::write_text(state::done_marker_path(root, "planner", std::nullopt), "docs/plan.md\n");
    // This very process serves as the live worker; its pid and its real start time are stored
    // together, so the two agree.
    headless::save_state(root, "", "researcher",
                         {.pid = ::getpid(), .status = "running", .started_at = *me->started_at});

    // Holds the entry pane as another writer would, so both passes below have to wait for it and
    // give up.
    testing::PaneHeldElsewhere other(root, std::nullopt, "chief");
    ASSERT_TRUE(other.held());
    pass("planner");
    pass("researcher");
    EXPECT_THAT(typed(), ::testing::IsEmpty());
    // Had the state become "done" here, no later pass would type the digest and the chief would
    // never hear of it.
    EXPECT_EQ(headless::load_state(root, "", "planner").status, "running");
    EXPECT_FALSE(headless::load_state(root, "", "researcher").last_heartbeat_at);

    other.release();
    pass("planner");
    pass("researcher");
    // The second round must add nothing: the planner is recorded as done, and the researcher's
    // heartbeat was stamped at a clock that has not moved since.
    pass("planner");
    pass("researcher");
    ASSERT_EQ(typed().size(), 2u);
    EXPECT_EQ(typed()[0], "send_role_prompt chief A submit [hub] planner done: docs/plan.md");
    EXPECT_THAT(typed()[1], ::testing::StartsWith("send_role_prompt chief A submit [hub] researcher still running ("));
    EXPECT_EQ(headless::load_state(root, "", "planner").status, "done");
    // The stamp is the hub's clock time, written only now that the heartbeat was really typed.
    EXPECT_EQ(headless::load_state(root, "", "researcher").last_heartbeat_at, clock.wall());
}

TEST_F(HubBackendTest, MaxItemsComesFromTheEnvironmentAndABadValueSendsNothing) {
    ::setenv("ZEMBREL_MAX_ITEMS", "seven", 1);
    // A value that is no number is refused with an exception; there is no fall back to a default.
    EXPECT_THROW(hub->dispatch_worker(root, std::nullopt, "planner", "x"), InvalidValue);
    ::setenv("ZEMBREL_MAX_ITEMS", "", 1);
    // A variable that is set but empty counts as a bad value, not as an unset one.
    EXPECT_THROW(hub->dispatch_worker(root, std::nullopt, "planner", "x"), InvalidValue);
    // The state still equals a default one, so the refusal came before anything about a worker was
    // recorded.
    EXPECT_EQ(headless::load_state(root, "", "planner"), headless::WorkerState{});
}

}  // namespace
}  // namespace zembrel::backends::hub
