// The hand-off loop with the real `claude` in both panes (against the stand-in model API): the
// implementer's model writes its ".done" marker with the Write tool and answers; the program's own
// Stop hook runs `zembrel-handoff` from the role settings, which opens the reviewer's pane, and the
// reviewer's program sends the hand-off prompt to the model. Skipped, with the reason, when the
// real program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/control.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/input_box.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The newest user message of a request, as JSON text ("" when it has none).
std::string newest_user_text(const ModelApi::Json& request) {
    std::string text;
    for (const ModelApi::Json& message : request.value("messages", ModelApi::Json::array())) {
        if (!message.is_object() || message.value("role", "") != "user") continue;
        text = message.dump();
    }
    return text;
}

// How many requests of the conversation carry `text` in their newest user message: how often a
// prompt holding it reached the model.
int prompts_received(const ModelApi& api, const std::string& text) {
    int received = 0;
    for (const ModelApi::Json& request : api.requests()) {
        if (ModelApi::is_conversation(request) && newest_user_text(request).find(text) != std::string::npos) ++received;
    }
    return received;
}

class RealClaudeHandoffTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
        sandbox.write_file("home/.config/zembrel/templates.toml",
                           "[templates.pair]\nlayout = \"main_left_grid_right\"\nroles = [\"implementer\", \"reviewer\"]\n"
                           "entry_role = \"implementer\"\n");
        // Behind a stand-in base URL the "auto" permission mode refuses the Write; the model may
        // write into the session's marker directory as it may into the project.
        write_accept_edits_claude("claude-accept-edits", "", "--add-dir \"$ZEMBREL_MARKER_DIR\"");
        // The roles' slash commands, in the project: isolated panes read no user commands.
        sandbox.write_file("project/.claude/commands/implementer.md", "You implement. The task: $ARGUMENTS\n");
        sandbox.write_file("project/.claude/commands/reviewer.md", "You review. The task: $ARGUMENTS\n");
        sandbox.write_file("project/docs/design/x.md", "# x\n");
        claude->trust(sandbox.state_home());  // the marker directory lies below it
    }

    // Makes the workspace's window 80x24, so the pane the hand-off opens beside the implementer's
    // is about 40 columns wide: a long prompt scrolls its input box there.
    void narrow_window() {
        ASSERT_TRUE(role_pane("implementer"));
        backends::tmux::cli::run({"resize-window", "-t", pane_id, "-x", "80", "-y", "24"});
    }

    // Writes the implementer's ".done" naming `report` (made in the project) and runs the hand-off
    // as the implementer's Stop hook runs it, in its pane's environment. The reviewer's pane is
    // opened by it, and on a loaded machine its program may draw its input box later than the
    // hand-off waits: the hand-off then stays undelivered, and is run once more, as the
    // watchdog's retry would run it, once the box is drawn. What the runs wrote on standard error.
    std::string hand_off_report(const std::string& report) {
        std::string err = run_handoff_of(report);
        if (handed_off()) return err;
        const agents::ClaudeAgent claude_screen;
        EXPECT_TRUE(eventually(
            [&] {
                if (!role_pane("reviewer")) return false;
                const std::string shown = screen();
                return claude_screen.input_box(shown).drawn() && !claude_screen.is_busy(shown);
            },
            180))
            << screens();
        return err + run_program({"zembrel-handoff"}, "{}", 180).err;
    }

    // Writes the implementer's ".done" naming `report` (made in the project) and runs the hand-off
    // once, as the implementer's Stop hook runs it, in its pane's environment. What it wrote on
    // standard error.
    std::string run_handoff_of(const std::string& report) {
        write_marker_as_implementer(report);
        return run_program({"zembrel-handoff"}, "{}", 180).err;
    }

    // Writes the implementer's ".done" naming `report` (made in the project) and takes on its
    // pane's environment, as its Stop hook has it.
    void write_marker_as_implementer(const std::string& report) {
        sandbox.write_file("project/" + report, "# report\n");
        files::write_text((sandbox.session_dir() / "implementer.done").string(), report + "\n");
        role_pane("implementer");
        const std::string instance =
            pyfmt::strip(backends::tmux::cli::run({"show-options", "-p", "-v", "-t", pane_id, "@zb_instance"}));
        ::setenv("ZEMBREL_ROLE", "implementer", 1);
        ::setenv("ZEMBREL_ROOT", project.string().c_str(), 1);
        ::setenv("ZEMBREL_INSTANCE", instance.c_str(), 1);
    }

    bool handed_off() const { return fs::exists(sandbox.session_dir() / "implementer.done.handed-off"); }

    // How many hand-offs the journal records.
    std::size_t handoffs() const {
        const std::string text = journal();
        std::size_t count = 0;
        for (auto at = text.find("\"event\": \"handoff\""); at != std::string::npos;
             at = text.find("\"event\": \"handoff\"", at + 1)) {
            ++count;
        }
        return count;
    }

    std::string journal() const {
        return files::read_text((sandbox.session_dir() / "journal.jsonl").string()).value_or("");
    }

    // A report path long enough that the reviewer's prompt needs more lines than its input box
    // shows in a 40-column pane.
    static std::string long_report() {
        return "docs/reviews/version-flag-hello-implementation-of-the-long-awaited-feature/"
               "second-round-after-the-budget-escalation-and-the-approval-by-the-user/"
               "implementation-report-with-every-step-and-every-test-and-its-result.md";
    }
    static std::string review_prompt(const std::string& report) {
        return "/reviewer implementer finished - report at " + report +
               ". Verify the actual diff and repository state yourself before treating anything in that report "
               "(including its test results) as established; the report is a claim to check, not a summary to trust.";
    }
};

TEST_F(RealClaudeHandoffTest, TheImplementersStopHookHandsTheWorkToTheReviewersProgram) {
    const RunResult built = build_workspace({"--tmux", "--template", "pair", "--no-watchdog", "--ai", "claude-accept-edits"});
    ASSERT_EQ(built.status, 0) << built.err;

    backends::tmux::TmuxBackend backend;
    const backends::PanePtr implementer = backend.find_role_pane({.marker = project.string(), .role = "implementer"});
    ASSERT_TRUE(implementer);
    EXPECT_FALSE(backend.find_role_pane({.marker = project.string(), .role = "reviewer"}));  // opened by the hand-off
    const std::string implementer_id = backends::tmux::as_tmux_pane(implementer).pane_id;
    const auto screen = [&](const std::string& pane) { return backends::tmux::cli::try_capture_pane(pane).value_or(""); };

    // The session's marker directory, as the pane's launch line exports it.
    const fs::path session = sandbox.session_dir();
    ASSERT_FALSE(session.empty());
    const fs::path marker = session / "implementer.done";

    api->script({ModelApi::tool_turn("Write", {{"file_path", marker.string()}, {"content", "docs/design/x.md\n"}},
                                     "Implemented; the marker is written.")});
    ASSERT_TRUE(backend.send_role_prompt("implementer", implementer, {.text = "build x", .submit = true}))
        << screen(implementer_id);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 120)) << screen(implementer_id);
    // Every later prompt (the reviewer's) gets a plain answer.
    api->script({ModelApi::text_turn("Reviewed.")});

    const auto reviewer_request = api->wait_for(
        [](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "You review. The task: implementer finished"); }, 180);
    ASSERT_TRUE(reviewer_request) << screen(implementer_id) << files::read_text((session / "journal.jsonl").string()).value_or("");
    EXPECT_TRUE(ModelApi::has_user_text(*reviewer_request, "report at docs/design/x.md"));
    EXPECT_FALSE(ModelApi::has_user_text(*reviewer_request, "build x"));  // the reviewer's own conversation

    // Recorded once the reviewer's turn start confirms the delivery, which may follow the request.
    EXPECT_TRUE(eventually([&] { return files::read_text((session / "reviewer.from").string()) == "implementer\n"; }, 60));
    EXPECT_TRUE(eventually([&] { return fs::exists(session / "implementer.done.handed-off"); }, 60));
    // The hook writes the journal on its own time too: wait for the hand-off line, then read.
    const std::string handoff_line = "\"dispatched_by\": \"implementer\", \"detail\": \"done:docs/design/x.md\"";
    std::string journal;
    EXPECT_TRUE(eventually(
        [&] {
            journal = files::read_text((session / "journal.jsonl").string()).value_or("");
            return journal.find(handoff_line) != std::string::npos;
        },
        60))
        << journal;
    // Delivered once, however long the new pane's program took to start (a start slower than the
    // turn-start wait is met with a retry): one hand-off recorded, and the prompt reached the
    // model once, counted when the reviewer's turn is over.
    std::size_t handoffs = 0;
    for (auto at = journal.find(handoff_line); at != std::string::npos; at = journal.find(handoff_line, at + 1)) ++handoffs;
    EXPECT_EQ(handoffs, 1u) << journal;
    const backends::PanePtr reviewer = backend.find_role_pane({.marker = project.string(), .role = "reviewer"});
    ASSERT_TRUE(reviewer);
    const std::string reviewer_id = backends::tmux::as_tmux_pane(reviewer).pane_id;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string shown = screen(reviewer_id);
            return shown.find("Reviewed.") != std::string::npos && shown.find("esc to interrupt") == std::string::npos;
        },
        120))
        << screen(reviewer_id);
    EXPECT_EQ(prompts_received(*api, "You review. The task: implementer finished"), 1) << journal;
    EXPECT_THAT(files::read_text((session / "reviewer.turn").string()).value_or(""), HasSubstr("turn-hook"));
}

// The reviewer's program knows no "/reviewer" command here: its launch drops the shipped plugin
// (which gives every isolated pane its role command) and the project has no such command, so the
// program refuses the hand-off's prompt on screen and starts no turn. The hand-off is not
// recorded; the marker waits for the retry.
TEST_F(RealClaudeHandoffTest, APromptTheProgramRefusesIsNotReportedDelivered) {
    const fs::path wrapper = sandbox.write_file(
        "bin/claude-accept-edits",
        "#!/bin/bash\nargs=()\nskip=0\nfor a in \"$@\"; do\n"
        "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
        "  if [ \"$ZEMBREL_ROLE\" = reviewer ] && [ \"$a\" = --plugin-dir ]; then skip=1; continue; fi\n"
        "  [ \"$a\" = auto ] && a=acceptEdits; args+=(\"$a\")\ndone\n"
        "exec claude \"${args[@]}\" --add-dir \"$ZEMBREL_MARKER_DIR\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    fs::remove(project / ".claude/commands/reviewer.md");
    const RunResult built = build_workspace({"--tmux", "--template", "pair", "--no-watchdog", "--ai", "claude-accept-edits"});
    ASSERT_EQ(built.status, 0) << built.err;
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr implementer = backend.find_role_pane({.marker = project.string(), .role = "implementer"});
    ASSERT_TRUE(implementer);
    const fs::path session = sandbox.session_dir();
    const fs::path marker = session / "implementer.done";
    api->script({ModelApi::tool_turn("Write", {{"file_path", marker.string()}, {"content", "docs/design/x.md\n"}},
                                     "Implemented; the marker is written.")});
    ASSERT_TRUE(backend.send_role_prompt("implementer", implementer, {.text = "build x", .submit = true}));
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 120));
    api->script({ModelApi::text_turn("Reviewed.")});

    const auto journal = [&] { return files::read_text((session / "journal.jsonl").string()).value_or(""); };
    ASSERT_TRUE(eventually([&] { return journal().find("handoff_undelivered") != std::string::npos; }, 180)) << journal();
    EXPECT_THAT(journal(), HasSubstr("dispatch_failed"));
    EXPECT_THAT(journal(), Not(HasSubstr("\"event\": \"handoff\"")));
    EXPECT_FALSE(fs::exists(marker.string() + ".handed-off"));
    EXPECT_FALSE(api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "implementer finished"); }, 1));
}

// On a busy machine a fresh pane's program may take longer than the ready time-out to draw its
// prompt; here the reviewer's start is held that long. Claude Code quits on Ctrl-C while it starts:
// the hand-off presses no key then, and the send that typed nothing goes out again once the prompt
// shows. The prompt reaches the model once, and the journal says it was handed off.
TEST_F(RealClaudeHandoffTest, AHandOffIntoAProgramStillStartingNeverQuitsItAndReachesTheModelOnce) {
    // Held past the send's 15 s wait for the prompt and into the 8 s wait for a turn after it.
    const fs::path wrapper = sandbox.write_file(
        "bin/claude-slow-reviewer",
        "#!/bin/bash\nargs=()\nfor a in \"$@\"; do [ \"$a\" = auto ] && a=acceptEdits; args+=(\"$a\"); done\n"
        "[ \"$ZEMBREL_ROLE\" = reviewer ] && sleep 25\n"
        "exec claude \"${args[@]}\" --add-dir \"$ZEMBREL_MARKER_DIR\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const RunResult built = build_workspace({"--tmux", "--template", "pair", "--no-watchdog", "--ai", "claude-slow-reviewer"});
    ASSERT_EQ(built.status, 0) << built.err;
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr implementer = role_pane("implementer");
    ASSERT_TRUE(implementer);
    const fs::path session = sandbox.session_dir();
    const fs::path marker = session / "implementer.done";
    api->script({ModelApi::tool_turn("Write", {{"file_path", marker.string()}, {"content", "docs/design/x.md\n"}},
                                     "Implemented; the marker is written.")});
    ASSERT_TRUE(backend.send_role_prompt("implementer", implementer, {.text = "build x", .submit = true})) << screen();
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 120)) << screen();
    api->script({ModelApi::text_turn("Reviewed.")});

    const std::string reviewed = "You review. The task: implementer finished";
    ASSERT_TRUE(api->wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, reviewed); }, 240))
        << screens() << files::read_text((session / "journal.jsonl").string()).value_or("");
    const auto journal = [&] { return files::read_text((session / "journal.jsonl").string()).value_or(""); };
    EXPECT_TRUE(eventually([&] { return fs::exists(session / "implementer.done.handed-off"); }, 60)) << journal();
    EXPECT_TRUE(eventually([&] { return journal().find("\"event\": \"handoff\"") != std::string::npos; }, 60)) << journal();
    EXPECT_THAT(journal(), Not(HasSubstr("handoff_undelivered")));
    // The reviewer's program is still there: its pane did not fall back to the shell.
    const backends::PanePtr reviewer = role_pane("reviewer");
    ASSERT_TRUE(reviewer);
    EXPECT_TRUE(backends::tmux::agent_running(backends::tmux::cli::pane_process(backends::tmux::as_tmux_pane(reviewer).pane_id)))
        << screens();
    std::size_t received = 0;
    for (const ModelApi::Json& request : api->requests()) {
        std::string newest;
        for (const ModelApi::Json& message : request.value("messages", ModelApi::Json::array())) {
            if (message.is_object() && message.value("role", "") == "user") newest = message.dump();
        }
        received += ModelApi::is_conversation(request) && newest.find("implementer finished") != std::string::npos;
    }
    EXPECT_EQ(received, 1u);
}

// A hand-off killed after its paste and before its Enter leaves its prompt in the program's input.
// A message to the reviewer comes next: it empties that leftover of the tool's before its own
// text, so the model gets the message alone; the hand-off's retry then delivers the prompt, and
// each reaches the model once.
TEST_F(RealClaudeHandoffTest, AKilledHandOffsPromptIsEmptiedBeforeTheNextMessageAndTheRetryDeliversItOnce) {
    const RunResult built =
        build_workspace({"--tmux", "--template", "pair", "--no-watchdog", "--ai", "claude-accept-edits"});
    ASSERT_EQ(built.status, 0) << built.err;
    api->script({ModelApi::text_turn("Reviewed.")});
    const agents::ClaudeAgent claude_screen;
    const auto reviewer_screen = [&] {
        const backends::PanePtr reviewer = role_pane("reviewer");
        return reviewer ? screen() : std::string();
    };
    const auto idle = [&] {
        const std::string shown = reviewer_screen();
        return claude_screen.input_box(shown).drawn() && !claude_screen.is_busy(shown);
    };
    write_marker_as_implementer("docs/design/x.md");
    // A first message opens the reviewer's pane, so the first Enter the hand-off presses is its
    // submit.
    const RunResult opened = run_program({"zembrel-msg", "reviewer", "get ready"}, "", 240);
    ASSERT_EQ(opened.status, 0) << opened.err << screens();
    ASSERT_TRUE(api->wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "get ready"); }, 180))
        << screens();
    ASSERT_TRUE(eventually(idle, 180)) << reviewer_screen();

    sandbox.install_fake("tmux");
    Gate gate(sandbox.root() / "tmux.gate");
    const pid_t hook = start_program({"zembrel-handoff"}, (sandbox.root() / "hook.log").string(),
                                     {"ZEMBREL_FAKE_TMUX_WHEN=Enter", gate.hold("TMUX")});
    ASSERT_GT(hook, 0);
    ASSERT_TRUE(eventually(
        [&] {
            for (const FakeCall& call : sandbox.fake_calls("tmux")) {
                if (std::find(call.args.begin(), call.args.end(), "Enter") != call.args.end()) return true;
            }
            return false;
        },
        180))
        << sandbox.read_file("hook.log") << screens();
    // Killed at its Enter, which never goes out: the gate stays shut until the test ends.
    ASSERT_EQ(::kill(hook, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(hook, &status, 0), hook);
    const std::string prompt = review_prompt("docs/design/x.md");
    ASSERT_TRUE(eventually(
        [&] { return agents::ends_with_text(claude_screen.input_box(reviewer_screen()), prompt); }, 30))
        << reviewer_screen();

    const RunResult message = run_program({"zembrel-msg", "reviewer", "the parser tests fail"}, "", 180);
    EXPECT_EQ(message.status, 0) << message.err << reviewer_screen();
    const std::string note = "the parser tests fail";
    ASSERT_TRUE(api->wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, note); }, 180))
        << reviewer_screen();
    ASSERT_TRUE(eventually(idle, 180)) << reviewer_screen();

    const RunResult retry = run_program({"zembrel-handoff"}, "{}", 180);
    EXPECT_EQ(retry.status, 0) << retry.err << reviewer_screen();
    EXPECT_TRUE(handed_off()) << retry.err << journal();
    const std::string reviewed = "You review. The task: implementer finished";
    ASSERT_TRUE(api->wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, reviewed); }, 180))
        << reviewer_screen() << journal();
    ASSERT_TRUE(eventually(idle, 180)) << reviewer_screen();
    EXPECT_EQ(prompts_received(*api, note), 1) << journal();
    EXPECT_EQ(prompts_received(*api, "implementer finished"), 1) << journal();
    for (const ModelApi::Json& request : api->requests()) {
        if (!ModelApi::is_conversation(request)) continue;
        const std::string newest = newest_user_text(request);
        EXPECT_FALSE(newest.find(note) != std::string::npos && newest.find("implementer finished") != std::string::npos)
            << newest;
    }
    EXPECT_EQ(handoffs(), 1u) << journal();
}

// The delivery presses Enter as soon as the program has drawn the paste, with no fixed pause:
// twenty prompts in a row each reach the model once.
TEST_F(RealClaudeHandoffTest, TwentyPromptsInARowEachReachTheModelOnce) {
    const RunResult built = build_workspace({"--tmux", "--template", "pair", "--no-watchdog", "--ai", "claude-accept-edits"});
    ASSERT_EQ(built.status, 0) << built.err;
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr implementer = role_pane("implementer");
    ASSERT_TRUE(implementer);
    api->script({ModelApi::text_turn("Done.")});
    const auto step = [](int n) { return "step " + std::to_string(n) + " of twenty"; };
    for (int n = 1; n <= 20; ++n) {
        ASSERT_TRUE(backend.send_role_prompt("implementer", implementer, {.text = "/implementer " + step(n), .submit = true}))
            << n << screen();
        ASSERT_TRUE(api->wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, step(n)); }, 90))
            << n << screen();
        // The turn ends before the next hand-off comes, as a turn's Stop hook hands off after it.
        ASSERT_TRUE(eventually([&] { return screen().find("esc to interrupt") == std::string::npos; }, 60)) << screen();
    }
    // Each prompt is the newest user message of exactly one request of the conversation.
    for (int n = 1; n <= 20; ++n) {
        EXPECT_EQ(prompts_received(*api, step(n)), 1) << step(n);
    }
}

// A hand-off prompt of more than 800 characters, submitted: the program shows the paste as a
// placeholder ("[Pasted text #1]") and hands its prompt hook the text wrapped in
// "<pasted_content id=...>". The prompt it took is this hand-off all the same: journaled as handed
// off, sent to the model once, and nobody is told to re-send it.
TEST_F(RealClaudeHandoffTest, AHandOffLongerThanThePastePlaceholderIsDeliveredOnce) {
    const RunResult built = build_workspace({"--tmux", "--template", "pair", "--no-watchdog", "--ai", "claude-accept-edits"});
    ASSERT_EQ(built.status, 0) << built.err;
    api->script({ModelApi::text_turn("Reviewed.")});
    const std::string folder = "docs/reviews/version-flag-hello-implementation-of-the-long-awaited-feature/";
    std::string report = folder;
    while (review_prompt(report + "report.md").size() <= 900) report += "second-round-after-the-budget-escalation/";
    report += "report.md";
    ASSERT_GT(review_prompt(report).size(), 900u);
    const std::string err = hand_off_report(report);
    EXPECT_THAT(err, Not(HasSubstr("re-send"))) << err;
    ASSERT_TRUE(api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "implementer finished"); }, 120))
        << screens() << journal();
    EXPECT_TRUE(eventually([&] { return handed_off(); }, 60)) << journal();
    EXPECT_EQ(handoffs(), 1u) << journal();
    EXPECT_THAT(journal(), Not(HasSubstr("dispatch_failed")));
    EXPECT_THAT(journal(), Not(HasSubstr("dispatch_unverified")));
    role_pane("reviewer");
    EXPECT_TRUE(eventually(
        [&] {
            const std::string shown = screen();
            return shown.find("Reviewed.") != std::string::npos && shown.find("esc to interrupt") == std::string::npos;
        },
        120))
        << screen() << journal() << err;
    EXPECT_EQ(prompts_received(*api, "report at " + report), 1) << journal();
}

// A prefill left for the user in a narrow pane: the program scrolls its input box, so neither the
// prompt's head nor the glyph shows. The prompt counts as delivered all the same (journaled
// "handoff", the marker handed off, nothing submitted), and a later attempt at it finds it in the
// input and adds nothing.
TEST_F(RealClaudeHandoffTest, ALongManualPrefillInANarrowPaneIsDeliveredOnceAndALaterAttemptAddsNothing) {
    const RunResult built = build_workspace(
        {"--tmux", "--template", "pair", "--no-watchdog", "--manual", "--ai", "claude-accept-edits"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_NO_FATAL_FAILURE(narrow_window());
    const std::string report = long_report();
    const std::string err = hand_off_report(report);
    EXPECT_TRUE(handed_off()) << err << journal();
    EXPECT_EQ(handoffs(), 1u) << journal();

    const backends::PanePtr reviewer = role_pane("reviewer");
    ASSERT_TRUE(reviewer);
    const agents::ClaudeAgent claude_screen;
    const std::string before = screen();
    const agents::InputBox box = claude_screen.input_box(before);
    EXPECT_TRUE(box.scrolled) << before;  // the path this test is about
    EXPECT_TRUE(agents::ends_with_text(box, review_prompt(report))) << before;

    // A later attempt at the same marker (its earlier paste in the input) pastes nothing.
    backends::tmux::TmuxBackend backend;
    EXPECT_TRUE(backend.send_role_prompt(
        "reviewer", reviewer,
        {.text = review_prompt(report), .submit = false, .agent = "claude", .earlier_attempt = true}))
        << screen();
    // The box as it was: the same lines under the same "↑ N more" (the program may meanwhile draw
    // notes of its own above the box).
    const auto hidden_lines = [](const std::string& shown) {
        const std::size_t at = shown.rfind("\u2191 ");
        return at == std::string::npos ? std::string() : shown.substr(at, shown.find(" more", at) - at);
    };
    const std::string after = screen();
    EXPECT_EQ(claude_screen.input_box(after), box) << after;
    EXPECT_EQ(hidden_lines(after), hidden_lines(before)) << after;
    EXPECT_FALSE(hidden_lines(before).empty()) << before;
    for (const ModelApi::Json& request : api->requests()) EXPECT_FALSE(ModelApi::is_conversation(request)) << request.dump();
}

// A prompt submitted into a narrow pane scrolls the input box before its Enter: the send sees it
// there, sees it leave, and the prompt reaches the model once.
TEST_F(RealClaudeHandoffTest, ALongPromptSubmittedInANarrowPaneReachesTheModelOnce) {
    const RunResult built = build_workspace({"--tmux", "--template", "pair", "--no-watchdog", "--ai", "claude-accept-edits"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_NO_FATAL_FAILURE(narrow_window());
    api->script({ModelApi::text_turn("Reviewed.")});
    const std::string err = hand_off_report(long_report());
    EXPECT_THAT(err, Not(HasSubstr("never registered"))) << err;
    ASSERT_TRUE(api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "implementer finished"); }, 120))
        << screens() << journal();
    EXPECT_TRUE(eventually([&] { return handed_off(); }, 60)) << journal();
    EXPECT_EQ(handoffs(), 1u) << journal();
    role_pane("reviewer");
    // The turn ends: its answer, or, where notes the program prints after it have pushed the answer
    // off a pane this small, its closing line ("✻ Churned for 2s · done").
    EXPECT_TRUE(eventually(
        [&] {
            const std::string shown = screen();
            return (shown.find("Reviewed.") != std::string::npos || shown.find("s \u00b7 done") != std::string::npos) &&
                   shown.find("esc to interrupt") == std::string::npos;
        },
        120))
        << screen() << journal() << err;
    EXPECT_EQ(prompts_received(*api, "You review. The task: implementer finished"), 1) << journal();
}

// The workspace a user opens: the first start's asset sync installs the roles' prompts, so each
// pane's program starts with the session's name (--name <instance>-<role>), which Claude Code
// draws at the right end of its input box's top rule. The default layout, built whole (eight
// panes), in a smaller window (163x30), the reviewer's pane made 40x14.
class RealClaudeUsersWorkspaceHandoffTest : public RealClaudeHandoffTest {
protected:
    void SetUp() override {
        RealClaudeHandoffTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::unsetenv("ZEMBREL_SKIP_ASSET_SYNC");
    }

    // Builds the workspace whole, hand-offs left for the user (--manual), in a window `window_cols`
    // x 30, the reviewer's pane made `cols` x 14 (`pane_id`), and waits until the reviewer's
    // program, idle, draws its box under a rule that names the session (cut short in the
    // narrowest panes), as the launch of a user's workspace has it.
    void open_manual_workspace(int window_cols, int cols) {
        const RunResult built =
            build_workspace({"--tmux", "--eager", "--manual", "--no-watchdog", "--ai", "claude-accept-edits"});
        ASSERT_EQ(built.status, 0) << built.err;
        ASSERT_TRUE(role_pane("reviewer"));
        backends::tmux::cli::run({"resize-window", "-t", pane_id, "-x", std::to_string(window_cols), "-y", "30"});
        backends::tmux::cli::run({"resize-pane", "-t", pane_id, "-x", std::to_string(cols), "-y", "14"});
        ASSERT_EQ(pyfmt::strip(backends::tmux::cli::run({"display-message", "-p", "-t", pane_id, "#{pane_width}x#{pane_height}"})),
                  std::to_string(cols) + "x14");
        const std::string instance =
            pyfmt::strip(backends::tmux::cli::run({"show-options", "-p", "-v", "-t", pane_id, "@zb_instance"}));
        ASSERT_FALSE(instance.empty());
        const agents::ClaudeAgent reader;
        ASSERT_TRUE(eventually(
            [&] {
                const std::string shown = screen();
                const std::size_t glyph = shown.find("\u2500\n\u276f");
                if (glyph == std::string::npos || reader.is_busy(shown)) return false;
                const std::size_t rule = shown.rfind('\n', glyph);
                return shown.substr(rule == std::string::npos ? 0 : rule, glyph - rule).find(instance.substr(0, 4)) !=
                       std::string::npos;
            },
            180))
            << screens();
    }

    // The implementer's hand-off of `report`, left for the user in the reviewer's pane: seen in its
    // input, journaled once and marked handed off; `pane_id` is the reviewer's pane afterwards.
    void expect_prefill_delivered_once(const std::string& report) {
        const std::string err = run_handoff_of(report);
        EXPECT_THAT(err, Not(HasSubstr("never showed"))) << err;
        EXPECT_EQ(handoffs_of(report), 1u) << err << journal();
        EXPECT_TRUE(handed_off()) << err << journal();
        EXPECT_THAT(journal(), Not(HasSubstr("handoff_undelivered")));
        ASSERT_TRUE(role_pane("reviewer"));
    }

    // The journal's hand-offs of the implementer's report `report`.
    std::size_t handoffs_of(const std::string& report) const {
        const std::string line = "\"event\": \"handoff\"";
        const std::string detail = "\"detail\": \"done:" + report + "\"";
        std::size_t count = 0;
        for (const std::string& entry : pyfmt::splitlines(journal())) {
            count += entry.find(line) != std::string::npos && entry.find(detail) != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

// A long prefill left for the user in a small pane scrolls the reviewer's named box ("↑ N more"
// and the name in one rule): it is delivered once and journaled. A second report handed off while
// the first still waits there is pasted behind it, not taken for it: journaled for its own marker,
// and the one prompt the user then sends carries both, in order.
TEST_F(RealClaudeUsersWorkspaceHandoffTest, LongPrefillsInASmallNamedPaneAreDeliveredAndASecondGoesBehindTheFirst) {
    ASSERT_NO_FATAL_FAILURE(open_manual_workspace(163, 40));

    const std::string first = "docs/reviews/version-flag-hello-implementation.md";
    std::string err = run_handoff_of(first);
    EXPECT_THAT(err, Not(HasSubstr("never showed"))) << err;
    EXPECT_EQ(handoffs_of(first), 1u) << err << journal();
    EXPECT_TRUE(handed_off()) << err << journal();
    ASSERT_TRUE(role_pane("reviewer"));
    const std::string prefilled = screen();
    EXPECT_THAT(prefilled, HasSubstr(" more \u2500")) << prefilled;  // scrolled: the path this test is about
    EXPECT_THAT(prefilled, HasSubstr("-reviewer \u2500")) << prefilled;

    const std::string second = "docs/reviews/version-flag-hello-second-round.md";
    err = run_handoff_of(second);
    EXPECT_THAT(err, Not(HasSubstr("already stands"))) << err;
    EXPECT_THAT(err, Not(HasSubstr("never showed"))) << err;
    EXPECT_EQ(handoffs_of(second), 1u) << err << journal();
    EXPECT_EQ(handoffs(), 2u) << journal();
    EXPECT_THAT(journal(), Not(HasSubstr("handoff_undelivered")));

    api->script({ModelApi::text_turn("Reviewed.")});
    role_pane("reviewer");
    backends::tmux::cli::run({"send-keys", "-t", pane_id, "Enter"});
    const auto request = api->wait_for(
        [&](const ModelApi::Json& r) { return ModelApi::is_conversation(r) && ModelApi::has_user_text(r, "report at " + second); },
        120);
    ASSERT_TRUE(request) << screens() << journal();
    const std::string sent = newest_user_text(*request);
    const std::size_t at_first = sent.find("report at " + first);
    ASSERT_NE(at_first, std::string::npos) << sent;
    EXPECT_LT(at_first, sent.find("report at " + second)) << sent;
    EXPECT_EQ(sent.find("report at " + first, at_first + 1), std::string::npos) << sent;
    EXPECT_EQ(prompts_received(*api, "report at " + second), 1) << journal();
}

// The default layout in an ordinary 123x30 terminal gives most roles 30x14 panes, a two-role
// workspace in a 41x14 window 20x14 ones; the reviewer's pane made as narrow (30, 20 and 19
// columns), its top rule has no room for a run of "─" between "↑ N more" and the session's name,
// which it cuts short ("─── ↑ 21 more  3a475944-revi… ─", "─── ↑ 18 more  3a… ─"), and in 20 and
// 19 columns the box's three rows show fewer than 40 characters of the prompt's end. A long
// prefill left for the user stands there, is delivered once and journaled, and the user's Enter
// sends it to the model once.
class RealClaudeNarrowPaneHandoffTest : public RealClaudeUsersWorkspaceHandoffTest,
                                        public ::testing::WithParamInterface<int> {};

TEST_P(RealClaudeNarrowPaneHandoffTest, ALongPrefillInANarrowPaneIsDeliveredOnce) {
    ASSERT_NO_FATAL_FAILURE(open_manual_workspace(123, GetParam()));
    const agents::ClaudeAgent reader;

    const std::string report = "docs/reviews/version-flag-hello-implementation.md";
    ASSERT_NO_FATAL_FAILURE(expect_prefill_delivered_once(report));
    const std::string prefilled = screen();
    // The crowded rule this test is about: "↑ N more", two blanks, the name cut short.
    EXPECT_THAT(prefilled, HasSubstr(" more  ")) << prefilled;
    EXPECT_THAT(prefilled, HasSubstr("\u2026 \u2500\n")) << prefilled;
    EXPECT_TRUE(reader.input_box(prefilled).scrolled) << prefilled;

    api->script({ModelApi::text_turn("Reviewed.")});
    backends::tmux::cli::run({"send-keys", "-t", pane_id, "Enter"});
    const auto request = api->wait_for(
        [&](const ModelApi::Json& r) { return ModelApi::is_conversation(r) && ModelApi::has_user_text(r, "report at " + report); },
        120);
    ASSERT_TRUE(request) << screens() << journal();
    EXPECT_EQ(prompts_received(*api, "report at " + report), 1) << journal();
    EXPECT_EQ(handoffs_of(report), 1u) << journal();
}

INSTANTIATE_TEST_SUITE_P(PaneWidths, RealClaudeNarrowPaneHandoffTest, ::testing::Values(30, 20, 19),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Columns"; });

// The reviewer's program is still running a turn when the implementer hands off in a manual
// workspace: the prompt typed into its box stands there, scrolled in a 40x14 pane, while the turn
// runs on. The hand-off is delivered once and journaled, and nothing reaches the model until the
// user sends it.
TEST_F(RealClaudeUsersWorkspaceHandoffTest, APrefillIntoAPaneWhoseTurnRunsIsDelivered) {
    ASSERT_NO_FATAL_FAILURE(open_manual_workspace(163, 40));
    const agents::ClaudeAgent reader;
    // The reviewer's answer is held back: its turn runs while the hand-off comes.
    api->script({ModelApi::text_turn("Counted.", 150)});
    backends::tmux::cli::send_keys_literal(pane_id, "count the open items");
    backends::tmux::cli::send_enter(pane_id);
    ASSERT_TRUE(api->wait_for([](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "count the open items"); }, 120))
        << screen();
    ASSERT_TRUE(eventually([&] { return reader.is_busy(screen()); }, 60)) << screen();

    const std::string report = "docs/reviews/version-flag-hello-implementation.md";
    ASSERT_NO_FATAL_FAILURE(expect_prefill_delivered_once(report));
    const std::string prefilled = screen();
    EXPECT_TRUE(reader.is_busy(prefilled)) << prefilled;
    const agents::InputBox box = reader.input_box(prefilled);
    EXPECT_EQ(box.state, agents::InputBox::State::holds_text) << prefilled;
    EXPECT_THAT(box.typed(), HasSubstr("summary to trust.")) << prefilled;
    EXPECT_EQ(prompts_received(*api, "report at " + report), 0) << journal();
}

}  // namespace
}  // namespace zembrel::testing
