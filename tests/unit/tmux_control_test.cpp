#include "zembrel/backends/tmux/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/agent_pane.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/state/pane_leftover.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process_info.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::backends::tmux {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using testing::LogCapture;
using testing::SandboxTest;

// A fake clock whose sleeps first let the real program in the pane catch up: from the
// `wait_from`-th sleep on, it waits (for real, bounded) until `caught_up` holds, so the poll after
// the sleep sees what the program did in the meantime, however loaded the machine is.
class PaneClock : public clock::FakeClock {
public:
    std::function<bool()> caught_up;
    int wait_from = 1;
    void sleep(double seconds) override {
        if (caught_up && ++sleeps_ >= wait_from) eventually(caught_up, 10.0);
        FakeClock::sleep(seconds);
    }

private:
    int sleeps_ = 0;
};

bool busy(const std::string& screen) { return screen.find("esc to interrupt") != std::string::npos; }

class TmuxControlTest : public SandboxTest {
protected:
    void SetUp() override { sandbox.install_fake("claude"); }

    std::string agent_log() const { return (sandbox.root() / "agent.jsonl").string(); }
    std::vector<nlohmann::ordered_json> events(const std::string& name) const {
        return testing::agent_events(agent_log(), name);
    }

    // A session whose pane runs `command` (the fake claude by default) with the agent log, started
    // as a launch starts a role's agent (role "r<n>" of one session of `project`).
    std::string pane(const std::string& command = "claude", std::vector<std::string> env = {}) {
        env.push_back("FAKE_AGENT_LOG=" + agent_log());
        const std::string n = std::to_string(++sessions_);
        return testing::start_agent_session("s" + n, command, {.marker = project(), .instance = "feed01", .role = "r" + n},
                                            env);
    }
    // A session whose pane runs a shell that the tool started no agent in, tagged as role `role`.
    std::string shell_pane(const std::string& shell, const std::string& role) {
        const std::string id =
            testing::start_session("s" + std::to_string(++sessions_), shell, {"FAKE_AGENT_LOG=" + agent_log()});
        testing::tag_pane(id, {.marker = project(), .instance = "feed01", .role = role});
        return id;
    }
    // Types into the pane's shell the line that starts `command` as the role's agent, as a launch
    // script does.
    static void launch_in(const std::string& pane_id, const std::string& root, const std::string& instance,
                          const std::string& role, const std::string& command) {
        const std::string pid_path = common::agent_pid_path(root, instance, role);
        files::make_dirs(paths::dirname(pid_path));
        tmux::cli::send_keys_literal(pane_id, common::recording_agent_pid(pid_path, command));
        tmux::cli::send_enter(pane_id);
    }
    std::string project() const { return (sandbox.root() / "project").string(); }
    // A fake claude pane that shows its prompt.
    std::string ready_pane() {
        const std::string id = pane();
        EXPECT_TRUE(eventually([&] { return shows(id, "\u276f"); })) << tmux::cli::capture_pane(id);
        return id;
    }
    static bool shows(const std::string& pane_id, const std::string& text) {
        return tmux::cli::capture_pane(pane_id).find(text) != std::string::npos;
    }
    // A fake claude pane in a turn that runs until interrupted.
    std::string busy_pane() {
        const std::string id = ready_pane();
        tmux::cli::send_keys_literal(id, "FAKE: hang");
        tmux::cli::send_enter(id);
        EXPECT_TRUE(eventually([&] { return busy(tmux::cli::capture_pane(id)); })) << tmux::cli::capture_pane(id);
        return id;
    }

    // From here on every tmux command goes through the recording wrapper.
    void record_tmux() { sandbox.install_fake("tmux"); }
    void fail_captures() {
        record_tmux();
        ::setenv("ZEMBREL_FAKE_TMUX_WHEN", "capture-pane", 1);
        ::setenv("ZEMBREL_FAKE_TMUX_EXIT", "1", 1);
    }
    std::vector<std::vector<std::string>> tmux_calls(const std::string& first_word = {}) const {
        return testing::recorded_tmux_words(sandbox, first_word);
    }

    clock::FakeClock clock;
    common::Pacing pacing{.clock = &clock};
    int sessions_ = 0;
};

TEST_F(TmuxControlTest, WaitsForTheReadyMarkerAndGivesUpAfterFifteenSeconds) {
    const std::string ready = ready_pane();
    const std::string never = pane("claude", {"FAKE_AGENT_MODE=never-ready"});
    ASSERT_TRUE(eventually([&] { return !events("start").empty() && shows(never, "claude"); }));

    EXPECT_TRUE(wait_ready(ready, std::nullopt, pacing));
    EXPECT_EQ(clock.monotonic(), 1000.0);
    EXPECT_FALSE(wait_ready(never, "claude", pacing));
    EXPECT_NEAR(clock.monotonic() - 1000.0, 15.0, 0.26);
    EXPECT_FALSE(wait_ready("%9999", "claude", pacing));  // a pane that is gone shows no prompt
}

// Whatever holds the pane once the agent the launch started has gone, nothing is typed: a shell
// of any name (one drawing the agent's glyph), or a program started afterwards. A wrapper that
// does not exec keeps its agent in its job, which counts.
TEST_F(TmuxControlTest, OnlyTheAgentTheLaunchStartedOrItsJobTakesText) {
    // A shell no list of names knows, drawing the agent's glyph as its prompt.
    const fs::path pwsh = sandbox.bin_dir() / "pwsh";
    fs::copy_file("/bin/dash", pwsh);
    struct Case {
        const char* name;
        const char* after_exit;  // typed into the shell once the agent quit ("" for nothing)
        const char* in_front;    // what the screen shows then
    };
    for (const Case& c : {Case{"an unknown shell's prompt", "", "\u276f"}, Case{"python3 in the foreground", "python3 -q", ">>>"}}) {
        SCOPED_TRACE(c.name);
        const std::string role = "r" + std::to_string(sessions_ + 1);
        const std::string id = shell_pane(pwsh.string() + " -i", role);
        tmux::cli::send_keys_literal(id, "PS1='\u276f '");
        tmux::cli::send_enter(id);
        const std::size_t readies = events("ready").size();
        launch_in(id, project(), "feed01", role, "claude");
        ASSERT_TRUE(eventually([&] { return events("ready").size() > readies; })) << tmux::cli::capture_pane(id);
        EXPECT_TRUE(agent_running(tmux::cli::pane_process(id)));
        tmux::cli::send_keys_literal(id, "/exit");
        tmux::cli::send_enter(id);
        ASSERT_TRUE(eventually([&] { return !agent_running(tmux::cli::pane_process(id)); }));
        if (*c.after_exit != '\0') {
            tmux::cli::send_keys_literal(id, c.after_exit);
            tmux::cli::send_enter(id);
        }
        ASSERT_TRUE(eventually([&] { return pyfmt::strip(tmux::cli::capture_pane(id)).ends_with(c.in_front); }))
            << tmux::cli::capture_pane(id);
        EXPECT_FALSE(agent_running(tmux::cli::pane_process(id)));
        EXPECT_THROW(wait_ready(id, "claude", pacing), AgentNotRunningError);
    }

    // A wrapper script that does not exec its agent.
    const fs::path wrapper = sandbox.write_file("bin/claude-wrapper", "#!/bin/sh\nclaude \"$@\"\necho wrapper done\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::string wrapped = pane(wrapper.string());
    EXPECT_TRUE(wait_ready(wrapped, "claude", pacing));
    EXPECT_TRUE(agent_running(tmux::cli::pane_process(wrapped)));
}

// A shell prompt may draw the agent's ready glyph (Starship, Pure): the screen alone never says
// that the agent runs.
TEST_F(TmuxControlTest, OnlyAPaneWhoseShellHasHandedTheTerminalOnRunsAnAgent) {
    const std::string shell = shell_pane("bash --norc --noprofile -i", "chief");
    tmux::cli::send_keys_literal(shell, "PS1='\u276f '");
    tmux::cli::send_enter(shell);
    ASSERT_TRUE(eventually([&] { return tmux::cli::capture_pane(shell).ends_with("\u276f"); }))
        << tmux::cli::capture_pane(shell);
    EXPECT_FALSE(agent_running(tmux::cli::pane_process(shell)));
    record_tmux();
    try {
        wait_ready(shell, "claude", pacing);
        ADD_FAILURE() << "a shell counted as a ready agent";
    } catch (const AgentNotRunningError& error) {
        EXPECT_STREQ(error.what(), "The agent of role 'chief' is not running in its pane - nothing was typed.");
        EXPECT_EQ(error.role(), "chief");
    }
    EXPECT_THROW(reset_input(shell, "claude", pacing), AgentNotRunningError);
    EXPECT_THROW(interrupt_pane(shell, "claude", pacing), AgentNotRunningError);
    EXPECT_TRUE(tmux_calls("send-keys").empty());

    EXPECT_TRUE(agent_running(tmux::cli::pane_process(ready_pane())));
    // The role's agent, started from the shell, holds the terminal now.
    launch_in(shell, project(), "feed01", "chief", "sleep 600");
    EXPECT_TRUE(eventually([&] { return agent_running(tmux::cli::pane_process(shell)); }));
    EXPECT_FALSE(agent_running(tmux::cli::pane_process("%9999")));
}

// The role's pid file may name a process that is not this pane's launch of its agent, yet lives,
// started before the file was written and holds its terminal's foreground: the pane's own login
// shell once the agent exited, a program started in the pane soon after (a reused number), or the
// role's launch in another pane's terminal. None takes typed text here. The launch's own record is
// readable by its owner only, whatever the shell's umask.
TEST_F(TmuxControlTest, ARecordOfAnotherProcessThanThePanesLaunchIsNoAgent) {
    const std::string role = "reviewer";
    const std::string target = shell_pane("bash --norc --noprofile -i", role);
    tmux::cli::send_keys_literal(target, "umask 022; PS1='\u276f '");
    tmux::cli::send_enter(target);
    ASSERT_TRUE(eventually([&] { return pyfmt::strip(tmux::cli::capture_pane(target)).ends_with("\u276f"); }));
    const std::string pid_path = common::agent_pid_path(project(), "feed01", role);
    const auto at_prompt = [&] { return tmux::cli::pane_current_command(target) == "bash"; };

    // The launch itself: its agent is there, and its record is owner-only.
    launch_in(target, project(), "feed01", role, "sleep 600");
    ASSERT_TRUE(eventually([&] { return agent_running(tmux::cli::pane_process(target)); }));
    EXPECT_EQ(fs::status(pid_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The interrupt ends the command only once it runs: the launch's recording shell holds the
    // terminal first, and traps an interrupt.
    ASSERT_TRUE(eventually([&] {
        const std::optional<tmux::cli::PaneProcess> process = tmux::cli::pane_process(target);
        return process && testing::runs_in_front(process->tty, "sleep");
    }));
    tmux::cli::send_key(target, "C-c");
    ASSERT_TRUE(eventually(at_prompt));
    EXPECT_FALSE(agent_running(tmux::cli::pane_process(target)));

    const auto record = [&](pid_t pid) { files::atomic_write(pid_path, std::to_string(pid) + "\n"); };
    const auto recorded = [&] { return static_cast<pid_t>(std::stol(sandbox.read_file(pid_path))); };
    std::string other;
    struct Case {
        const char* name;
        std::function<void()> arrange;  // leaves the file naming a live process in front of its terminal
    };
    const std::vector<Case> cases = {
        {"the pane's login shell", [&] { record(tmux::cli::pane_process(target)->pid); }},
        {"a program started in the pane after the record's writer",
         [&] {
             tmux::cli::send_keys_literal(target, "sh -c 'echo $$ >\"$1\"; exec sleep 600' sh " + shlex::quote(pid_path));
             tmux::cli::send_enter(target);
             ASSERT_TRUE(eventually([&] { return tmux::cli::pane_current_command(target) == "sleep"; }));
         }},
        {"the role's launch in another terminal",
         [&] {
             other = testing::start_agent_session("elsewhere", "sleep 600", {.marker = project(), .instance = "feed01", .role = role});
             ASSERT_TRUE(eventually([&] { return agent_running(tmux::cli::pane_process(other)); }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::optional<process::ProcessStatus> status = process::process_status(recorded());
        ASSERT_TRUE(status && process::holds_terminal(*status));
        EXPECT_FALSE(agent_running(tmux::cli::pane_process(target)));
        EXPECT_THROW(interrupt_pane(target, "claude", pacing), AgentNotRunningError);
    }
}

TEST_F(TmuxControlTest, ASubmitCountsOnlyWhenAReadScreenNoLongerShowsTheText) {
    const std::string id = pane("claude", {"FAKE_AGENT_MODE=ignore-enter"});
    ASSERT_TRUE(eventually([&] { return shows(id, "\u276f"); }));
    tmux::cli::send_keys_literal(id, "please review the plan");
    ASSERT_TRUE(eventually([&] { return shows(id, "please review the plan"); }));

    EXPECT_FALSE(confirm_submitted(id, "  please review the plan\n", "claude", pacing));
    EXPECT_NEAR(clock.monotonic() - 1000.0, 3.0, 0.21);
    const double before = clock.monotonic();
    EXPECT_TRUE(confirm_submitted(id, "something else entirely", "claude", pacing));
    EXPECT_TRUE(confirm_submitted(id, " \n\t", "claude", pacing));
    EXPECT_EQ(clock.monotonic(), before);

    // A prompt the agent repeats above its (now empty) input line has been submitted.
    const std::string echoed = pane("printf '\\342\\235\\257 please review the plan\\n\\n\\342\\235\\257\\302\\240\\n'; sleep 600");
    ASSERT_TRUE(eventually([&] { return shows(echoed, "please review the plan"); }));
    EXPECT_TRUE(confirm_submitted(echoed, "please review the plan", "claude", pacing));
    EXPECT_EQ(clock.monotonic(), before);

    // An unreadable screen never confirms a submit.
    fail_captures();
    EXPECT_FALSE(confirm_submitted(id, "something else entirely", "claude", pacing));
}

// A prompt left for the user to submit is delivered only once the agent shows it in its input,
// a long one wrapped over several screen lines included, and one typed into a running turn, which
// stands in the box until the user sends it. A paste the agent never draws is not delivered, so
// the hand-off is retried later; it was pasted once, and nothing else was typed.
TEST_F(TmuxControlTest, APrefillIsDeliveredOnlyWhenTheAgentShowsItInItsInput) {
    std::string long_text = "/reviewer implementer finished - report at docs/design/x.md.";
    for (int i = 0; i < 12; ++i) long_text += " Verify the actual diff and repository state yourself, item " + std::to_string(i) + ".";
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string text;
        bool delivered;
        bool in_a_turn = false;
    };
    record_tmux();
    const Case cases[] = {
        {"a short prompt", {}, "/reviewer read docs/design/x.md", true},
        {"a prompt wrapped over three screen lines", {}, long_text, true},
        {"a paste the agent loses", {"FAKE_AGENT_LOSE_PASTES=1"}, "/reviewer read docs/design/x.md", false},
        {"a prompt typed into a running turn", {}, long_text, true, true},
        {"a paste lost in a running turn", {"FAKE_AGENT_LOSE_PASTES=1"}, long_text, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = pane("claude", c.env);
        ASSERT_TRUE(eventually([&] { return shows(id, "\u276f"); })) << tmux::cli::capture_pane(id);
        if (c.in_a_turn) {
            tmux::cli::send_keys_literal(id, "FAKE: hang");
            tmux::cli::send_enter(id);
            ASSERT_TRUE(eventually([&] { return busy(tmux::cli::capture_pane(id)); })) << tmux::cli::capture_pane(id);
        }
        const std::string session = pyfmt::strip(tmux::cli::run({"display-message", "-p", "-t", id, "#{session_name}"}));
        const std::size_t lost_before = events("paste-lost").size();
        const std::size_t submits_before = events("submit").size();
        // Each poll looks once the agent has drawn the paste, or has lost it.
        PaneClock paced;
        paced.caught_up = [&] {
            return agents::ends_with_text(agents::ClaudeAgent().input_box(tmux::cli::capture_pane(id)), c.text) ||
                   events("paste-lost").size() > lost_before;
        };
        LogCapture logs;
        // Few captures for the paste that never shows: each one is a tmux client through the recorder.
        common::Tunables coarse;
        coarse.submit_confirm_poll_interval_seconds = 1;
        TmuxBackend backend{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15},
                            {.clock = &paced, .tunables = coarse}};
        const std::size_t calls_before = tmux_calls().size();
        EXPECT_EQ(backend.send_role_prompt("reviewer", std::make_shared<TmuxPane>(id, session),
                                           {.text = c.text, .submit = false, .agent = "claude"}),
                  c.delivered)
            << tmux::cli::capture_pane(id) << sandbox.read_file("agent.jsonl");
        const std::vector<std::vector<std::string>> calls = tmux_calls();
        long pastes = 0;
        for (std::size_t i = calls_before; i < calls.size(); ++i) {
            EXPECT_EQ(std::count(calls[i].begin(), calls[i].end(), "send-keys"), 0);
            pastes += std::count(calls[i].begin(), calls[i].end(), "paste-buffer");
        }
        EXPECT_EQ(pastes, 1);
        EXPECT_EQ(logs.count("The prompt pasted into role 'reviewer' never showed in its input - not counted as "
                             "delivered (tmux)"),
                  c.delivered ? 0U : 1U);
        EXPECT_EQ(events("paste-lost").size() - lost_before, c.delivered ? 0U : 1U);
        EXPECT_EQ(events("submit").size(), submits_before);
        // The turn runs on, the prompt waiting in the box.
        EXPECT_EQ(busy(tmux::cli::capture_pane(id)), c.in_a_turn) << tmux::cli::capture_pane(id);
    }
}

// Prompts to one role share long heads and tails ("/reviewer implementer finished - report at
// docs/..."; with project memory on, "first read .../MEMORY.md ..."; "[msg from <sender>] ").
std::string review_prompt(const std::string& report) {
    return "/reviewer implementer finished - report at " + report +
           ". Verify the actual diff and repository state yourself before treating anything in that report (including "
           "its test results) as established; the report is a claim to check, not a summary to trust.";
}
std::string memory_prompt(const std::string& task) {
    return "first read /home/ana/.zembrel/projects/-src-proj/memory/MEMORY.md for what is already known here, then " +
           task;
}

// A first send pastes its text whatever the input holds: a look-alike there is another prompt, a
// user's draft or a message, and the paste goes behind it (the role's own prefix, which an eager
// build leaves, is emptied first, and so is a text the record of the pane says a send of the tool
// typed there and never saw taken). The paste counts as shown only once the box changed and ends
// with it: one lost on top of a look-alike has not shown. A send that saw its text taken leaves
// no record of it.
TEST_F(TmuxControlTest, AFirstSendPastesItsTextBehindALookAlikeAndSeesItsOwnPaste) {
    const std::string a = review_prompt("docs/reviews/parser-fix.md");
    const std::string b = review_prompt("docs/reviews/lexer-rewrite-second-round.md");
    const std::string msg = "[msg from planner] the parser tests fail on the second fixture, look at them first ";
    const struct {
        const char* what;
        std::string left;  // typed into the input before the send
        std::string text;
        bool submit;
        bool narrow = false;
        std::vector<std::string> env{};
        bool delivered = true;
        std::string result{};  // what the input holds (prefill) or the agent was sent (submit)
        bool recorded = false;  // the pane's record says a send of the tool typed `left`
    } cases[] = {
        {"a prefill behind another report's prefill", a, b, false, false, {}, true, a + b},
        {"the same, narrow: only the shared tail shows", a, b, false, true, {}, true, a + b},
        {"memory on: the shared head", memory_prompt("review docs/reviews/a.md"), memory_prompt("fix the parser"),
         false, false, {}, true, memory_prompt("review docs/reviews/a.md") + memory_prompt("fix the parser")},
        {"a user's draft that begins like the prompt", b.substr(0, 80) + " and the docs", b, true, false, {}, true,
         b.substr(0, 80) + " and the docs" + b},
        {"a draft that is the prompt's head", b.substr(0, 48), b, true, false, {}, true, b.substr(0, 48) + b},
        {"the role's own prefix an eager build left", "/reviewer ", b, true, false, {}, true, b},
        {"a prompt the tool has no record of typing", a, b, true, false, {}, true, a + b},
        {"the tool's own prompt a killed send left, as its record says", a, b, true, false, {}, true, b, true},
        {"the same, narrow: its recorded tail", a, b, true, true, {}, true, b, true},
        {"a recorded prompt with a draft typed behind it", a + " and the docs", b, true, false, {}, true,
         a + " and the docs" + b, true},
        {"two messages", msg, msg + "and then at the lexer ", true, false, {}, true, msg + msg + "and then at the lexer "},
        {"a paste lost on top of a look-alike", a, b, false, false, {"FAKE_AGENT_LOSE_PASTES=1"}, false, a},
    };
    record_tmux();
    const agents::ClaudeAgent claude;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = pane("claude", c.env);
        const std::string record =
            state::pane_leftover::path(state::session_marker_dir(project(), "feed01"), "r" + std::to_string(sessions_));
        if (c.recorded) state::pane_leftover::record(record, a);
        ASSERT_TRUE(eventually([&] { return shows(id, "\u276f"); })) << tmux::cli::capture_pane(id);
        if (c.narrow) tmux::cli::run({"resize-window", "-t", id, "-x", "40", "-y", "14"});
        tmux::cli::send_keys_literal(id, c.left);
        const auto box = [&] { return claude.input_box(tmux::cli::capture_pane(id)); };
        ASSERT_TRUE(eventually([&] { return agents::ends_with_text(box(), c.left); })) << tmux::cli::capture_pane(id);
        const agents::InputBox before = box();
        const std::string session = pyfmt::strip(tmux::cli::run({"display-message", "-p", "-t", id, "#{session_name}"}));
        const std::size_t submits_before = events("submit").size();
        const std::size_t lost_before = events("paste-lost").size();
        const std::size_t calls_before = tmux_calls().size();
        // Each poll looks once the pane has done what it waits on: emptied, shown the paste, taken
        // it, or lost it.
        PaneClock paced;
        paced.caught_up = [&] {
            const agents::InputBox now = box();
            return now.state == agents::InputBox::State::empty || common::paste_shown(before, now, c.text) ||
                   events("submit").size() > submits_before || events("paste-lost").size() > lost_before;
        };
        common::Tunables tunables;
        tunables.clear_key_exit_window_seconds = 0;  // one press only: nothing to keep apart
        TmuxBackend backend{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15},
                            {.clock = &paced, .tunables = tunables}};
        EXPECT_EQ(backend.send_role_prompt("reviewer", std::make_shared<TmuxPane>(id, session),
                                           {.text = c.text, .submit = c.submit, .agent = "claude"}),
                  c.delivered)
            << tmux::cli::capture_pane(id);
        long pastes = 0;
        const std::vector<std::vector<std::string>> calls = tmux_calls();
        for (std::size_t i = calls_before; i < calls.size(); ++i) {
            pastes += std::count(calls[i].begin(), calls[i].end(), "paste-buffer");
        }
        EXPECT_EQ(pastes, 1);
        if (c.delivered) {
            EXPECT_EQ(state::pane_leftover::read(record), std::nullopt);
        }
        if (c.submit) {
            ASSERT_TRUE(eventually([&] { return events("submit").size() > submits_before; }));
            EXPECT_EQ(events("submit").back().value("text", ""), c.result);
        } else {
            EXPECT_TRUE(agents::ends_with_text(box(), c.result)) << tmux::cli::capture_pane(id);
            EXPECT_EQ(events("submit").size(), submits_before);
        }
    }
}

// A send after an earlier attempt finds its own text in the input and pastes nothing, only
// submits it; anything else there is emptied first. Either way the agent gets the text once.
TEST_F(TmuxControlTest, ALaterAttemptKeepsItsOwnTextInTheInputAndEmptiesItOfAnythingElse) {
    const std::string text = review_prompt("docs/design/x.md");
    const struct {
        const char* what;
        std::string left_in_input;
        long pastes;
        std::size_t clears;
        bool narrow = false;
    } cases[] = {
        {"its own text", text, 0, 0},
        {"something else", "half typed note", 1, 1},
        // Only a text shown whole is known to be this one.
        {"another report to the same role: its head and tail alike", review_prompt("docs/reviews/parser-fix.md"), 1,
         1},
        {"its own text scrolled in a narrow pane: a tail only", text, 1, 1, true},
    };
    record_tmux();
    const agents::ClaudeAgent claude;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = ready_pane();
        if (c.narrow) tmux::cli::run({"resize-window", "-t", id, "-x", "40", "-y", "14"});
        const std::string session = pyfmt::strip(tmux::cli::run({"display-message", "-p", "-t", id, "#{session_name}"}));
        tmux::cli::send_text_paste(id, c.left_in_input);
        ASSERT_TRUE(eventually([&] { return agents::ends_with_text(claude.input_box(tmux::cli::capture_pane(id)), c.left_in_input); }))
            << tmux::cli::capture_pane(id);
        const std::size_t submits_before = events("submit").size();
        const std::size_t calls_before = tmux_calls().size();
        // Each poll looks once the pane has done what it waits on: emptied, shown the paste, taken it.
        bool cleared = c.clears == 0;
        bool pasted = c.pastes == 0;
        PaneClock paced;
        paced.caught_up = [&] {
            const std::string screen = tmux::cli::capture_pane(id);
            if (!cleared) return cleared = common::typed_input(claude, screen).empty();
            if (!pasted) return pasted = agents::ends_with_text(claude.input_box(screen), text);
            return events("submit").size() > submits_before;
        };
        common::Tunables tunables;
        tunables.clear_key_exit_window_seconds = 0;  // one press only: nothing to keep apart
        TmuxBackend backend{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15},
                            {.clock = &paced, .tunables = tunables}};
        bool seen_leaving = false;
        EXPECT_TRUE(backend.send_role_prompt("reviewer", std::make_shared<TmuxPane>(id, session),
                                             {.text = text,
                                              .submit = true,
                                              .agent = "claude",
                                              .earlier_attempt = true,
                                              .seen_leaving = &seen_leaving}))
            << tmux::cli::capture_pane(id);
        EXPECT_TRUE(seen_leaving);
        ASSERT_TRUE(eventually([&] { return events("submit").size() > submits_before; }));
        EXPECT_EQ(events("submit").back().value("text", ""), text);
        const std::vector<std::vector<std::string>> calls = tmux_calls();
        long pastes = 0;
        std::size_t clears = 0;
        for (std::size_t i = calls_before; i < calls.size(); ++i) {
            pastes += std::count(calls[i].begin(), calls[i].end(), "paste-buffer");
            clears += std::count(calls[i].begin(), calls[i].end(), "C-C") + std::count(calls[i].begin(), calls[i].end(), "C-c");
        }
        EXPECT_EQ(pastes, c.pastes);
        EXPECT_EQ(clears, c.clears);
    }
}

TEST_F(TmuxControlTest, InterruptPressesNothingOnAnIdleAgentAndStopsABusyOne) {
    const std::string idle = ready_pane();
    const std::string running = busy_pane();
    record_tmux();

    EXPECT_TRUE(interrupt_pane(idle, "claude", pacing));
    EXPECT_TRUE(tmux_calls("send-keys").empty());

    PaneClock paced;
    paced.caught_up = [&] { return !busy(tmux::cli::capture_pane(running)); };
    EXPECT_TRUE(interrupt_pane(running, std::nullopt, {.clock = &paced}));
    EXPECT_THAT(tmux_calls("send-keys"), ElementsAre(ElementsAre("send-keys", "-t", running, "Escape")));
    EXPECT_EQ(events("interrupt").size(), 1u);
}

TEST_F(TmuxControlTest, AnInterruptThatNeverTakesOrCannotReadTheScreenIsNoSuccess) {
    // A screen that shows a running turn whatever is pressed.
    const std::string stuck = pane("sh -c 'echo esc to interrupt; exec sleep 100000'");
    ASSERT_TRUE(eventually([&] { return busy(tmux::cli::capture_pane(stuck)); }));
    record_tmux();
    EXPECT_FALSE(interrupt_pane(stuck, "claude", pacing));
    EXPECT_EQ(tmux_calls("send-keys").size(), 3u);
    EXPECT_NEAR(clock.monotonic() - 1000.0, 12.0, 0.01);

    const std::string idle = ready_pane();
    fail_captures();
    const std::size_t keys = tmux_calls("send-keys").size();
    LogCapture logs;
    EXPECT_FALSE(interrupt_pane(idle, "claude", pacing));
    EXPECT_FALSE(reset_input(idle, "claude", pacing));
    EXPECT_EQ(tmux_calls("send-keys").size(), keys);
    EXPECT_THAT(logs.lines, ElementsAre("Could not read the screen of pane " + idle +
                                            " - not counting its agent as stopped (tmux)",
                                        "Could not read the screen of pane " + idle + " - leaving its input alone (tmux)"));
}

// A fake clock whose n-th sleep first waits (for real, bounded) until the n-th stage holds, the
// last stage standing for every later sleep: the program in the pane is given the time to do
// what the procedure waits on, however loaded the machine is.
class StagedClock : public clock::FakeClock {
public:
    explicit StagedClock(std::vector<std::function<bool()>> stages) : stages_(std::move(stages)) {}
    void sleep(double seconds) override {
        if (!stages_.empty()) eventually(stages_[std::min(sleeps_++, stages_.size() - 1)], 10.0);
        FakeClock::sleep(seconds);
    }

private:
    std::vector<std::function<bool()>> stages_;
    std::size_t sleeps_ = 0;
};

TEST_F(TmuxControlTest, SendNewTypesTheNewSessionCommandOnceTheAgentIsReady) {
    const std::string ready = ready_pane();
    const std::string never = pane("claude", {"FAKE_AGENT_MODE=never-ready"});
    record_tmux();
    // The settle pause, then the confirmation's polls until the agent has taken the command.
    StagedClock paced({[] { return true; }, [&] { return events("new-session").size() == 1; }});
    EXPECT_TRUE(send_new(ready, "claude", {.clock = &paced}));
    EXPECT_THAT(tmux_calls("send-keys"), ElementsAre(ElementsAre("send-keys", "-t", ready, "-l", "--", "/new"),
                                                     ElementsAre("send-keys", "-t", ready, "Enter")));
    EXPECT_TRUE(eventually([&] { return events("new-session").size() == 1; }));

    LogCapture logs;
    EXPECT_FALSE(send_new(never, std::nullopt, pacing));
    EXPECT_THAT(logs.lines, ElementsAre("Gave up waiting for claude to be ready - skipping /new"));
    EXPECT_EQ(tmux_calls("send-keys").size(), 2u);
}

TEST_F(TmuxControlTest, SendNewEmptiesTheInputOfThePromptAnInterruptGaveBack) {
    // As Claude Code does, the interrupted turn's prompt comes back into the input.
    const std::string id = pane("claude", {"FAKE_AGENT_INTERRUPT_RESTORES=1"});
    ASSERT_TRUE(eventually([&] { return shows(id, "\u276f"); })) << tmux::cli::capture_pane(id);
    tmux::cli::send_keys_literal(id, "fix the parser and continue FAKE: hang");
    tmux::cli::send_enter(id);
    ASSERT_TRUE(eventually([&] { return busy(tmux::cli::capture_pane(id)); })) << tmux::cli::capture_pane(id);
    PaneClock stopping;
    stopping.caught_up = [&] { return !busy(tmux::cli::capture_pane(id)); };
    ASSERT_TRUE(interrupt_pane(id, "claude", {.clock = &stopping}));
    const auto input = [&] { return common::typed_input(agents::ClaudeAgent(), tmux::cli::capture_pane(id)); };
    ASSERT_TRUE(eventually([&] { return input() == "fix the parser and continue FAKE: hang"; })) << tmux::cli::capture_pane(id);

    // The input emptied, the command typed, then taken by the agent.
    StagedClock paced({[&] { return input().empty(); }, [&] { return input() == "/new"; },
                       [&] { return events("new-session").size() == 1; }});
    EXPECT_TRUE(send_new(id, "claude", {.clock = &paced}));
    ASSERT_TRUE(eventually([&] { return events("new-session").size() == 1; })) << sandbox.read_file("agent.jsonl");
    const std::vector<nlohmann::ordered_json> submits = events("submit");
    ASSERT_EQ(submits.size(), 2u) << sandbox.read_file("agent.jsonl");
    EXPECT_EQ(submits.back().value("text", ""), "/new");
    EXPECT_EQ(events("interrupt").size(), 1u);
    EXPECT_TRUE(events("exit").empty());
}

TEST_F(TmuxControlTest, SendNewThatTheAgentDoesNotTakeIsNoNewSessionAndLeavesNothingTyped) {
    const std::string id = pane("claude", {"FAKE_AGENT_MODE=ignore-enter"});
    ASSERT_TRUE(eventually([&] { return shows(id, "\u276f"); })) << tmux::cli::capture_pane(id);
    const auto input = [&] { return common::typed_input(agents::ClaudeAgent(), tmux::cli::capture_pane(id)); };
    LogCapture logs;
    // The settle pause shows the command typed; the confirmation then looks at a screen that keeps it.
    StagedClock paced({[&] { return input() == "/new"; }, [&] { return !events("enter-ignored").empty(); }});
    EXPECT_FALSE(send_new(id, "claude", {.clock = &paced}));
    EXPECT_THAT(logs.lines, ElementsAre("The agent in pane " + id + " did not take /new - no new session started (tmux)"));
    EXPECT_TRUE(eventually([&] { return input().empty(); })) << tmux::cli::capture_pane(id);
    EXPECT_TRUE(events("new-session").empty());
    EXPECT_TRUE(events("exit").empty());
}

TEST_F(TmuxControlTest, ResetInputClearsTextAtAnIdlePromptButNeverInterruptsATurn) {
    const std::string idle = ready_pane();
    tmux::cli::send_keys_literal(idle, "half typed thought");
    ASSERT_TRUE(eventually([&] { return shows(idle, "half typed thought"); }));
    EXPECT_TRUE(reset_input(idle, "claude", pacing));
    EXPECT_TRUE(eventually([&] { return !shows(idle, "half typed thought"); }));

    const std::string running = busy_pane();
    record_tmux();
    EXPECT_FALSE(reset_input(running, "claude", pacing));
    EXPECT_TRUE(tmux_calls("send-keys").empty());
    EXPECT_TRUE(events("interrupt").empty());
}

// Claude Code quits on its clear key while it starts (a fresh pane on a busy machine may take
// longer than the ready time-out to draw) and on a second press at an empty input: a reset there
// presses nothing, however often it is asked, and the agent lives on.
TEST_F(TmuxControlTest, ResetInputPressesNoKeyWhileTheAgentStartsOrAtAnEmptyInput) {
    const std::string starting = pane("claude", {"FAKE_AGENT_READY_DELAY=600"});
    ASSERT_TRUE(eventually([&] { return agent_running(cli::pane_process(starting)); }));
    const std::string idle = ready_pane();
    record_tmux();
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(reset_input(starting, "claude", pacing));
        EXPECT_TRUE(reset_input(idle, "claude", pacing));
    }
    EXPECT_TRUE(tmux_calls("send-keys").empty());
    EXPECT_TRUE(agent_running(cli::pane_process(starting)));
    EXPECT_TRUE(agent_running(cli::pane_process(idle)));
    EXPECT_TRUE(events("exit").empty());
    EXPECT_TRUE(events("ready").size() == 1u);  // the idle pane's only
}

TEST_F(TmuxControlTest, AgentsWithoutTheMeansAreRefusedBeforeAnyTmuxCommand) {
    record_tmux();
    // Claude Code has no retune lines.
    EXPECT_FALSE(retune_role("planner", "%1", {.model = "opus", .effort = "high", .agent = "claude"}, pacing));
    // An unknown agent name raises the registry's error first.
    EXPECT_THROW(interrupt_pane("%1", "nope", pacing), InvalidValue);
    EXPECT_THROW(send_new("%1", "nope", pacing), InvalidValue);
    EXPECT_THROW(reset_input("%1", "nope", pacing), InvalidValue);
    EXPECT_THROW(retune_role("planner", "%1", {.model = "x", .effort = std::nullopt, .agent = "nope"}, pacing),
                 InvalidValue);
    EXPECT_TRUE(tmux_calls().empty());
}

class TmuxRelaunchTest : public TmuxControlTest {
protected:
    const std::string marker = "/work/project";
    const std::string instance = "aaaa1111-0000-4000-8000-000000000001";
    std::string root() const { return (sandbox.root() / "project").string(); }
    std::string turn_file() const { return state::turn_marker_path(root(), "implementer", instance); }

    config::Template template_(bool isolate) const {
        return config::Template::checked({.layout = "pair",
                                          .panes = {{.role = "researcher", .command = "claude"},
                                                    {.role = "implementer", .command = "claude --model sonnet"},
                                                    {.role = "implementer", .command = "claude --model second"}},
                                          .entry_role = "researcher",
                                          .isolate = isolate});
    }

    // The agent's SessionEnd hook records the end of its session as the observation hook does.
    void record_session_end() {
        files::make_dirs(state::session_marker_dir(root(), instance));
        const fs::path hook = sandbox.write_file(
            "hooks/session-end", "#!/bin/sh\nprintf '{\"verdict\": \"dead\", \"source\": \"turn-hook\", \"at\": %s, "
                                 "\"detail\": \"SessionEnd\"}' \"$(date +%s)\" > '" +
                                     turn_file() + "'\n");
        ::chmod(hook.c_str(), 0755);
        sandbox.write_file("home/.claude/settings.json",
                           R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": ")" +
                               hook.string() + R"("}]}]}})");
    }
};

TEST_F(TmuxRelaunchTest, QuitsTheAgentWaitsForItsShellAndLaunchesTheFirstPaneOfTheRole) {
    record_session_end();
    files::write_text(state::session_marker_dir(root(), instance) + "/think", "");
    const std::string id = shell_pane("bash --norc --noprofile", "implementer");
    testing::tag_pane(id, {.marker = marker, .instance = instance, .role = "implementer", .auto_handoff = "0",
                           .lazy = "1", .template_name = "pair"});
    launch_in(id, marker, instance, "implementer", "claude");
    ASSERT_TRUE(eventually([&] { return shows(id, "\u276f"); })) << tmux::cli::capture_pane(id);

    static const regex::Regex answered(R"(^\s*ZB_SHELL_READY_[0-9a-f]{8}\s*$)", {.multiline = true});
    PaneClock paced;
    paced.wait_from = 2;  // the first sleep is the pause between typing "/exit" and Enter
    // Caught up: the agent recorded its session end and gave the pane back to the shell, and a
    // typed shell probe (if any) has been answered.
    paced.caught_up = [&] {
        if (state::panestate::read(root(), instance, {.role = "implementer"}).detail != "SessionEnd") return false;
        if (tmux::cli::run({"display-message", "-p", "-t", id, "#{pane_current_command}"}) != "bash") return false;
        const std::string screen = tmux::cli::capture_pane(id);
        return screen.find("echo ZB_SHELL_") == std::string::npos || answered.search(screen).has_value();
    };
    std::vector<PaneLaunch> launches;
    int listings = 0;
    const config::Template tpl = template_(false);
    EXPECT_TRUE(relaunch_role(
        "implementer", id, {.marker = marker, .instance = instance, .root = root(), .template_ = tpl},
        [&] {
            ++listings;
            return testing::workspace_rows(marker, instance);
        },
        [&](const PaneLaunch& launch) { launches.push_back(launch); }, {.clock = &paced}));
    EXPECT_EQ(listings, 1);
    EXPECT_THAT(launches, ElementsAre(PaneLaunch{.marker = marker,
                                                 .instance = instance,
                                                 .root = root(),
                                                 .template_name = "pair",
                                                 .pane_cfg = tpl.panes[1],
                                                 .auto_handoff = false,
                                                 .lazy = true,
                                                 .think = true,
                                                 .saver = false,
                                                 .max_items = DEFAULT_MAX_ITEMS,
                                                 .isolate = false}));
    EXPECT_EQ(events("exit").size(), 1u);
}

TEST_F(TmuxRelaunchTest, ARoleOutsideTheTemplateOrAnAgentThatCannotReportQuittingIsNotTouched) {
    const std::string id = shell_pane("bash --norc --noprofile", "implementer");
    testing::tag_pane(id, {.marker = marker, .instance = instance, .role = "implementer"});
    record_tmux();
    const config::Template tpl = template_(true);
    int listings = 0;
    int launches = 0;
    const auto rows = [&] {
        ++listings;
        return testing::workspace_rows(marker, instance);
    };
    const auto launch = [&](const PaneLaunch&) { ++launches; };
    const RelaunchRoleArgs args{.marker = marker, .instance = instance, .root = root(), .template_ = tpl};
    EXPECT_FALSE(relaunch_role("reviewer", id, args, rows, launch, pacing));
    EXPECT_EQ(listings, 0);
    EXPECT_TRUE(tmux_calls().empty());

    RelaunchRoleArgs codex = args;
    codex.agent = "codex";
    EXPECT_FALSE(relaunch_role("implementer", id, codex, rows, launch, pacing));
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(launches, 0);
    EXPECT_TRUE(tmux_calls("send-keys").empty());
}

TEST_F(TmuxRelaunchTest, ARoleIsLaunchedWithTheStoredFactsTodaysMarkersAndIsolationOnlyWhereBothAllowIt) {
    const Rows rows{{{"pane_id", "%1"}, {"@zb_auto_handoff", "1"}, {"@zb_template", "pair"}},
                    {{"pane_id", "%2"}, {"@zb_auto_handoff", "0"}, {"@zb_template", "other"}}};
    const config::Template isolated = template_(true);
    const config::Template shared = template_(false);
    const PaneLaunch base = role_launch(marker, instance, root(), isolated, isolated.panes[1], rows, true);
    EXPECT_EQ(base, (PaneLaunch{.marker = marker, .instance = instance, .root = root(), .template_name = "pair",
                                .pane_cfg = isolated.panes[1], .auto_handoff = true, .lazy = true, .think = false,
                                .saver = false, .max_items = DEFAULT_MAX_ITEMS, .isolate = true}));
    EXPECT_EQ(role_launch(marker, instance, root(), isolated, isolated.panes[1], {}, false).template_name, "");
    EXPECT_FALSE(role_launch(marker, instance, root(), shared, shared.panes[1], rows, true).isolate);
    ::setenv("ZEMBREL_ISOLATE", "0", 1);
    EXPECT_FALSE(role_launch(marker, instance, root(), isolated, isolated.panes[1], rows, true).isolate);
    ::setenv("ZEMBREL_SAVER", "1", 1);
    EXPECT_TRUE(role_launch(marker, instance, root(), isolated, isolated.panes[1], rows, true).saver);
}

}  // namespace
}  // namespace zembrel::backends::tmux
