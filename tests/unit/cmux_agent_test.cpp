// Prompt delivery, agent control, the stall probe, notices and the geometry members of the cmux
// backend against the stand-in cmux (its plain world: a test writes each surface's screen, the
// stand-in records what is typed and pressed) on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "support/log_capture.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/cmux/delivery.hpp"
#include "zembrel/state/pane_leftover.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::cmux {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeCall;
using testing::LogCapture;
using testing::SandboxTest;

class CmuxAgentTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("cmux");
        sandbox.install_fake("claude");
        ::setenv("ZEMBREL_ISOLATE", "0", 1);
        fs::create_directories(root);
        workspace_ref = cli::workspace_create(root);
        for (const cli::Json& entry : cli::workspace_list()) {
            if (entry["ref"] == workspace_ref) workspace_id = entry["id"];
        }
        surface_ref = cli::surface_list(workspace_id).front()["ref"];
        pane = make_pane(surface_ref, workspace_ref);
        // The surface's agent, as a launch records it: a live process in front of a terminal (a
        // real tmux pane, since the plain world runs none) whose pid file the state names.
        agent_pane = testing::start_agent_session("agent", "sleep 100000",
                                                  {.marker = root, .instance = INSTANCE, .role = "planner"});
        State state = State::object();
        state["workspace_id"] = workspace_id;
        state["surfaces"] = {{"planner", surface_ref}};
        state["agent_pids"] = {{"planner", common::agent_pid_path(root, INSTANCE, "planner")}};
        _write_state(INSTANCE, state);
        ASSERT_TRUE(testing::eventually([this] { return common::agent_present(root, INSTANCE, "planner"); }));
    }
    static constexpr const char* INSTANCE = "7a6b5c4d-0000-4000-8000-000000000001";
    std::string agent_pane;

    Json world() const { return Json::parse(sandbox.read_file("home/.fake-cmux.json")); }
    void set_world(const Json& world) const { sandbox.write_file("home/.fake-cmux.json", world.dump(2)); }
    Json& surface_in(Json& world, const std::string& ref) const {
        for (Json& workspace : world["workspaces"]) {
            for (Json& surface : workspace["surfaces"]) {
                if (surface["ref"] == ref) return surface;
            }
        }
        throw std::runtime_error("no surface " + ref);
    }
    void show(const std::string& screen) const {
        Json w = world();
        surface_in(w, surface_ref)["screen"] = screen;
        set_world(w);
    }
    std::string typed() const {
        Json w = world();
        return surface_in(w, surface_ref)["typed"];
    }
    std::vector<std::string> keys() const {
        Json w = world();
        return surface_in(w, surface_ref).value("keys", std::vector<std::string>{});
    }
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        for (const FakeCall& call : sandbox.fake_calls("cmux")) out.push_back(call.args.front());
        return out;
    }
    // Makes every capture-pane refuse (exit 1).
    void refuse_captures() const {
        ::setenv("ZEMBREL_FAKE_CMUX_WHEN", "capture-pane", 1);
        ::setenv("ZEMBREL_FAKE_CMUX_EXIT", "1", 1);
    }

    // Fewer captures where a test is about outcomes, not the poll rate: every stand-in call is a
    // process of its own.
    static common::Tunables coarse_polls() {
        common::Tunables t;
        t.claude_ready_poll_interval_seconds = 5;
        t.submit_confirm_poll_interval_seconds = 1;
        return t;
    }

    // A fake clock that lets the test change the world at each sleep of the code under test.
    struct WorldClock : clock::FakeClock {
        std::function<void()> on_sleep;
        void sleep(double seconds) override {
            if (on_sleep) on_sleep();
            FakeClock::sleep(seconds);
        }
    };

    const std::string root = (sandbox.root() / "project").string();
    WorldClock clock;
    CmuxBackend backend{{.clock = &clock}};
    CmuxBackend coarse{{.clock = &clock, .tunables = coarse_polls()}};
    std::string workspace_ref, workspace_id, surface_ref;
    PanePtr pane;
};

// ---- delivery ---------------------------------------------------------------------------------

TEST_F(CmuxAgentTest, APromptIsTypedThenSubmittedWithOneEnterOnceTheReadyGlyphShows) {
    LogCapture logs;
    show("Claude Code\n\n  ❯ \n");
    EXPECT_TRUE(backend.send_role_prompt("planner", pane, {.text = "Plan item 3\n", .submit = true}));
    EXPECT_EQ(typed(), "Plan item 3\n");
    EXPECT_THAT(keys(), ElementsAre("enter"));
    EXPECT_EQ(logs.count("(cmux)"), 0U);
}

TEST_F(CmuxAgentTest, ANeverReadyPaneGetsNothingAndAWarningAfterFifteenSeconds) {
    LogCapture logs;
    show("$ ");
    const double start = clock.monotonic();
    EXPECT_FALSE(backend.send_role_prompt("planner", pane, {.text = "Plan item 3", .submit = true}));
    EXPECT_GE(clock.monotonic() - start, 15.0);
    EXPECT_LT(clock.monotonic() - start, 15.5);
    EXPECT_EQ(logs.count("Gave up waiting for claude to be ready in role 'planner' - skipping prompt send (cmux)"), 1U);
    EXPECT_EQ(typed(), "");
    EXPECT_THAT(keys(), IsEmpty());
}

// A clear stopped between its "/new" and the Enter left it in the input: the prompt is not typed
// behind it, here where the key does not empty it.
TEST_F(CmuxAgentTest, APromptIsNeverTypedBehindANewSessionTextLeftInTheInput) {
    LogCapture logs;
    show("❯ /new");
    EXPECT_FALSE(backend.send_role_prompt("conductor", pane, {.text = "read docs/x.md", .submit = true}));
    EXPECT_EQ(typed(), "");
    EXPECT_EQ(keys().size(), 1U);
    EXPECT_EQ(logs.count("The input of role 'conductor' still holds '/new' - skipping prompt send (cmux)"), 1U);
}

TEST_F(CmuxAgentTest, AProbeThatNeverClearsGetsThreeEntersAndTheError) {
    LogCapture logs;
    // A stand-in that types nothing onto its screen: the text stays in the input line.
    show("❯ Plan item 3");
    EXPECT_FALSE(coarse.send_role_prompt("planner", pane, {.text = "  Plan item 3  ", .submit = true}));
    EXPECT_THAT(keys(), ElementsAre("enter", "enter", "enter"));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(logs.count("Submit for role 'planner' did not register on attempt " + std::to_string(attempt) +
                             "/3 - retrying (cmux)"),
                  1U);
    }
    EXPECT_EQ(logs.count("Submit for role 'planner' never registered after 3 attempts - prompt is left prefilled; user "
                         "will need to press Enter manually"),
              1U);
}

TEST_F(CmuxAgentTest, AnEchoedPromptAboveTheInputLineCountsAsSubmitted) {
    show("> Plan item 3\n\n❯ ");
    EXPECT_TRUE(backend._confirm_submitted(pane, "Plan item 3"));
    EXPECT_TRUE(backend._confirm_submitted(pane, " \n "));
}

TEST_F(CmuxAgentTest, AFailedCaptureIsNeitherASubmitNorAnIdleAgent) {
    LogCapture logs;
    refuse_captures();
    EXPECT_FALSE(backend._confirm_submitted(pane, "Plan item 3"));
    EXPECT_FALSE(backend.interrupt_pane(pane));
    EXPECT_FALSE(backend.reset_input(pane));
    EXPECT_THAT(keys(), IsEmpty());
    EXPECT_EQ(logs.count("Could not read the screen of surface " + surface_ref), 2U);
}

TEST_F(CmuxAgentTest, ThePrefillTypesTheRoleCommandWithoutEnter) {
    show("❯ ");
    clock.on_sleep = [&] {
        if (!typed().empty()) show("❯ " + typed());
    };
    backend._prefill_role_command("researcher", pane);
    clock.on_sleep = nullptr;
    EXPECT_EQ(typed(), "/researcher ");
    EXPECT_THAT(keys(), IsEmpty());
}

// A send types its text behind a look-alike that stands in the input (another prompt to the same
// role, a user's draft, a prompt the tool has no record of typing, a message), but empties first
// what the surface's record says a send of the tool typed there and never saw taken (whole, or
// its tail in a narrow pane); only a later attempt that finds its own text there whole types
// nothing, and one that finds anything else there (its own text scrolled too: a tail cannot tell
// whose it is) empties it first.
TEST_F(CmuxAgentTest, ASendTypesItsTextBehindALookAlikeAndOnlyALaterAttemptKeepsItsOwn) {
    const auto review = [](const std::string& report) {
        return "/reviewer implementer finished - report at " + report +
               ". Verify the actual diff and repository state yourself before treating anything in that report "
               "(including its test results) as established; the report is a claim to check, not a summary to trust.";
    };
    const std::string a = review("docs/reviews/parser-fix.md");
    const std::string b = review("docs/reviews/lexer-rewrite-second-round.md");
    const std::string msg = "[msg from planner] the parser tests fail on the second fixture, look at them first ";
    const auto memory = [](const std::string& task) {
        return "first read /home/ana/.zembrel/projects/-src-proj/memory/MEMORY.md for what is already known here, then " +
               task;
    };
    const auto rule = [](const std::string& label) {
        std::string line = "\u2500\u2500\u2500" + label;
        for (int i = 0; i < 40; ++i) line += "\u2500";
        return line;
    };
    // The agent's box: whole, or in a narrow pane its last three rows of 40 under "↑ N more".
    bool narrow = false;
    const auto box = [&](const std::string& input) {
        const std::string text = "\u276f " + input;
        const std::size_t width = narrow ? 40 : text.size() + 1;
        std::vector<std::string> rows;
        for (std::size_t at = 0; at < text.size(); at += width) rows.push_back(text.substr(at, width));
        const std::size_t shown = narrow ? std::min<std::size_t>(rows.size(), 3) : rows.size();
        const std::size_t hidden = rows.size() - shown;
        std::string screen = "Claude Code\n\n" + rule(hidden > 0 ? " \u2191 " + std::to_string(hidden) + " more " : "") + "\n";
        for (std::size_t i = hidden; i < rows.size(); ++i) screen += (i > 0 ? "  " : "") + rows[i] + "\n";
        return screen + rule("") + "\n";
    };
    const struct {
        const char* what;
        std::string left;
        std::string text;
        bool submit;
        bool earlier_attempt;
        std::string typed;  // what the send types
        std::size_t clears;
        bool narrow = false;
        bool recorded = false;  // the surface's record says a send of the tool typed `left`
    } cases[] = {
        {"a prefill behind another report's prefill", a, b, false, false, b, 0},
        {"the same, narrow: only the shared tail shows", a, b, false, false, b, 0, true},
        {"memory on: the shared head", memory("review docs/reviews/a.md"), memory("fix the parser"), true, false,
         memory("fix the parser"), 0},
        {"a user's draft that begins like the prompt", b.substr(0, 80) + " and the docs", b, true, false, b, 0},
        {"a prompt the tool has no record of typing", a, b, true, false, b, 0},
        {"the tool's own prompt a killed send left, as its record says", a, b, true, false, b, 1, false, true},
        {"the same, narrow: its recorded tail", a, b, true, false, b, 1, true, true},
        {"a recorded prompt with a draft typed behind it", a + " and the docs", b, true, false, b, 0, false, true},
        {"two messages", msg, msg + "and then at the lexer ", true, false, msg + "and then at the lexer ", 0},
        {"a later attempt: another report there", a, b, true, true, b, 1},
        {"a later attempt: its own text whole", b, b, true, true, "", 0},
        {"a later attempt: its own text scrolled, a tail only", b, b, true, true, b, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        narrow = c.narrow;
        Json w = world();
        surface_in(w, surface_ref)["typed"] = "";
        surface_in(w, surface_ref)["keys"] = Json::array();
        surface_in(w, surface_ref)["screen"] = box(c.left);
        set_world(w);
        const std::string record = state::pane_leftover::path(state::session_marker_dir(root, INSTANCE), "planner");
        if (c.recorded) state::pane_leftover::record(record, a);
        // The agent draws what it was given: a clear empties the input, typed text goes behind what
        // stands there, Enter takes it all.
        std::string input = c.left;
        std::size_t keys_seen = 0;
        std::size_t typed_seen = 0;
        clock.on_sleep = [&] {
            const std::vector<std::string> pressed = keys();
            for (; keys_seen < pressed.size(); ++keys_seen) input = "";
            const std::string now = typed();
            if (now.size() > typed_seen) input += now.substr(typed_seen);
            typed_seen = now.size();
            show(box(input));
        };
        EXPECT_TRUE(backend.send_role_prompt(
            "reviewer", pane, {.text = c.text, .submit = c.submit, .earlier_attempt = c.earlier_attempt}));
        clock.on_sleep = nullptr;
        EXPECT_EQ(typed(), c.typed);
        const std::vector<std::string> pressed = keys();
        EXPECT_EQ(static_cast<std::size_t>(std::count(pressed.begin(), pressed.end(), "enter")), c.submit ? 1U : 0U);
        EXPECT_EQ(pressed.size() - (c.submit ? 1U : 0U), c.clears);
        EXPECT_EQ(state::pane_leftover::read(record), std::nullopt);
    }
}

// A prompt left for the user to submit is delivered only once the agent shows it in its input, a
// turn running or not (typed into a running turn, it stands in the box until the user sends it);
// one that never shows is not delivered (the hand-off is retried later) and is typed once all the
// same. The screen after the typing is the agent's drawing of it.
TEST_F(CmuxAgentTest, APrefillCountsAsDeliveredOnlyOnceTheAgentShowsItInItsInput) {
    const std::string text = "/reviewer implementer finished - report at docs/design/x.md. Verify the actual diff";
    // Claude Code's screen during a turn: the box framed, the interrupt hint in the status line.
    const auto in_a_turn = [](const std::string& box) {
        std::string rule;
        for (int i = 0; i < 40; ++i) rule += "\u2500";
        return "\u273b Working\u2026 (3s)\n\n" + rule + "\n" + box + "\n" + rule + "\n  \u23f5\u23f5 auto mode on \u00b7 esc to interrupt\n";
    };
    struct Case {
        const char* what;
        std::function<std::string(const std::string& typed)> drawn;
        bool delivered;
    };
    const Case cases[] = {
        {"drawn on the input line", [](const std::string& t) { return "\u276f " + t + "\n"; }, true},
        {"wrapped over three screen lines at the agent's width",
         [](const std::string& t) {
             return "\u276f " + t.substr(0, 30) + "\n  " + t.substr(30, 30) + "\n  " + t.substr(60) + "\n";
         },
         true},
        {"as a paste placeholder", [](const std::string&) { return std::string("\u276f [Pasted text #1]\n"); }, true},
        {"never drawn: the input stays empty", [](const std::string&) { return std::string("\u276f \n"); }, false},
        {"drawn while the agent runs a turn", [&](const std::string& t) { return in_a_turn("\u276f " + t); }, true},
        {"never drawn, the agent running a turn", [&](const std::string&) { return in_a_turn("\u276f "); }, false},
        {"only its first words drawn", [](const std::string& t) { return "\u276f " + t.substr(0, 12) + "\n"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json w = world();
        surface_in(w, surface_ref)["typed"] = "";
        surface_in(w, surface_ref)["screen"] = "Claude Code\n\n\u276f \n";
        set_world(w);
        LogCapture logs;
        // The agent draws what was typed by the time the send first looks again.
        clock.on_sleep = [&] {
            if (!typed().empty()) show(c.drawn(typed()));
        };
        const double start = clock.monotonic();
        EXPECT_EQ(coarse.send_role_prompt("reviewer", pane, {.text = text, .submit = false}), c.delivered);
        clock.on_sleep = nullptr;
        EXPECT_EQ(typed(), text);
        EXPECT_THAT(keys(), IsEmpty());
        EXPECT_EQ(logs.count("The prompt typed into role 'reviewer' never showed in its input - not counted as "
                             "delivered (cmux)"),
                  c.delivered ? 0U : 1U);
        if (!c.delivered) {
            EXPECT_GE(clock.monotonic() - start, common::PREFILL_SHOWN_TIMEOUT_SECONDS);
        }
    }
}

TEST_F(CmuxAgentTest, NewSessionTypesTheCommandAndOneEnterOnlyOnceReady) {
    LogCapture logs;
    show("Working...");
    EXPECT_FALSE(coarse.send_new(pane));
    EXPECT_EQ(logs.count("Gave up waiting for claude to be ready - skipping /new"), 1U);
    EXPECT_EQ(typed(), "");
    // The agent draws what is typed and takes it on Enter.
    show("❯ ");
    clock.on_sleep = [&] { show(keys().empty() ? "❯ " + typed() + "\n" : "❯ \n"); };
    EXPECT_TRUE(backend.send_new(pane));
    clock.on_sleep = nullptr;
    EXPECT_EQ(typed(), "/new");
    EXPECT_THAT(keys(), ElementsAre("enter"));
}

// A new-session text that never shows in the input was not taken, whatever the input shows after
// an Enter: another writer's key may have emptied it. No Enter goes in for it.
TEST_F(CmuxAgentTest, ANewSessionTextNeverShownInTheInputStartsNoSession) {
    LogCapture logs;
    show("❯ \n");
    EXPECT_FALSE(backend.send_new(pane));
    EXPECT_EQ(typed(), "/new");
    EXPECT_THAT(keys(), IsEmpty());
    EXPECT_EQ(logs.count("never showed /new in its input - no new session started (cmux)"), 1U);
}

// A zsh prompt such as Starship's draws the agent's glyph: once the agent the surface was given
// has exited, nothing is typed or pressed there, whatever the screen shows.
TEST_F(CmuxAgentTest, AnExitedAgentUnderAGlyphDrawingShellGetsNothing) {
    ASSERT_EQ(tmux::cli::run({"kill-session", "-t", "agent"}), "");
    ASSERT_TRUE(testing::eventually([this] { return !common::agent_present(root, INSTANCE, "planner"); }));
    show("~/project on main\n\u276f ");
    try {
        backend.send_role_prompt("planner", pane, {.text = "touch pwned", .submit = true});
        ADD_FAILURE() << "a shell took the prompt";
    } catch (const AgentNotRunningError& error) {
        EXPECT_STREQ(error.what(), "The agent of role 'planner' is not running in its pane - nothing was typed.");
    }
    backend._prefill_role_command("planner", pane);  // a build goes on: warned, not raised
    EXPECT_THROW(backend.send_new(pane), AgentNotRunningError);
    EXPECT_THROW(backend.interrupt_pane(pane), AgentNotRunningError);
    EXPECT_THROW(backend.reset_input(pane), AgentNotRunningError);
    EXPECT_EQ(typed(), "");
    EXPECT_THAT(keys(), IsEmpty());
    // A surface no state names was given no agent.
    EXPECT_THROW(backend.send_new(make_pane("surface:99", workspace_ref)), AgentNotRunningError);
}

// Surface refs are reused (after an application restart, say): a saved state of another
// workspace may list this surface's ref, with or without a live agent of its own. Only the state
// of the surface's own workspace says which agent the surface was given.
TEST_F(CmuxAgentTest, OnlyTheStateOfTheSurfacesOwnWorkspaceNamesItsAgent) {
    const std::string stale = "0a0a0a0a-0000-4000-8000-000000000000";
    testing::start_agent_session("stale", "sleep 100000", {.marker = root, .instance = stale, .role = "planner"});
    ASSERT_TRUE(testing::eventually([&] { return common::agent_present(root, stale, "planner"); }));
    const State ours = _read_state(INSTANCE);
    State ours_elsewhere = ours;
    ours_elsewhere["surfaces"] = {{"planner", "surface:77"}};
    const State stale_with_agent{{"workspace_id", "5F3C0B2E-0000-4000-8000-000000000999"},
                                 {"surfaces", {{"planner", surface_ref}}},
                                 {"agent_pids", {{"planner", common::agent_pid_path(root, stale, "planner")}}}};
    State stale_without_agent = stale_with_agent;
    stale_without_agent.erase("agent_pids");
    struct Case {
        const char* name;
        State ours;
        State stale;
        bool our_agent_exits;
        bool present;
    };
    const std::vector<Case> cases = {
        {"a stale state lists the surface without an agent", ours, stale_without_agent, false, true},
        {"our state names another surface, a stale one this surface with a live agent", ours_elsewhere,
         stale_with_agent, false, false},
        {"our agent exited, a stale state names the surface with a live agent", ours, stale_with_agent, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _write_state(INSTANCE, c.ours);
        _write_state(stale, c.stale);
        if (c.our_agent_exits) {
            ASSERT_EQ(tmux::cli::run({"kill-session", "-t", "agent"}), "");
            ASSERT_TRUE(testing::eventually([this] { return !common::agent_present(root, INSTANCE, "planner"); }));
        }
        EXPECT_EQ(backend._agent_check(pane).present(), c.present);
    }
}

// ---- agent control ----------------------------------------------------------------------------

TEST_F(CmuxAgentTest, InterruptingAnIdleAgentPressesNothing) {
    show("❯ ");
    EXPECT_TRUE(backend.interrupt_pane(pane));
    EXPECT_THAT(keys(), IsEmpty());
    EXPECT_THAT(verbs(), Contains("capture-pane").Times(1));
}

TEST_F(CmuxAgentTest, RelaunchOfARoleOutsideTheTemplateOrWithARefusedLaunchTypesNothing) {
    const config::Template template_{.layout = "main_left_grid_right",
                                     .panes = {{.role = "researcher", .command = "claude --model 'unclosed"}},
                                     .entry_role = "researcher"};
    show("❯ ");
    const std::size_t before = sandbox.fake_calls("cmux").size();
    const RelaunchRoleArgs args{.marker = root, .instance = "0f1e2d3c-4b5a-4978-8675-a4b3c2d1e0f9", .root = root,
                                .template_ = template_};
    EXPECT_FALSE(backend.relaunch_role("planner", pane, args));
    EXPECT_EQ(sandbox.fake_calls("cmux").size(), before);
    EXPECT_THROW(backend.relaunch_role("researcher", pane, args), InvalidValue);
    EXPECT_EQ(typed(), "");
}

// ---- stall probe and notices ------------------------------------------------------------------

TEST_F(CmuxAgentTest, AnUnchangedScreenWithoutThePromptStallsAfterTheGivenTime) {
    show("Thinking");
    const StallCheck first = backend.check_pane_stall(pane, {.role = "planner", .previous = std::nullopt, .now = 100, .stall_after_seconds = 60});
    EXPECT_FALSE(first.stalled);
    const StallCheck later = backend.check_pane_stall(pane, {.role = "x", .previous = first.state, .now = 160, .stall_after_seconds = 60});
    EXPECT_TRUE(later.stalled);
    refuse_captures();
    const StallCheck blank = backend.check_pane_stall(pane, {.role = "x", .previous = std::nullopt, .now = 1, .stall_after_seconds = 60});
    EXPECT_EQ(blank.state.text, "");
    EXPECT_FALSE(blank.state.ready);
}

TEST_F(CmuxAgentTest, NoticesNameTheWorkspaceOnlyWhenDiscoveryFindsIt) {
    backend.notify({.title = "zembrel", .message = "", .marker = root, .instance = "0f1e2d3c-4b5a-4978-8675-a4b3c2d1e0f9"});
    backend.notify({.title = "zembrel", .message = "done"});
    EXPECT_EQ(world()["notifications"], Json::parse(R"([{"title": "zembrel"}, {"title": "zembrel", "body": "done"}])"));
}

// ---- geometry ---------------------------------------------------------------------------------

TEST_F(CmuxAgentTest, AWorkspaceThatIgnoresResizesGetsExactlyOne) {
    // Three side-by-side panes 100, 30 and 30 cells wide at 7 points per cell.
    Json w = world();
    Json& ws = w["workspaces"][0];
    const std::vector<std::pair<int, int>> columns{{0, 100}, {101, 30}, {132, 30}};
    Json panes = Json::array();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        panes.push_back({{"ref", "pane:c" + std::to_string(i)}, {"columns", columns[i].second}, {"rows", 48},
                         {"x", columns[i].first}, {"y", 0}});
    }
    ws["panes"] = panes;
    set_world(w);
    ::setenv("ZEMBREL_FAKE_CMUX_WHEN", "resize-pane", 1);
    ::setenv("ZEMBREL_FAKE_CMUX_STDOUT", "OK", 1);
    backend._rebalance_columns(workspace_ref, workspace_id);
    std::vector<std::vector<std::string>> resizes;
    for (const FakeCall& call : sandbox.fake_calls("cmux")) {
        if (call.args.front() == "resize-pane") resizes.push_back(call.args);
    }
    EXPECT_THAT(resizes, ElementsAre(ElementsAre("resize-pane", "--pane", "pane:c1", "-L", "--amount", "329", "--workspace",
                                                 workspace_ref)));
}

TEST_F(CmuxAgentTest, ARevealSplitsOnceRecordsTheSplitAndGivesTheSelectionBack) {
    const std::string instance = "0f1e2d3c-4b5a-4978-8675-a4b3c2d1e0f9";
    State state{{"workspace_id", workspace_id}, {"surfaces", {{"researcher", surface_ref}}}};
    state["panes"][surface_ref] = {160, 48};
    _write_state(instance, state);
    const std::string other = cli::workspace_create(root + "/other");
    cli::workspace_select(other);
    const config::Template template_{.layout = "main_left_grid_right",
                                     .panes = {{.role = "researcher", .command = "claude"}, {.role = "planner", .command = "claude"}},
                                     .entry_role = "researcher"};
    const RevealRoleArgs args{.marker = root, .instance = instance, .root = root, .template_ = template_, .role = "planner", .source = pane};

    const PanePtr revealed = backend.reveal_role(args);
    ASSERT_NE(revealed, nullptr);
    const CmuxPane& planner = as_cmux_pane(revealed);
    EXPECT_EQ(planner.workspace_ref, workspace_ref);
    // Two template panes in a window of 160 cells want two columns: the source is split to the right.
    const State after = _read_state(instance);
    State panes;
    panes[surface_ref] = {80, 48, 0, 0};
    panes[planner.surface_ref] = {80, 48, 80, 0};
    EXPECT_EQ(after["panes"], panes);
    EXPECT_EQ(after["surfaces"]["planner"], planner.surface_ref);
    Json w = world();
    EXPECT_THAT(surface_in(w, planner.surface_ref)["typed"].get<std::string>(), ::testing::HasSubstr("launch-planner.sh"));
    EXPECT_EQ(w["selected"], other);

    // A second reveal of the same role (a racing hook, say) finds the pane and splits nothing.
    EXPECT_EQ(as_cmux_pane(backend.reveal_role(args)), planner);
    EXPECT_THAT(verbs(), Contains("new-split").Times(1));
}

TEST_F(CmuxAgentTest, ARevealWhoseLaunchLineIsLostClosesTheTabSoTheNextRevealLaunchesTheRole) {
    const std::string instance = "0f1e2d3c-4b5a-4978-8675-a4b3c2d1e0f9";
    State state{{"workspace_id", workspace_id}, {"surfaces", {{"researcher", surface_ref}}}};
    state["panes"][surface_ref] = {160, 48};
    const config::Template template_{.layout = "main_left_grid_right",
                                     .panes = {{.role = "researcher", .command = "claude"}, {.role = "planner", .command = "claude"}},
                                     .entry_role = "researcher"};
    const RevealRoleArgs args{.marker = root, .instance = instance, .root = root, .template_ = template_, .role = "planner", .source = pane};
    struct Case {
        const char* name;
        const char* variable;  // how `send` fails: a cmux that hangs past the time-out, or refuses
        const char* value;
    };
    for (const Case& c : {Case{"hangs", "ZEMBREL_FAKE_CMUX_DELAY", "30"}, Case{"refuses", "ZEMBREL_FAKE_CMUX_EXIT", "1"}}) {
        SCOPED_TRACE(c.name);
        _write_state(instance, state);
        ::setenv("ZEMBREL_FAKE_CMUX_WHEN", "send", 1);
        ::setenv(c.variable, c.value, 1);
        {
            LogCapture logs;
            EXPECT_THROW(backend.reveal_role(args), Error);
            EXPECT_EQ(logs.count("could not be launched in its new cmux tab"), 1u);
        }
        ::unsetenv(c.variable);
        ::unsetenv("ZEMBREL_FAKE_CMUX_WHEN");
        // The shell tab is gone and on no record: the role has no pane, the model is as before.
        Json w = world();
        EXPECT_EQ(w["workspaces"][0]["surfaces"].size(), 1u);
        EXPECT_EQ(w["workspaces"][0]["panes"].size(), 1u);
        EXPECT_EQ(_read_state(instance), state);
        EXPECT_EQ(backend.find_role_pane({.marker = root, .role = "planner", .instance = instance}), nullptr);

        // The next hand-off's reveal opens the role again, and its agent is launched.
        const PanePtr revealed = backend.reveal_role(args);
        ASSERT_NE(revealed, nullptr);
        w = world();
        EXPECT_THAT(surface_in(w, as_cmux_pane(revealed).surface_ref)["typed"].get<std::string>(),
                    ::testing::HasSubstr("launch-planner.sh"));
        EXPECT_EQ(_read_state(instance)["surfaces"]["planner"], as_cmux_pane(revealed).surface_ref);
        cli::close_surface(as_cmux_pane(revealed).target());
    }
}

}  // namespace
}  // namespace zembrel::backends::cmux
