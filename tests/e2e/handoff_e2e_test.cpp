// The hand-off loop in a real tmux with the fake claude in the panes: a workspace built by the
// main command, the implementer's agent writing its ".done" marker, its Stop hook running the
// built `zembrel-handoff`, and the reviewer's pane opened and given the prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_pane.hpp"
#include "support/conductor_steps.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/input_box.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process_info.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string EXPECTED_REVIEW =
    "/reviewer implementer finished - report at docs/design/x.md. Verify the actual diff and repository state "
    "yourself before treating anything in that report (including its test results) as established; the report "
    "is a claim to check, not a summary to trust.";

class HandoffE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.prepare_fake_workspace(
            "[templates.pair]\nlayout = \"main_left_grid_right\"\nroles = [\"implementer\", \"reviewer\"]\n"
            "entry_role = \"implementer\"\n"
            // The shipped layouts name their roles: an eager workspace needs all five of this one.
            "[templates.five]\nlayout = \"main_left_grid_right\"\n"
            "roles = [\"researcher\", \"planner\", \"principal\", \"implementer\", \"reviewer\"]\n"
            "entry_role = \"implementer\"\n"
            "[templates.lead]\nlayout = \"main_left_grid_right\"\n"
            "roles = [\"conductor\", \"implementer\", \"reviewer\"]\nentry_role = \"conductor\"\n",
            log_path());
        // The Stop hook as the asset sync installs it into the user's Claude settings, which
        // panes that are not isolated read.
        sandbox.write_file("home/.claude/settings.json",
                           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}]}})");
        project = (sandbox.root() / "p").string();
        fs::create_directories(project + "/docs/design");
        std::ofstream(project + "/docs/design/x.md") << "# x\n";
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }

    // The user's Claude settings run the observation hook beside the hand-off, as Claude Code with
    // the role settings does: the panes report their turns, so a delivery is checked.
    void observe_turns() {
        sandbox.write_file("home/.claude/settings.json",
                           R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}],)"
                           R"( "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "zembrel-observe"}]}]}})");
    }

    RunResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", "zembrel"});
        return run_program(args);
    }


    std::vector<Json> hook_runs(const std::string& role) const {
        std::vector<Json> runs;
        for (const Json& event : agent_events(log_path(), "hook")) {
            if (event.value("role", "") == role && event.value("command", "").find("zembrel-handoff") != std::string::npos) {
                runs.push_back(event);
            }
        }
        return runs;
    }

    std::vector<std::string> journal_events(const std::string& name) const {
        std::vector<std::string> found;
        std::ifstream in(sandbox.session_dir() / "journal.jsonl");
        for (std::string line; std::getline(in, line);) {
            const Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == name) found.push_back(line);
        }
        return found;
    }

    std::string instance() const {
        return pyfmt::strip(tmux({"show-options", "-p", "-v", "-t", role_pane_id("implementer"), "@zb_instance"}).out);
    }
    // The environment a role's pane gives its hooks and helpers.
    void as_role(const std::string& role) const {
        ::setenv("ZEMBREL_ROLE", role.c_str(), 1);
        ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
        ::setenv("ZEMBREL_INSTANCE", instance().c_str(), 1);
    }

    // The texts `role`'s agent took and its new sessions ("<new session>"), in the order it met them.
    std::vector<std::string> texts_and_sessions(const std::string& role) const {
        std::vector<std::string> seen;
        for (const Json& event : files::read_jsonl(log_path())) {
            if (event.value("role", "") != role) continue;
            const std::string kind = event.value("event", "");
            if (kind == "submit") seen.push_back(pyfmt::strip(event.value("text", "")));
            if (kind == "new-session") seen.push_back("<new session>");
        }
        return seen;
    }

    std::vector<std::string> submitted(const std::string& role) const {
        std::vector<std::string> texts;
        for (const Json& event : agent_events(log_path(), "submit")) {
            if (event.value("role", "") == role) texts.push_back(pyfmt::strip(event.value("text", "")));
        }
        return texts;
    }
    std::size_t panes_of(const std::string& role) const {
        std::size_t count = 0;
        for (const std::string& line : pyfmt::splitlines(tmux({"list-panes", "-a", "-F", "#{@zb_role}"}).out)) {
            count += line == role ? 1 : 0;
        }
        return count;
    }
    // Builds the workspace, lazily (the pair) or eagerly (all five roles), and waits until every
    // agent it started shows its prompt.
    void build(bool eager = false, const std::string& lazy_template = "pair") {
        std::vector<std::string> argv{"zembrel", "--tmux", "--template", eager ? "five" : lazy_template, "--no-watchdog"};
        if (eager) argv.push_back("--eager");
        const RunResult built = run_program(argv);
        ASSERT_EQ(built.status, 0) << built.err;
        const std::size_t agents = panes_of("implementer") + panes_of("reviewer") + panes_of("researcher") +
                                   panes_of("planner") + panes_of("principal") + panes_of("conductor");
        ASSERT_TRUE(eventually([&] { return agent_events(log_path(), "ready").size() >= agents; }, 30));
    }

    // A checked hand-off from the implementer, whose agent writes its marker, to a reviewer whose
    // agent loses the first paste it gets; the implementer's marker.
    fs::path hand_off_into_a_reviewer_that_loses_its_first_paste() {
        observe_turns();
        ::setenv("FAKE_AGENT_LOSE_PASTES_reviewer", "1", 1);
        build();
        prompt(role_pane_id("implementer"), "FAKE: done docs/design/x.md");
        return sandbox.session_dir() / "implementer.done";
    }

    void prompt(const std::string& pane, const std::string& text) const {
        ASSERT_EQ(tmux({"send-keys", "-t", pane, "-l", text}).status, 0);
        ASSERT_EQ(tmux({"send-keys", "-t", pane, "Enter"}).status, 0);
    }

    // The reviewer loses the hand-off's paste, and `offset` seconds later the user's own prompt
    // starts a turn there that lasts past the hand-off's check. The implementer's hook, and, when
    // it left the prompt undelivered, one retry as the watchdog makes it, have run; the reviewer's
    // turns are over.
    void lose_the_paste_behind_the_users_long_turn(double offset) {
        const fs::path marker = hand_off_into_a_reviewer_that_loses_its_first_paste();
        ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "paste-lost").empty(); }, 90))
            << sandbox.read_file("agent.jsonl");
        std::this_thread::sleep_for(std::chrono::duration<double>(offset));
        prompt(role_pane_id("reviewer"), "my own question FAKE: busy 20");
        ASSERT_TRUE(eventually([&] { return !hook_runs("implementer").empty(); }, 120)) << sandbox.read_file("agent.jsonl");
        if (!fs::exists(marker.string() + ".handed-off")) {
            as_role("implementer");
            const RunResult retry = run_program({"zembrel-handoff"}, "{}", 120);
            EXPECT_EQ(retry.status, 0) << retry.err;
        }
        ASSERT_TRUE(eventually([&] { return fs::exists(marker.string() + ".handed-off"); }, 30));
        ASSERT_TRUE(eventually([&] { return submitted("reviewer").size() >= 2; }, 60)) << sandbox.read_file("agent.jsonl");
        ASSERT_TRUE(eventually([&] {
            return tmux({"capture-pane", "-p", "-t", role_pane_id("reviewer")}).out.find("esc to") == std::string::npos;
        }, 60));
    }

    // The reviewer took the user's prompt, then the hand-off's, each once; the hand-off was
    // journaled once, after its prompt was taken, and nothing told the user to re-send it.
    void expect_the_review_taken_once_after_the_users_prompt() const {
        const std::vector<std::string> taken = submitted("reviewer");
        ASSERT_EQ(taken.size(), 2u) << sandbox.read_file("agent.jsonl");
        EXPECT_THAT(taken[0], HasSubstr("my own question"));
        EXPECT_EQ(taken[1], EXPECTED_REVIEW);
        const std::vector<std::string> handoffs = journal_events("handoff");
        ASSERT_EQ(handoffs.size(), 1u);
        EXPECT_GE(Json::parse(handoffs[0]).value("ts", 0.0), submitted_at("reviewer", EXPECTED_REVIEW));
        EXPECT_TRUE(journal_events("dispatch_failed").empty());
    }

    // When the fake agent logged the submit of `text` in `role`'s pane (0 when it did not).
    double submitted_at(const std::string& role, const std::string& text) const {
        for (const Json& event : agent_events(log_path(), "submit")) {
            if (event.value("role", "") == role && pyfmt::strip(event.value("text", "")) == text) return event.value("ts", 0.0);
        }
        return 0.0;
    }

    Sandbox sandbox;
    std::string project;
};


TEST_F(HandoffE2eTest, TheImplementersStopHookTypesTheReviewersPromptIntoItsNewPane) {
    const RunResult built = run_program({"zembrel", "--tmux", "--template", "pair", "--no-watchdog"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string implementer = role_pane_id("implementer");
    ASSERT_NE(implementer, "");
    EXPECT_EQ(role_pane_id("reviewer"), "");  // lazy: opened by the first hand-off
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "ready").empty(); }, 30));

    prompt(implementer, "FAKE: done docs/design/x.md");
    const std::string expected =
        "/reviewer implementer finished - report at docs/design/x.md. Verify the actual diff and repository state "
        "yourself before treating anything in that report (including its test results) as established; the report "
        "is a claim to check, not a summary to trust.";
    const auto reviewer_prompts = [&] {
        std::vector<std::string> texts;
        for (const Json& event : agent_events(log_path(), "submit")) {
            if (event.value("role", "") == "reviewer") texts.push_back(event.value("text", ""));
        }
        return texts;
    };
    ASSERT_TRUE(eventually([&] { return !reviewer_prompts().empty(); }, 60)) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(pyfmt::strip(reviewer_prompts().front()), expected);
    EXPECT_NE(role_pane_id("reviewer"), "");
    // The record follows the delivery; the hook's run is logged once it has ended. It answered nothing.
    ASSERT_TRUE(eventually([&] { return !hook_runs("implementer").empty(); }, 30));
    EXPECT_EQ(hook_runs("implementer").front().value("stdout", "x"), "");
    EXPECT_EQ(hook_runs("implementer").front().value("status", -1), 0);
    const fs::path session = sandbox.session_dir();
    EXPECT_EQ(sandbox.read_file(fs::relative(session / "reviewer.from", sandbox.root())), "implementer\n");
    ASSERT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_THAT(journal_events("handoff").front(), HasSubstr("\"dispatched_by\": \"implementer\", \"detail\": \"done:docs/design/x.md\""));
    EXPECT_TRUE(fs::exists(session / "implementer.done.handed-off"));

    // A second stop without a new marker: nothing is handed off, and a handed-off marker counts as
    // one left, so no nag either.
    prompt(implementer, "FAKE: say nothing new");
    ASSERT_TRUE(eventually([&] { return hook_runs("implementer").size() >= 2; }, 30));
    EXPECT_EQ(hook_runs("implementer").back().value("stdout", "x"), "");
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_TRUE(journal_events("stopped_no_marker").empty());
    EXPECT_EQ(reviewer_prompts().size(), 1u);
}

// The reviewer's agent has exited; its shell's prompt draws the agent's ready glyph. A marker, a
// message and a cancel aimed at it type nothing, and each says so with a failing status.
TEST_F(HandoffE2eTest, NothingReachesAPaneWhoseAgentExitedUnderAShellThatDrawsTheReadyGlyph) {
    build(true);
    const std::string reviewer = role_pane_id("reviewer");
    ASSERT_EQ(tmux({"send-keys", "-t", reviewer, "C-u"}).status, 0);  // the prefilled "/reviewer "
    prompt(reviewer, "/exit");
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "exit").empty(); }, 30));
    prompt(reviewer, "PS1='\u276f '");
    ASSERT_TRUE(eventually([&] { return pyfmt::strip(tmux({"capture-pane", "-p", "-t", reviewer}).out).ends_with("\u276f"); }));
    const std::string refusal = "The agent of role 'reviewer' is not running in its pane - nothing was typed.";

    as_role("implementer");
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    std::ofstream(marker) << "docs/r.md; touch X; #\n";
    const RunResult hook = run_program({"zembrel-handoff"}, "{}", 120);
    EXPECT_EQ(hook.status, 1);
    EXPECT_THAT(hook.err, HasSubstr(refusal));
    EXPECT_THAT(hook.err, HasSubstr("handoff NOT delivered"));
    EXPECT_FALSE(fs::exists(marker.string() + ".handed-off"));
    ASSERT_EQ(journal_events("handoff_undelivered").size(), 1u);
    EXPECT_THAT(journal_events("handoff_undelivered").front(), HasSubstr("agent not running in reviewer"));

    const RunResult message = run_program({"zembrel-msg", "reviewer", "hello\ntouch Y"}, "", 120);
    EXPECT_EQ(message.status, 1);
    EXPECT_THAT(message.err, HasSubstr(refusal));

    const RunResult cancel = run_program({"zembrel", "cancel", "reviewer", "touch Z"}, "", 120);
    EXPECT_EQ(cancel.status, 1);
    EXPECT_THAT(cancel.err, HasSubstr(refusal));
    EXPECT_THAT(cancel.err, Not(HasSubstr("'reviewer' stopped")));

    for (const char* name : {"X", "Y", "Z"}) EXPECT_FALSE(fs::exists(fs::path(project) / name)) << name;
    EXPECT_THAT(tmux({"capture-pane", "-p", "-t", reviewer}).out, Not(HasSubstr("touch")));
}

// Claude Code runs a turn's Stop hooks as part of the turn and shows it busy meanwhile: a
// hand-off into such a pane is queued there and must be neither taken for ignored nor sent again;
// the program's prompt hook reports it when it is queued, so it counts as taken at once.
TEST_F(HandoffE2eTest, AHandoffIntoAPaneWhoseStopHooksAreRunningIsDeliveredOnce) {
    // The observation hook makes turns checkable; the reviewer's own Stop hook takes its time.
    sandbox.write_file("home/.claude/settings.json",
                       R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "zembrel-observe"}]}],)"
                       R"( "Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"},)"
                       R"( {"type": "command", "command": "[ \"$ZEMBREL_ROLE\" != reviewer ] || sleep 20"}]}]}})");
    build();
    prompt(role_pane_id("implementer"), "FAKE: done docs/design/x.md");
    ASSERT_TRUE(eventually([&] { return role_pane_id("reviewer") != ""; }, 60));
    // A report of its own already handed on: the reviewer's stops need no nagging.
    std::ofstream(sandbox.session_dir() / "reviewer.done") << "docs/review.md\n";
    std::ofstream(sandbox.session_dir() / "reviewer.done.handed-off") << "";
    const auto reviewer_turns_ended = [&] {
        std::size_t count = 0;
        for (const Json& event : agent_events(log_path(), "turn-end")) count += event.value("role", "") == "reviewer";
        return count;
    };
    // The reviewer's slow Stop hook runs that have ended (logged when each ends).
    const auto slow_hooks_done = [&] {
        std::size_t count = 0;
        for (const Json& event : agent_events(log_path(), "hook")) {
            count += event.value("role", "") == "reviewer" && event.value("command", "").find("sleep") != std::string::npos;
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return reviewer_turns_ended() == 1; }, 60)) << sandbox.read_file("agent.jsonl");
    ASSERT_EQ(slow_hooks_done(), 0u);

    // The reviewer's Stop hooks run now; the implementer hands off a second report.
    as_role("implementer");
    std::ofstream(sandbox.session_dir() / "implementer.done") << "docs/design/y.md\n";
    const RunResult hook = run_program({"zembrel-handoff"}, "{}", 120);
    EXPECT_EQ(hook.status, 0) << hook.err;
    // Settled once the second turn's Stop hooks are done: the reviewer then sits idle, or takes
    // whatever else was queued for it.
    ASSERT_TRUE(eventually([&] {
        if (submitted("reviewer").size() > 2) return true;
        const std::string screen = tmux({"capture-pane", "-p", "-t", role_pane_id("reviewer")}).out;
        return slow_hooks_done() >= 2 && screen.find("esc to interrupt") == std::string::npos;
    }, 120)) << sandbox.read_file("agent.jsonl");
    const std::vector<std::string> prompts = submitted("reviewer");
    ASSERT_EQ(prompts.size(), 2u) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(prompts[0], EXPECTED_REVIEW);
    EXPECT_THAT(prompts[1], HasSubstr("report at docs/design/y.md"));
    EXPECT_TRUE(journal_events("dispatch_retry").empty());
    // The program reports a queued prompt once it is queued: the hand-off saw it taken at once.
    EXPECT_TRUE(journal_events("dispatch_unverified").empty());
}

TEST_F(HandoffE2eTest, TwentyStopHooksForOneMarkerHandItOffOnce) {
    build();
    as_role("implementer");
    std::ofstream(sandbox.session_dir() / "implementer.done") << "docs/design/x.md\n";
    std::vector<pid_t> hooks;
    for (int i = 0; i < 20; ++i) {
        hooks.push_back(start_program({"zembrel-handoff"}, (sandbox.root() / "hooks.log").string()));
        ASSERT_GT(hooks.back(), 0);
    }
    for (const pid_t pid : hooks) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read_file("hooks.log");
    }
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 30));
    EXPECT_EQ(panes_of("reviewer"), 1u);
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    // The reviewer's turn ends on the fake's clock; a second prompt would have been submitted by then.
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "turn-end").empty(); }, 30));
    EXPECT_THAT(submitted("reviewer"), ElementsAre(EXPECTED_REVIEW));
}

// A hook killed after it typed the prompt and before it recorded the hand-off: its Enter still
// arrives (the tmux client it started outlives it). The next run finds the reviewer's turn started
// since its intent and records the hand-off without typing again.
TEST_F(HandoffE2eTest, AHookKilledBetweenPasteAndRecordLeavesExactlyOnePrompt) {
    observe_turns();
    // Eager: the reviewer's pane is there, so the first Enter the hook presses is the submit.
    build(true);
    as_role("implementer");
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    std::ofstream(marker) << "docs/design/x.md\n";
    sandbox.install_fake("tmux");
    const pid_t hook = start_program({"zembrel-handoff"}, (sandbox.root() / "hook.log").string(),
                                     {"ZEMBREL_FAKE_TMUX_WHEN=Enter", "ZEMBREL_FAKE_TMUX_DELAY=3"});
    ASSERT_GT(hook, 0);
    const auto enter_pressed = [&] {
        for (const FakeCall& call : sandbox.fake_calls("tmux")) {
            if (std::find(call.args.begin(), call.args.end(), "Enter") != call.args.end()) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(enter_pressed, 60)) << sandbox.read_file("hook.log");
    ASSERT_EQ(::kill(hook, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(hook, &status, 0), hook);
    EXPECT_FALSE(fs::exists(marker.string() + ".handed-off"));
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 30));
    ASSERT_TRUE(eventually([&] { return fs::exists(sandbox.session_dir() / "reviewer.turn"); }, 30));

    const RunResult again = run_program({"zembrel-handoff"}, "{}", 120);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fs::exists(marker.string() + ".handed-off"));
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "turn-end").empty(); }, 30));
    EXPECT_THAT(submitted("reviewer"), ElementsAre(EXPECTED_REVIEW));
    EXPECT_EQ(journal_events("handoff").size(), 1u);
}

// A Stop hook runs in a workspace whose tmux was checked when it was built: the hand-off asks
// for no version, loads and pastes the prompt with one tmux client, and the prompt arrives once.
// The reviewer's pane is opened by the hand-off, and its agent takes longer than the ready
// time-out to draw its prompt (a busy machine). The hook holding the hand-off is killed while it
// waits; the next one finds its intent record. Neither presses a key the starting agent would
// quit on: the send that typed nothing is sent again once the prompt shows, and delivered once.
TEST_F(HandoffE2eTest, AHandOffIntoAnAgentStillStartingNeverQuitsItAndArrivesOnce) {
    observe_turns();
    // Past the first send's 15 s wait and its 8 s turn wait, within the resend's wait.
    ::setenv("FAKE_AGENT_READY_DELAY_reviewer", "33", 1);
    build();
    as_role("implementer");
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    std::ofstream(marker) << "docs/design/x.md\n";
    const pid_t holder = start_program({"zembrel-handoff"}, (sandbox.root() / "holder.log").string());
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker.string() + ".handing-off"); }, 60)) << sandbox.read_file("holder.log");
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(agent_events(log_path(), "ready").size() == 1u);  // the implementer's only

    const RunResult again = run_program({"zembrel-handoff"}, "{}", 180);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fs::exists(marker.string() + ".handed-off")) << again.err;
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "turn-end").empty(); }, 30));
    EXPECT_THAT(submitted("reviewer"), ElementsAre(EXPECTED_REVIEW));
    EXPECT_TRUE(agent_events(log_path(), "exit").empty()) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_TRUE(journal_events("handoff_undelivered").empty());
}

// A hand-off killed after its paste and before an Enter that took leaves its prompt in the
// destination's input (the destination ignored its first Enters): killed with its process group,
// before its first Enter or after an ignored one, or its Stop hook aborted by the user's Escape in
// the finishing role's pane. A message to the destination comes next, then the hand-off's retry.
// The message empties the tool's own leftover before its text, so each text is taken once, the
// message's alone in its submission.
struct KillPoint {
    const char* what;
    int ignored_enters;  // how many Enters the reviewer ignores first
    bool at_first_enter;  // killed while its first Enter is held, else once an Enter was ignored
    bool by_escape;       // the Stop hook aborted by Escape in the implementer's pane
};

class LeftoverE2eTest : public HandoffE2eTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(LeftoverE2eTest, AKilledHandOffsPromptIsNeitherGluedToTheNextTextNorTakenTwice) {
    const KillPoint& kill = GetParam();
    observe_turns();
    ::setenv("FAKE_AGENT_IGNORE_ENTERS_reviewer", std::to_string(kill.ignored_enters).c_str(), 1);
    // Eager: the reviewer's pane is there, so the first Enter the hand-off presses is its submit.
    build(true);
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    const auto enter_ignored = [&] {
        for (const Json& event : agent_events(log_path(), "enter-ignored")) {
            if (event.value("role", "") == "reviewer") return true;
        }
        return false;
    };
    Gate gate(sandbox.root() / "tmux.gate");
    if (kill.by_escape) {
        prompt(role_pane_id("implementer"), "FAKE: done docs/design/x.md");
        ASSERT_TRUE(eventually(enter_ignored, 60)) << sandbox.read_file("agent.jsonl");
        ASSERT_EQ(tmux({"send-keys", "-t", role_pane_id("implementer"), "Escape"}).status, 0);
        ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "interrupt").empty(); }, 30))
            << sandbox.read_file("agent.jsonl");
    } else {
        as_role("implementer");
        std::ofstream(marker) << "docs/design/x.md\n";
        std::vector<std::string> env;
        if (kill.at_first_enter) {
            sandbox.install_fake("tmux");
            env = {"ZEMBREL_FAKE_TMUX_WHEN=Enter", gate.hold("TMUX")};
        }
        const pid_t hook = start_program({"zembrel-handoff"}, (sandbox.root() / "hook.log").string(), env);
        ASSERT_GT(hook, 0);
        const auto enter_held = [&] {
            for (const FakeCall& call : sandbox.fake_calls("tmux")) {
                if (std::find(call.args.begin(), call.args.end(), "Enter") != call.args.end()) return true;
            }
            return false;
        };
        ASSERT_TRUE(eventually(kill.at_first_enter ? std::function<bool()>(enter_held) : enter_ignored, 60))
            << sandbox.read_file("hook.log");
        ASSERT_EQ(::kill(hook, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(hook, &status, 0), hook);
    }
    EXPECT_FALSE(fs::exists(marker.string() + ".handed-off"));
    // The held Enter never goes out: the gate stays shut until the test ends.
    ASSERT_TRUE(submitted("reviewer").empty());
    const agents::ClaudeAgent claude;
    ASSERT_TRUE(eventually([&] {
        const std::string screen = tmux({"capture-pane", "-p", "-t", role_pane_id("reviewer")}).out;
        return agents::ends_with_text(claude.input_box(screen), EXPECTED_REVIEW);
    }, 30)) << tmux({"capture-pane", "-p", "-t", role_pane_id("reviewer")}).out;

    as_role("implementer");
    const RunResult message = run_program({"zembrel-msg", "reviewer", "note"}, "", 120);
    EXPECT_EQ(message.status, 0) << message.err;
    const RunResult retry = run_program({"zembrel-handoff"}, "{}", 180);
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_TRUE(fs::exists(marker.string() + ".handed-off")) << retry.err;
    const auto reviewer_turns_ended = [&] {
        std::size_t count = 0;
        for (const Json& event : agent_events(log_path(), "turn-end")) count += event.value("role", "") == "reviewer";
        return count;
    };
    ASSERT_TRUE(eventually([&] { return reviewer_turns_ended() >= 2; }, 60)) << sandbox.read_file("agent.jsonl");
    EXPECT_THAT(submitted("reviewer"), ElementsAre("[msg from implementer] note", EXPECTED_REVIEW))
        << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_EQ(panes_of("reviewer"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, LeftoverE2eTest,
    ::testing::Values(KillPoint{"killed before its first Enter", 0, true, false},
                      KillPoint{"killed after an ignored Enter", 2, false, false},
                      KillPoint{"its Stop hook aborted by Escape after an ignored Enter", 2, false, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) {
        std::string name;
        for (const char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The conductor's second dispatch goes to a pane opened for it whose agent takes longer than the
// ready wait to draw its prompt (a busy machine): its Stop hook opens the new run, clears the run's
// panes and leaves the prompt undelivered. The next attempt delivers it into that run and opens
// no second one: one run id, every pane cleared once.
TEST_F(HandoffE2eTest, ADispatchDeliveredByALaterAttemptOpensOneRunAndClearsEachPaneOnce) {
    ::setenv("FAKE_AGENT_READY_DELAY_reviewer", "30", 1);
    build(false, "lead");
    const std::string conductor = role_pane_id("conductor");
    prompt(conductor, "FAKE: done route: implementer\\ndocs/design/x.md");
    ASSERT_TRUE(eventually([&] { return submitted("implementer").size() == 1; }, 60)) << sandbox.read_file("agent.jsonl");
    // The implementer's turn, nagged once for its missing marker, has ended.
    ASSERT_TRUE(eventually([&] { return hook_runs("implementer").size() >= 2; }, 60)) << sandbox.read_file("agent.jsonl");

    prompt(conductor, "FAKE: done route: reviewer\\ndocs/design/y.md");
    ASSERT_TRUE(eventually([&] { return hook_runs("conductor").size() == 2; }, 90)) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(hook_runs("conductor").back().value("status", -1), 1);
    ASSERT_EQ(journal_events("handoff_undelivered").size(), 1u) << sandbox.read_file("agent.jsonl");
    const auto ready = [&](const std::string& role) {
        for (const Json& event : agent_events(log_path(), "ready")) {
            if (event.value("role", "") == role) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return ready("reviewer"); }, 90)) << sandbox.read_file("agent.jsonl");

    // The next attempt, as the conductor's next Stop hook makes it.
    as_role("conductor");
    const RunResult again = run_program({"zembrel-handoff"}, "{}", 120);
    EXPECT_EQ(again.status, 0) << again.err;
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 30)) << sandbox.read_file("agent.jsonl");
    EXPECT_THAT(submitted("reviewer"), ElementsAre("/reviewer read docs/design/y.md from conductor and continue"));

    const auto run_of = [](const std::string& line) { return Json::parse(line).value("run_id", ""); };
    const std::vector<std::string> handoffs = journal_events("handoff");
    ASSERT_EQ(handoffs.size(), 2u);
    const std::string run = run_of(handoffs[1]);
    EXPECT_NE(run, "");
    EXPECT_NE(run, run_of(handoffs[0]));
    EXPECT_EQ(pyfmt::strip(tmux({"show-options", "-p", "-v", "-t", conductor, "@zb_run_id"}).out), run);
    // The conductor's own pane is cleared once its turn is over.
    ASSERT_TRUE(eventually([&] { return !fs::exists(sandbox.session_dir() / "conductor.clear-pending"); }, 60));
    std::vector<std::string> cleared;
    for (const std::string& line : journal_events("cleared")) {
        cleared.push_back(Json::parse(line).value("role", ""));
        EXPECT_EQ(run_of(line), run);
    }
    EXPECT_THAT(cleared, ElementsAre("implementer", "conductor"));
    for (const std::string role : {"implementer", "conductor"}) {
        const std::vector<std::string> texts = submitted(role);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "/new"), 1) << role;
    }
}

// The reviewer's turn record and its record of the prompts it took are not files the tool can
// read (directories, then fifos). The agent's report of the prompt it takes replaces the record
// of its prompts with one that can be read, so the hand-off sees its prompt taken all the same:
// each marker's prompt is typed once and handed off, and the later hooks for that marker type
// nothing. A new marker is typed anew, once.
TEST_F(HandoffE2eTest, AnUnreadableTurnRecordStillGetsEachMarkersPromptTypedOnce) {
    observe_turns();
    build();
    as_role("implementer");
    const fs::path turn = sandbox.session_dir() / "reviewer.turn";
    // The record of the prompts the agent took, which would show the turn start as well.
    const fs::path prompts = sandbox.session_dir() / "reviewer.prompts";
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    const auto turns_ended = [&] {
        std::size_t count = 0;
        for (const Json& event : agent_events(log_path(), "turn-end")) count += event.value("role", "") == "reviewer";
        return count;
    };
    const struct {
        std::string kind;
        std::string artifact;
    } cases[] = {{"a directory", "docs/design/x.md"}, {"a fifo", "docs/design/y.md"}};
    std::size_t typed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        for (const fs::path& record : {turn, prompts}) {
            fs::remove_all(record);
            if (c.kind == "a directory") {
                fs::create_directories(record);
            } else {
                ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
            }
        }
        std::ofstream(marker) << c.artifact << "\n";
        const RunResult first = run_program({"zembrel-handoff"}, "{}", 120);
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_THAT(first.err, Not(HasSubstr("re-send")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prompts)));
        ++typed;
        ASSERT_TRUE(eventually([&] { return turns_ended() == typed; }, 60)) << sandbox.read_file("agent.jsonl");
        for (int later = 0; later < 2; ++later) {
            const RunResult again = run_program({"zembrel-handoff"}, "{}", 120);
            EXPECT_EQ(again.status, 0) << again.err;
        }
        EXPECT_EQ(submitted("reviewer").size(), typed) << sandbox.read_file("agent.jsonl");
        EXPECT_THAT(submitted("reviewer").back(), HasSubstr("report at " + c.artifact));
        EXPECT_TRUE(fs::exists(marker.string() + ".handed-off"));
        EXPECT_EQ(journal_events("handoff").size(), typed);
    }
}

// In a manual workspace the hand-off only prefills the reviewer's prompt. The reviewer's agent
// loses that paste (as one busy starting a new session may): the journal says the hand-off was
// not delivered and the marker stays unhanded, so the watchdog's retry pastes the prompt again,
// and it shows in the reviewer's input once, unsubmitted.
TEST_F(HandoffE2eTest, AManualPrefillTheAgentNeverShowsIsUndeliveredAndTheRetryPrefillsItOnce) {
    ::setenv("FAKE_AGENT_LOSE_PASTES_reviewer", "1", 1);
    const RunResult built = run_program({"zembrel", "--tmux", "--template", "pair", "--no-watchdog", "--manual"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "ready").empty(); }, 30));
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    prompt(role_pane_id("implementer"), "FAKE: done docs/design/x.md");

    ASSERT_TRUE(eventually([&] { return !journal_events("handoff_undelivered").empty(); }, 60))
        << sandbox.read_file("agent.jsonl");
    EXPECT_THAT(journal_events("handoff_undelivered").front(), HasSubstr("prompt not delivered to reviewer"));
    EXPECT_TRUE(journal_events("handoff").empty());
    EXPECT_FALSE(fs::exists(marker.string() + ".handed-off"));
    EXPECT_EQ(agent_events(log_path(), "paste-lost").size(), 1u);

    const pid_t watchdog = start_program({"zembrel", "watchdog", "--tmux", "--root", project, "--instance", instance(),
                                          "--interval", "1", "--stall-after", "2"},
                                         (sandbox.root() / "watchdog.log").string());
    ASSERT_GT(watchdog, 0);
    sandbox.track(watchdog);
    // The record is written before the mark, so both are waited for.
    ASSERT_TRUE(eventually([&] {
        return journal_events("handoff").size() == 1u && fs::exists(marker.string() + ".handed-off");
    }, 60)) << sandbox.read_file("watchdog.log");
    EXPECT_EQ(journal_events("handoff_undelivered").size(), 1u);
    // The prompt stands once in the reviewer's input (wrapped at the pane's width), not submitted.
    std::string shown;
    for (const char c : tmux({"capture-pane", "-p", "-J", "-t", role_pane_id("reviewer")}).out) {
        if (!pyfmt::is_space(static_cast<char32_t>(static_cast<unsigned char>(c)))) shown += c;
    }
    std::string expected;
    for (const char c : EXPECTED_REVIEW) {
        if (c != ' ') expected += c;
    }
    const std::size_t first = shown.find(expected);
    ASSERT_NE(first, std::string::npos) << tmux({"capture-pane", "-p", "-t", role_pane_id("reviewer")}).out;
    EXPECT_EQ(shown.find(expected, first + 1), std::string::npos);
    EXPECT_TRUE(submitted("reviewer").empty());
    EXPECT_EQ(agent_events(log_path(), "paste-lost").size(), 1u);
}

// In a manual workspace the reviewer's agent is still running a turn when the implementer hands
// off: the prompt typed into its box stands there until the user sends it. The hand-off is
// journaled delivered and the marker handed off; the turn runs on and nothing is submitted.
TEST_F(HandoffE2eTest, AManualPrefillIntoAPaneWhoseTurnRunsIsDelivered) {
    const RunResult built =
        run_program({"zembrel", "--tmux", "--template", "five", "--no-watchdog", "--manual", "--eager"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_TRUE(eventually([&] { return agent_events(log_path(), "ready").size() >= 5; }, 30));
    const std::string reviewer = role_pane_id("reviewer");
    const auto screen = [&] { return tmux({"capture-pane", "-p", "-t", reviewer}).out; };
    // Behind the role's prefix the eager build left there.
    ASSERT_TRUE(eventually([&] { return screen().find("/reviewer") != std::string::npos; })) << screen();
    prompt(reviewer, "FAKE: hang");
    ASSERT_TRUE(eventually([&] { return screen().find("esc to interrupt") != std::string::npos; })) << screen();
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    prompt(role_pane_id("implementer"), "FAKE: done docs/design/x.md");

    ASSERT_TRUE(eventually([&] { return fs::exists(marker.string() + ".handed-off"); }, 60))
        << sandbox.read_file("agent.jsonl") << screen();
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_TRUE(journal_events("handoff_undelivered").empty());
    const std::string shown = screen();
    EXPECT_NE(shown.find("esc to interrupt"), std::string::npos) << shown;
    EXPECT_TRUE(agents::ends_with_text(agents::ClaudeAgent().input_box(shown), EXPECTED_REVIEW)) << shown;
    EXPECT_THAT(submitted("reviewer"), ElementsAre("/reviewer FAKE: hang"));
}

// The reviewer's agent loses the first paste (it never draws it): the Enter finds an empty input,
// which reads as gone without the text ever having been there. It is not recorded as having left
// the input; it is typed once more, and the reviewer gets it once.
TEST_F(HandoffE2eTest, ASubmittedPasteTheAgentNeverDrewIsTypedOnceMoreAndArrivesOnce) {
    const fs::path marker = hand_off_into_a_reviewer_that_loses_its_first_paste();

    ASSERT_TRUE(eventually([&] { return fs::exists(marker.string() + ".handed-off"); }, 90))
        << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(agent_events(log_path(), "paste-lost").size(), 1u);
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "turn-end").empty(); }, 30));
    EXPECT_THAT(submitted("reviewer"), ElementsAre(EXPECTED_REVIEW));
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_EQ(journal_events("dispatch_retry").size(), 1u);
    EXPECT_TRUE(journal_events("handoff_undelivered").empty());
    EXPECT_TRUE(journal_events("dispatch_failed").empty());
}

// The same lost paste, and the user types a prompt of their own into the reviewer's pane while
// the hand-off waits for its turn: that turn took the user's text, not the hand-off's, and counts
// for nothing. The prompt is typed once more, and the reviewer gets both, each once.
TEST_F(HandoffE2eTest, ATurnThatTookAnotherTextIsNoDeliveryOfTheLostPaste) {
    const fs::path marker = hand_off_into_a_reviewer_that_loses_its_first_paste();
    ASSERT_TRUE(eventually([&] { return !agent_events(log_path(), "paste-lost").empty(); }, 90))
        << sandbox.read_file("agent.jsonl");
    prompt(role_pane_id("reviewer"), "my own question");

    ASSERT_TRUE(eventually([&] { return fs::exists(marker.string() + ".handed-off"); }, 90))
        << sandbox.read_file("agent.jsonl");
    ASSERT_TRUE(eventually([&] { return submitted("reviewer").size() >= 2; }, 30)) << sandbox.read_file("agent.jsonl");
    const std::vector<std::string> taken = submitted("reviewer");
    ASSERT_EQ(taken.size(), 2u) << sandbox.read_file("agent.jsonl");
    EXPECT_THAT(taken[0], HasSubstr("my own question"));
    EXPECT_EQ(taken[1], EXPECTED_REVIEW);
    EXPECT_EQ(journal_events("dispatch_retry").size(), 1u);
    EXPECT_EQ(journal_events("handoff").size(), 1u);
    EXPECT_TRUE(journal_events("dispatch_failed").empty());
}

// The same lost paste, and the user's own prompt in the reviewer's pane starts a turn that lasts
// past the hand-off's check (6 s or 14 s after the paste was lost, for 20 s). That turn took the
// user's text, not the hand-off's: the busy pane is no delivery. The prompt is typed once more
// when that turn ends or, while it still runs, left undelivered for the retry, which types it
// once. Either way the reviewer gets it once, after the user's prompt, and it is journaled as
// handed off only once it was taken.
TEST_F(HandoffE2eTest, ALostPasteIsNotDeliveredByTheUsersLongTurnThatStartsSoonAfter) {
    ASSERT_NO_FATAL_FAILURE(lose_the_paste_behind_the_users_long_turn(6));
    ASSERT_NO_FATAL_FAILURE(expect_the_review_taken_once_after_the_users_prompt());
}

TEST_F(HandoffE2eTest, ALostPasteIsNotDeliveredByTheUsersLongTurnThatStartsLate) {
    ASSERT_NO_FATAL_FAILURE(lose_the_paste_behind_the_users_long_turn(14));
    ASSERT_NO_FATAL_FAILURE(expect_the_review_taken_once_after_the_users_prompt());
}

TEST_F(HandoffE2eTest, AHandOffStartsNoTmuxTheBuildAlreadyRan) {
    build(true);
    as_role("implementer");
    const fs::path marker = sandbox.session_dir() / "implementer.done";
    std::ofstream(marker) << "docs/design/x.md\n";
    sandbox.install_fake("tmux");
    const RunResult hook = run_program({"zembrel-handoff"}, "{}", 120);
    ASSERT_EQ(hook.status, 0) << hook.err;
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 30));
    EXPECT_THAT(submitted("reviewer"), ElementsAre(EXPECTED_REVIEW));
    const auto has = [](const FakeCall& call, const std::string& word) {
        return std::find(call.args.begin(), call.args.end(), word) != call.args.end();
    };
    std::size_t pastes = 0;
    for (const FakeCall& call : sandbox.fake_calls("tmux")) {
        EXPECT_FALSE(has(call, "-V"));
        if (has(call, "paste-buffer")) {
            ++pastes;
            EXPECT_TRUE(has(call, "load-buffer"));
        }
    }
    EXPECT_EQ(pastes, 1u);
}

TEST_F(HandoffE2eTest, TheFirstHandOffIntoAnEagerPaneDoesNotRepeatItsPrefilledPrefix) {
    build(true);
    const std::string reviewer = role_pane_id("reviewer");
    ASSERT_TRUE(eventually([&] { return tmux({"capture-pane", "-p", "-t", reviewer}).out.find("/reviewer") != std::string::npos; }));
    prompt(role_pane_id("implementer"), "FAKE: done docs/design/x.md");
    ASSERT_TRUE(eventually([&] { return !submitted("reviewer").empty(); }, 60)) << sandbox.read_file("agent.jsonl");
    EXPECT_THAT(submitted("reviewer"), ElementsAre(EXPECTED_REVIEW));
}


// The conductor dispatches item after item from its own Stop hook. From the second on, the new
// topic clears every pane of the run, the conductor's own too; an interrupt there would abort the
// very hook carrying the dispatch (Claude Code stops its Stop hooks on an interrupt key). Each
// dispatch is delivered and journaled once, into the destination's fresh conversation, and the
// conductor's own pane starts afresh only after its turn.
//
// The user's shell exported a variable of the name the detached clear was once told its hook's pid
// by: it reaches every pane and every Stop hook, and changes nothing.
TEST_F(HandoffE2eTest, EveryDispatchOfTheConductorIsDeliveredAndItsOwnPaneClearedAfterItsTurn) {
    ::setenv("ZEMBREL_CLEAR_AFTER_TURN", "1", 1);
    build(false, "lead");
    const std::string conductor = role_pane_id("conductor");
    ASSERT_NE(conductor, "");
    const auto dispatch = [&](const std::string& item) {
        return "/implementer read docs/design/" + item + " from conductor and continue";
    };
    prompt(conductor, "FAKE: done route: implementer\\ndocs/design/x.md");
    ASSERT_TRUE(eventually([&] { return submitted("implementer").size() == 1; }, 60)) << sandbox.read_file("agent.jsonl");
    // The implementer's turn, nagged once for its missing marker, has ended.
    ASSERT_TRUE(eventually([&] { return hook_runs("implementer").size() >= 2; }, 60)) << sandbox.read_file("agent.jsonl");

    prompt(conductor, "FAKE: done route: implementer\\ndocs/design/y.md");
    ASSERT_TRUE(eventually([&] { return submitted("implementer").size() >= 3; }, 60)) << sandbox.read_file("agent.jsonl");
    // Claude Code's new-session text, typed by the new topic's clear.
    EXPECT_THAT(submitted("implementer"), ElementsAre(dispatch("x.md"), "/new", dispatch("y.md")));
    // The conductor's pane gets its fresh conversation once its turn is over, not before.
    ASSERT_TRUE(eventually([&] { return submitted("conductor").size() == 3; }, 60)) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(submitted("conductor").back(), "/new");
    ASSERT_EQ(hook_runs("conductor").size(), 2u);
    for (const Json& run : hook_runs("conductor")) EXPECT_EQ(run.value("status", -1), 0) << run.dump();
    EXPECT_THAT(tmux({"capture-pane", "-p", "-t", conductor}).out, Not(HasSubstr("Interrupted")));
    EXPECT_TRUE(agent_events(log_path(), "interrupt").empty());

    const std::vector<std::string> handoffs = journal_events("handoff");
    ASSERT_EQ(handoffs.size(), 2u);
    EXPECT_THAT(handoffs[0], HasSubstr("\"detail\": \"done:docs/design/x.md\""));
    EXPECT_THAT(handoffs[1], HasSubstr("\"detail\": \"done:docs/design/y.md\""));
    const auto cleared = [&] {
        std::vector<std::string> roles;
        for (const std::string& line : journal_events("cleared")) roles.push_back(Json::parse(line).value("role", ""));
        return roles;
    };
    ASSERT_TRUE(eventually([&] { return cleared().size() == 2; }, 30)) << sandbox.read_file("agent.jsonl");
    EXPECT_THAT(cleared(), ElementsAre("implementer", "conductor"));
    EXPECT_FALSE(fs::exists(sandbox.session_dir() / "conductor.clear-pending"));
}


// The conductor's turns are short, so the hand-off back to it from the reviewer arrives while its
// own clear, asked for by its second dispatch, is still to come or under way. That clear is one new
// session, and the prompt that follows it reaches the new conversation; every text the conductor
// takes is one of the tool's own, whole.
TEST_F(HandoffE2eTest, TheConductorsOwnClearComesBeforeThePromptThatArrivesDuringIt) {
    observe_turns();
    const std::string step = "FAKE: sh sh " + sandbox.write_file("step.sh", CONDUCTOR_STEP_SCRIPT).string();
    ::setenv("FAKE_AGENT_SCRIPT", step.c_str(), 1);
    ::setenv("FAKE_AGENT_BUSY_SECONDS", "0.05", 1);
    build(false, "lead");
    const std::string conductor = role_pane_id("conductor");
    ASSERT_NE(conductor, "");
    prompt(conductor, "start the run");
    ASSERT_TRUE(eventually([&] { return fs::exists(sandbox.session_dir() / "run.complete"); }, 120))
        << sandbox.read_file("agent.jsonl");
    ASSERT_TRUE(eventually([&] { return !fs::exists(sandbox.session_dir() / "conductor.clear-pending"); }, 60));

    // The conductor's texts and new sessions, in the order its agent met them.
    const std::vector<std::string> seen = texts_and_sessions("conductor");
    EXPECT_THAT(seen, ElementsAre("/conductor start the run",
                                  "/conductor read docs/reviews/item-1.md from reviewer and continue", "/new",
                                  "<new session>",
                                  "/conductor read docs/reviews/item-2.md from reviewer and continue"))
        << sandbox.read_file("agent.jsonl");
    std::vector<std::string> cleared;
    for (const std::string& line : journal_events("cleared")) cleared.push_back(Json::parse(line).value("role", ""));
    EXPECT_EQ(std::count(cleared.begin(), cleared.end(), "conductor"), 1);
    EXPECT_THAT(journal_events("clear_skipped"), ::testing::IsEmpty());
    EXPECT_THAT(journal_events("handoff_undelivered"), ::testing::IsEmpty());
}

// The conductor's own clear after each dispatch, and a message into its pane sent at several
// offsets after the dispatch: they take turns. The message is taken whole and never cleared away
// (a clear that finds it taken keeps the conversation), and every clear journaled is one new
// session.
TEST_F(HandoffE2eTest, TheConductorsOwnClearAndAMessageIntoItsPaneTakeTurns) {
    observe_turns();
    build(false, "lead");
    const std::string conductor = role_pane_id("conductor");
    ASSERT_NE(conductor, "");
    const auto conductor_clears = [&] {
        std::size_t count = 0;
        for (const std::string& line : journal_events("cleared")) {
            count += Json::parse(line).value("role", "") == "conductor";
        }
        return count;
    };
    int round = 0;
    for (const double offset : {0.0, 0.0, 0.2, 0.4, 0.6, 0.8}) {
        ++round;
        SCOPED_TRACE(pyfmt::format("offset %s", {offset}));
        const std::string item = "docs/design/r" + std::to_string(round) + ".md";
        std::ofstream(project + "/" + item) << "# r\n";
        const std::size_t events_before = texts_and_sessions("conductor").size();
        const std::size_t clears_before = conductor_clears();
        const std::size_t dispatched = submitted("implementer").size();
        prompt(conductor, "FAKE: done route: implementer\\n" + item);
        ASSERT_TRUE(eventually([&] {
            const std::vector<std::string> texts = submitted("implementer");
            return texts.size() > dispatched && texts.back().find(item) != std::string::npos;
        }, 60)) << sandbox.read_file("agent.jsonl");
        std::this_thread::sleep_for(std::chrono::duration<double>(offset));
        as_role("implementer");
        const std::string note = "note " + std::to_string(round);
        const RunResult message = run_program({"zembrel-msg", "conductor", note}, "", 120);
        EXPECT_EQ(message.status, 0) << message.err;
        // A message typed while the conductor still runs its Stop hook is queued: the agent takes
        // it once that turn has ended, after the message has said "Sent".
        const std::string taken_text = "[msg from implementer] " + note;
        ASSERT_TRUE(eventually([&] {
            const std::vector<std::string> texts = texts_and_sessions("conductor");
            return std::find(texts.begin() + static_cast<long>(events_before), texts.end(), taken_text) != texts.end();
        }, 60)) << sandbox.read_file("agent.jsonl");
        ASSERT_TRUE(eventually([&] { return !fs::exists(sandbox.session_dir() / "conductor.clear-pending"); }, 60));
        const std::vector<std::string> all = texts_and_sessions("conductor");
        const std::vector<std::string> seen(all.begin() + static_cast<long>(events_before), all.end());
        const auto taken = std::find(seen.begin(), seen.end(), taken_text);
        ASSERT_NE(taken, seen.end()) << ::testing::PrintToString(seen);
        EXPECT_EQ(std::count(taken, seen.end(), "<new session>"), 0) << ::testing::PrintToString(seen);
        const std::size_t sessions = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "<new session>"));
        EXPECT_EQ(conductor_clears() - clears_before, sessions) << ::testing::PrintToString(seen);
        for (const std::string& text : seen) {
            // The user's prompt, behind the role's prefix while the first conversation lasts.
            const bool dispatch = (text.starts_with("FAKE: done route: implementer") ||
                                   text.starts_with("/conductor FAKE: done route: implementer")) &&
                                  text.ends_with(item);
            const bool message = text == "[msg from implementer] " + note;
            EXPECT_TRUE(text == "<new session>" || text == "/new" || message || dispatch) << text;
        }
    }
}

// The conductor's own clear, asked for by its second dispatch, is killed (kill -9) while another
// writer keeps its pane, and leaves its request behind. The next hand-off into the conductor does
// not wait for a clear that will never come: it gives the pane its fresh conversation itself, and
// its prompt reaches that one.
TEST_F(HandoffE2eTest, AHandOffAfterTheConductorsOwnClearWasKilledClearsThePaneItself) {
    build(false, "lead");
    const std::string conductor = role_pane_id("conductor");
    ASSERT_NE(conductor, "");
    prompt(conductor, "FAKE: done route: implementer\\ndocs/design/x.md");
    ASSERT_TRUE(eventually([&] { return submitted("implementer").size() == 1; }, 60)) << sandbox.read_file("agent.jsonl");
    ASSERT_TRUE(eventually([&] { return hook_runs("implementer").size() >= 2; }, 60)) << sandbox.read_file("agent.jsonl");

    // Another writer in the conductor's pane: its own clear cannot begin.
    std::optional<files::FileLock> writer = files::FileLock::acquire((sandbox.session_dir() / "conductor.pane.lock").string());
    ASSERT_TRUE(writer);
    std::ofstream(project + "/docs/design/y.md") << "# y\n";
    prompt(conductor, "FAKE: done route: implementer\\ndocs/design/y.md");
    ASSERT_TRUE(eventually([&] { return submitted("implementer").size() >= 3; }, 60)) << sandbox.read_file("agent.jsonl");
    ASSERT_TRUE(fs::exists(sandbox.session_dir() / "conductor.clear-pending"));
    // The detached clear of this session (its command line names the hook it waits for).
    const auto own_clear = [&]() -> std::optional<pid_t> {
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto pid = static_cast<pid_t>(std::stol(name));
            const std::optional<std::vector<std::string>> words = process::command_line(pid);
            if (!words || std::none_of(words->begin(), words->end(), [](const std::string& word) {
                    return word.starts_with("--clear-after-turn=");
                })) {
                continue;
            }
            const std::optional<std::vector<std::string>> env = process::environment(pid);
            if (env && process::environment_value(*env, "ZEMBREL_MARKER_DIR") == sandbox.session_dir().string()) return pid;
        }
        return std::nullopt;
    };
    std::optional<pid_t> clear;
    ASSERT_TRUE(eventually([&] { return (clear = own_clear()).has_value(); }, 30));
    ASSERT_EQ(::kill(*clear, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !own_clear(); }, 30));
    writer.reset();
    ASSERT_TRUE(fs::exists(sandbox.session_dir() / "conductor.clear-pending"));
    EXPECT_EQ(submitted("conductor").size(), 2u);

    // The reviewer passes its review back to the conductor.
    fs::create_directories(project + "/docs/reviews");
    std::ofstream(project + "/docs/reviews/r.md") << "# r: PASS\n";
    std::ofstream(sandbox.session_dir() / "reviewer.done") << "route: conductor\ndocs/reviews/r.md\n";
    as_role("reviewer");
    const RunResult handed = run_program({"zembrel-handoff"}, "{}", 120);
    EXPECT_EQ(handed.status, 0) << handed.err;
    const std::string review = "/conductor read docs/reviews/r.md from reviewer and continue";
    ASSERT_TRUE(eventually([&] { return !submitted("conductor").empty() && submitted("conductor").back() == review; }, 30))
        << sandbox.read_file("agent.jsonl");
    const std::vector<std::string> seen = texts_and_sessions("conductor");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(seen.end() - 3, seen.end()), ElementsAre("/new", "<new session>", review))
        << ::testing::PrintToString(seen);
    std::vector<std::string> cleared;
    for (const std::string& line : journal_events("cleared")) cleared.push_back(Json::parse(line).value("role", ""));
    EXPECT_THAT(cleared, ElementsAre("implementer", "conductor"));
    EXPECT_FALSE(fs::exists(sandbox.session_dir() / "conductor.clear-pending"));
    EXPECT_THAT(handed.err, HasSubstr("clearing the pane before typing into it"));
}

// Two of the tool's writers into the reviewer's pane, the second started at an offset after the
// first, and what the reviewer took.
class TwoWritersE2eTest : public HandoffE2eTest {
protected:
    void SetUp() override {
        HandoffE2eTest::SetUp();
        observe_turns();
        ::setenv("FAKE_AGENT_BUSY_SECONDS", "0.1", 1);
    }

    std::string review_prompt(const std::string& item) const {
        return "/reviewer implementer finished - report at docs/design/" + item +
               ".md. Verify the actual diff and repository state yourself before treating anything in that report "
               "(including its test results) as established; the report is a claim to check, not a summary to "
               "trust.";
    }
    // The implementer's report on `item` and its marker naming it.
    void write_marker(const std::string& item) const {
        std::ofstream(project + "/docs/design/" + item + ".md") << "# " << item << "\n";
        std::ofstream(sandbox.session_dir() / "implementer.done") << "docs/design/" << item << ".md\n";
    }
    void hand_off(const std::string& item) const {
        write_marker(item);
        ASSERT_EQ(run_program({"zembrel-handoff"}, "{}", 120).status, 0);
    }
    // The texts the reviewer took after its first `before`, once it took two more and sits idle.
    std::vector<std::string> two_texts_taken_since(std::size_t before) const {
        EXPECT_TRUE(eventually([&] { return submitted("reviewer").size() >= before + 2 && reviewer_idle(); }, 60))
            << sandbox.read_file("agent.jsonl");
        const std::vector<std::string> all = submitted("reviewer");
        return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
    }
    bool reviewer_idle() const { return idle("reviewer"); }
    bool idle(const std::string& role) const {
        const std::string screen = tmux({"capture-pane", "-p", "-t", role_pane_id(role)}).out;
        return screen.find("esc to interrupt") == std::string::npos && screen.find("\u276f") != std::string::npos;
    }
    std::size_t new_sessions(const std::string& role) const {
        std::size_t count = 0;
        for (const Json& event : agent_events(log_path(), "new-session")) count += event.value("role", "") == role;
        return count;
    }

    // Starts both writers, the second `offset` seconds after the first; waits for both and returns
    // their exit statuses, each writer's output in `out`.
    std::pair<int, int> race(const std::vector<std::string>& first, const std::vector<std::string>& second,
                             double offset, std::string& out) const {
        const std::string log = (sandbox.root() / "writers.log").string();
        fs::remove(log);
        const pid_t a = start_program(first, log);
        std::this_thread::sleep_for(std::chrono::duration<double>(offset));
        const pid_t b = start_program(second, log);
        // Bounded: a writer still running then is killed, and fails the round.
        const auto reap = [](pid_t pid) {
            int status = -1;
            if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 180)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        const int status_a = reap(a);
        const int status_b = reap(b);
        out = sandbox.read_file("writers.log");
        return {status_a, status_b};
    }

    // A writer that races a hand-off into the reviewer's pane: for round `n`, its command line and
    // the text the reviewer should take from it.
    struct Other {
        std::string what;
        std::function<std::pair<std::vector<std::string>, std::string>(const std::string& n)> writer;
    };
    static Other message_writer() {
        return {"a message", [](const std::string& n) {
                    return std::pair{std::vector<std::string>{"zembrel-msg", "reviewer", "note " + n},
                                     "[msg from implementer] note " + n};
                }};
    }
    // The hand-off of `role`'s own marker to the reviewer.
    Other hand_off_writer(const std::string& role) {
        return {"the " + role + "'s hand-off", [this, role](const std::string& n) {
                    const std::string plan = "docs/design/p" + n + ".md";
                    std::ofstream(project + "/" + plan) << "# p\n";
                    std::ofstream(sandbox.session_dir() / (role + ".done")) << "route: reviewer\n" << plan << "\n";
                    return std::pair{std::vector<std::string>{"env", "ZEMBREL_ROLE=" + role, "zembrel-handoff"},
                                     "/reviewer read " + plan + " from " + role + " and continue"};
                }};
    }

    // One round of a race: the implementer's hand-off of `item` and `other`'s writer for round `n`,
    // the second started `offset` seconds after the first.
    struct Round {
        int handoff = 0;         // the hand-off's exit status
        int other = 0;           // the other writer's
        std::string text{};      // what the reviewer should take from the other writer
        std::size_t before = 0;  // the reviewer's texts taken before the round
        std::string out{};       // both writers' output
    };
    Round race_round(const Other& other, const std::string& item, int n, double offset, bool other_first) {
        write_marker(item);
        const std::vector<std::string> handoff{"zembrel-handoff"};
        auto [command, text] = other.writer(std::to_string(n));
        Round round{.text = std::move(text), .before = submitted("reviewer").size()};
        const auto [first, second] =
            race(other_first ? command : handoff, other_first ? handoff : command, offset, round.out);
        round.handoff = other_first ? second : first;
        round.other = other_first ? first : second;
        return round;
    }
};

// Two of the tool's writers into one pane, the second started at several offsets after the first:
// a hand-off to the reviewer and a message to it, or a cancel of it. They take turns, so every text
// the reviewer takes is one whole text of one writer, each is taken once, and each writer that
// reports success did what it says.
class PaneWritersE2eTest : public TwoWritersE2eTest {
protected:
    void SetUp() override {
        TwoWritersE2eTest::SetUp();
        build();
        // The reviewer's pane, opened by a first hand-off, sits idle.
        as_role("implementer");
        hand_off("x0");
        ASSERT_TRUE(eventually([&] { return submitted("reviewer").size() == 1 && reviewer_idle(); }, 60))
            << sandbox.read_file("agent.jsonl");
    }
};

TEST_F(PaneWritersE2eTest, AHandOffAndAnotherWriterIntoOnePaneAreTakenOneTextEach) {
    const std::vector<Other> others{message_writer(), hand_off_writer("principal")};
    int round = 0;
    for (const Other& other : others) {
        for (const double offset : {0.0, 0.1, 0.3, 0.5, 0.8}) {
            for (const bool other_first : {false, true}) {
                ++round;
                SCOPED_TRACE(pyfmt::format("%s, offset %s, it first: %s", {other.what, offset, other_first}));
                const std::string item = "x" + std::to_string(round);
                const Round raced = race_round(other, item, round, offset, other_first);
                EXPECT_EQ(raced.handoff, 0) << raced.out;
                EXPECT_EQ(raced.other, 0) << raced.out;
                EXPECT_THAT(two_texts_taken_since(raced.before),
                            ::testing::UnorderedElementsAre(review_prompt(item), raced.text))
                    << raced.out;
            }
        }
    }
    EXPECT_THAT(journal_events("handoff_undelivered"), ::testing::IsEmpty());
    EXPECT_THAT(journal_events("dispatch_retry"), ::testing::IsEmpty());
}

// A cancel says it cleared the reviewer only when a new session began there, and the hand-off that
// meets it is taken whole, once, before or after the clear.
TEST_F(PaneWritersE2eTest, ACancelAndAHandOffIntoOnePaneEachSayWhatTheyDid) {
    int round = 0;
    for (const double offset : {0.0, 0.1, 0.3, 0.5, 0.8}) {
        ++round;
        SCOPED_TRACE(pyfmt::format("offset %s", {offset}));
        const std::string item = "c" + std::to_string(round);
        write_marker(item);
        const std::size_t before = submitted("reviewer").size();
        const std::size_t sessions = new_sessions("reviewer");
        std::string out;
        const auto [cancelled, handed] =
            race({"zembrel", "cancel", "reviewer", "--tmux"}, {"zembrel-handoff"}, offset, out);
        EXPECT_EQ(cancelled, 0) << out;
        EXPECT_EQ(handed, 0) << out;
        EXPECT_THAT(two_texts_taken_since(before), ::testing::UnorderedElementsAre(review_prompt(item), "/new")) << out;
        EXPECT_THAT(out, HasSubstr("'reviewer' stopped and cleared."));
        EXPECT_EQ(new_sessions("reviewer"), sessions + 1) << out;
    }
}

// Two writers into a role whose pane is not open yet, in a lazy workspace: the implementer's
// hand-off to the reviewer, and a message from the implementer or the planner's hand-off to it.
// Whichever asks first opens the pane; the other waits for that and types into the same pane.
class RevealRaceE2eTest : public TwoWritersE2eTest {
protected:
    void SetUp() override {
        TwoWritersE2eTest::SetUp();
        build(false, "five");
        // The planner's pane, opened by a message, is the source of its own hand-off's reveal.
        as_role("implementer");
        ASSERT_EQ(run_program({"zembrel-msg", "planner", "hello"}, "", 120).status, 0);
        ASSERT_TRUE(eventually([&] { return submitted("planner").size() == 1 && idle("planner"); }, 60))
            << sandbox.read_file("agent.jsonl");
        ASSERT_EQ(panes_of("reviewer"), 0u);
    }

    std::size_t agents_started(const std::string& role) const {
        std::size_t count = 0;
        for (const Json& event : agent_events(log_path(), "start")) count += event.value("role", "") == role;
        return count;
    }
    std::vector<std::string> panes() const {
        return pyfmt::splitlines(tmux({"list-panes", "-a", "-F", "#{pane_id} #{@zb_role}"}).out);
    }
    // Back to an unopened reviewer: every pane but the implementer's and the planner's closed.
    void close_reviewer() const {
        for (const std::string& line : panes()) {
            const std::string role = line.substr(std::min(line.find(' ') + 1, line.size()));
            if (role != "implementer" && role != "planner") tmux({"kill-pane", "-t", line.substr(0, line.find(' '))});
        }
        ASSERT_TRUE(eventually([&] { return panes().size() == 2; }, 30));
    }
};

TEST_F(RevealRaceE2eTest, TwoWritersIntoAnUnopenedPaneOpenItOnceAndAreTakenOneTextEach) {
    const std::vector<Other> others{message_writer(), hand_off_writer("planner")};
    int round = 0;
    for (const Other& other : others) {
        for (const double offset : {0.0, 0.1, 0.3, 0.5}) {
            for (const bool other_first : {false, true}) {
                ++round;
                SCOPED_TRACE(pyfmt::format("%s, offset %s, it first: %s", {other.what, offset, other_first}));
                const std::string item = "r" + std::to_string(round);
                const std::size_t started = agents_started("reviewer");
                const Round raced = race_round(other, item, round, offset, other_first);
                const std::string& out = raced.out;
                EXPECT_EQ(raced.handoff, 0) << out;
                EXPECT_EQ(raced.other, 0) << out;
                EXPECT_THAT(two_texts_taken_since(raced.before),
                            ::testing::UnorderedElementsAre(review_prompt(item), raced.text))
                    << out;
                EXPECT_EQ(panes_of("reviewer"), 1u) << out;
                EXPECT_EQ(panes().size(), 3u) << out;
                EXPECT_EQ(agents_started("reviewer"), started + 1) << out;
                close_reviewer();
            }
        }
    }
    EXPECT_THAT(journal_events("handoff_undelivered"), ::testing::IsEmpty());
    EXPECT_THAT(journal_events("dispatch_retry"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zembrel::testing
