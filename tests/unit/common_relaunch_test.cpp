/*
 * Drives run_retune and relaunch_agent against a fake terminal pane and checks what they type, in
 * which order, how long they wait and what they log. The pane's callables append to one shared
 * event list, while scripted answers and hooks decide what the code under test sees next. Time
 * comes from the pane's fake clock, so timeouts of several seconds are checked by reading that
 * clock after the call. The relaunch tests also write turn records into a sandbox directory,
 * standing in for an agent that reports it has quit.
 */
#include "zembrel/backends/common/relaunch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_agent.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::backends::common {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScriptedAgent;

// A pane that records what is done to it, in order: "type <text>", "enter", "capture",
// "ready?", "confirm? <text>", "launch". Answers come from queues (the last answer repeats).
struct ScriptedPane {
    clock::FakeClock clock;
    std::vector<std::string> events;
    std::deque<bool> ready_answers{true};
    std::deque<bool> confirm_answers{true};
    std::function<std::string()> screen = [] { return std::string("\u276f "); };
    std::function<void()> on_enter = [] {};

    // Keeps the last answer in the queue instead of popping it: {false, true} gives false once and
    // then true for good, and {false} never turns true. The queue must not be empty, since front()
    // is read unconditionally.
    static bool next(std::deque<bool>& answers) {
        const bool answer = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return answer;
    }

    Capture capture() {
        return [this] {
            events.emplace_back("capture");
            return screen();
        };
    }
    TypeLine type_line() {
        return [this](const std::string& text) { events.push_back("type " + text); };
    }
    // The event is recorded before on_enter runs, so a hook finds "enter" as the last event and
    // the line typed just before it in second-to-last place.
    PressEnter press_enter() {
        return [this] {
            events.emplace_back("enter");
            on_enter();
        };
    }
    Pacing pacing() { return {.clock = &clock}; }

    RetuneArgs retune(std::vector<std::string> lines) {
        return {.role = "reviewer",
                .lines = std::move(lines),
                .backend_name = "tmux",
                .wait_ready =
                    [this] {
                        events.emplace_back("ready?");
                        return next(ready_answers);
                    },
                .capture = capture(),
                .type_line = type_line(),
                .press_enter = press_enter(),
                .confirm_submitted =
                    [this](const std::string& text) {
                        events.push_back("confirm? " + text);
                        return next(confirm_answers);
                    }};
    }

    // Matches whole events, so a typed line has to be given with its "type " prefix and full text.
    std::size_t count(const std::string& event) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
};

TEST(CommonRetune, TypesEachLineConfirmsItAndEndsAtTheReadyPrompt) {
    ScriptedAgent agent;
    ScriptedPane pane;
    LogCapture logs;
    EXPECT_TRUE(run_retune(agent, pane.retune({"/model opus", "/effort high"}), pane.pacing()));
    // Each line: ready wait, typing, one Enter that registers, then the settle wait's captures.
    EXPECT_THAT(pane.events, ElementsAre("ready?", "type /model opus", "enter", "confirm? /model opus", "capture",
                                         "capture", "ready?", "type /effort high", "enter", "confirm? /effort high",
                                         "capture", "capture", "ready?"));
    EXPECT_TRUE(logs.lines.empty());
}

TEST(CommonRetune, AnEnterThatNeverRegistersIsPressedThreeTimesAndAbortsTheRetune) {
    ScriptedAgent agent;
    ScriptedPane pane;
    // A single false repeats for every confirmation, so no press is ever accepted.
    pane.confirm_answers = {false};
    LogCapture logs;
    EXPECT_FALSE(run_retune(agent, pane.retune({"/model opus", "/effort high"}), pane.pacing()));
    EXPECT_EQ(pane.count("enter"), 3u);
    EXPECT_EQ(pane.count("type /effort high"), 0u);  // later lines are never typed
    // Typing pause plus a settle pause after each of the three unconfirmed presses.
    EXPECT_NEAR(pane.clock.monotonic() - 1000.0, 4 * 0.3, 1e-9);
    EXPECT_THAT(logs.lines,
                ElementsAre("Retune line '/model opus' for role 'reviewer' did not register on attempt 1/3 - retrying (tmux)",
                            "Retune line '/model opus' for role 'reviewer' did not register on attempt 2/3 - retrying (tmux)",
                            "Retune line '/model opus' for role 'reviewer' did not register on attempt 3/3 - retrying (tmux)",
                            "Retune line '/model opus' for role 'reviewer' never registered after 3 attempts - aborting "
                            "retune rather than typing further lines into an unconfirmed pane state (tmux)"));
}

TEST(CommonRetune, AnEnterThatRegistersOnTheSecondAttemptGoesOn) {
    ScriptedAgent agent;
    ScriptedPane pane;
    // The first press goes unconfirmed and the second is confirmed. The line itself is not in
    // question here, just the number of Enter presses.
    pane.confirm_answers = {false, true};
    LogCapture logs;
    EXPECT_TRUE(run_retune(agent, pane.retune({"/model opus"}), pane.pacing()));
    EXPECT_EQ(pane.count("enter"), 2u);
    EXPECT_EQ(logs.count("did not register on attempt 1/3"), 1u);
    // Together with the count above this rules out a second retry message and an abort message.
    EXPECT_EQ(logs.lines.size(), 1u);
}

TEST(CommonRetune, ReadyWaitFailuresBeforeAndAfterTheLines) {
    ScriptedAgent agent;
    {
        ScriptedPane pane;
        pane.ready_answers = {false};
        LogCapture logs;
        EXPECT_FALSE(run_retune(agent, pane.retune({"/model opus"}), pane.pacing()));
        // A prompt that never becomes ready stops the retune before typing, so the line cannot
        // land in a pane in an unknown state.
        EXPECT_THAT(pane.events, ElementsAre("ready?"));
        EXPECT_THAT(logs.lines, ElementsAre("Gave up waiting for the prompt before retune line '/model opus' for role "
                                            "'reviewer' - aborting retune (tmux)"));
    }
    {
        ScriptedPane pane;
        // The first answer lets the line be typed and the second fails the final wait. The result
        // is false even though the line was submitted and confirmed.
        pane.ready_answers = {true, false};
        LogCapture logs;
        EXPECT_FALSE(run_retune(agent, pane.retune({"/model opus"}), pane.pacing()));
        EXPECT_THAT(logs.lines,
                    ElementsAre("Pane for role 'reviewer' did not return to ready after retune - aborting (tmux)"));
    }
    {
        // No lines: only the final ready wait.
        ScriptedPane pane;
        EXPECT_TRUE(run_retune(agent, pane.retune({}), pane.pacing()));
        EXPECT_THAT(pane.events, ElementsAre("ready?"));
    }
}

TEST(CommonRetune, AConfirmationPatternMustShowOnceMoreThanBeforeTheLine) {
    ScriptedAgent agent;
    // The key is the exact retune line and the value a regular expression looked for on the
    // screen. Lines without an entry skip this check, as in the tests above.
    agent.confirmations["/model opus"] = "Set model to \\w+";
    {
        ScriptedPane pane;
        int shown = 2;  // already twice on screen before the line is typed
        pane.screen = [&] {
            std::string text;
            for (int i = 0; i < shown; ++i) text += "Set model to opus\n";
            return text + "\u276f ";
        };
        // Enter raises the matches from 2 to 3, one above the count taken before typing. Without
        // that baseline the two old messages would pass as a confirmation.
        pane.on_enter = [&] { ++shown; };
        EXPECT_TRUE(run_retune(agent, pane.retune({"/model opus"}), pane.pacing()));
        EXPECT_EQ(pane.events.front(), "ready?");
        EXPECT_EQ(pane.events[1], "capture");  // counted before typing
    }
    {
        ScriptedPane pane;
        // One match stands on the screen from the start and no second one appears, so the count
        // never exceeds its baseline of 1.
        pane.screen = [] { return std::string("Set model to opus\n\u276f "); };
        LogCapture logs;
        EXPECT_FALSE(run_retune(agent, pane.retune({"/model opus"}), pane.pacing()));
        // The pattern is logged with its backslash doubled: the log holds two backslashes before
        // w+, and the C++ literal needs four to spell them.
        EXPECT_THAT(logs.lines,
                    ElementsAre("Retune line '/model opus' for role 'reviewer' was submitted but the agent never "
                                "confirmed it ('Set model to \\\\w+' not seen within 6s) - the line was most likely "
                                "dropped by a redraw; aborting retune (tmux)"));
        // Six seconds of polling a quarter second apart, the capture at the deadline included.
        EXPECT_EQ(pane.count("capture"), 1u + 25u);
    }
}

class CommonRelaunch : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "project").string();
    const std::string instance = "abc123";

    void SetUp() override {
        agent.exit = "/exit";
        agent.caps.turn_lifecycle = true;
    }

    // The callables refer to the caller's pane, which must outlive the returned arguments.
    // Launching merely records an event, so its place in the order can be checked.
    RelaunchArgs args(ScriptedPane& pane) {
        return {.role = "implementer",
                .root = root,
                .instance = instance,
                .backend_name = "cmux",
                .capture = pane.capture(),
                .type_line = pane.type_line(),
                .press_enter = pane.press_enter(),
                .launch = [&pane] { pane.events.emplace_back("launch"); }};
    }

    // The role is fixed here and has to stay equal to the one in args(), as do root and instance;
    // otherwise the relaunch would look for its record elsewhere.
    void write_turn(const nlohmann::json& record) {
        const std::string path = state::turn_marker_path(root, "implementer", instance);
        files::make_dirs(state::session_marker_dir(root, instance));
        files::write_text(path, record.dump());
    }

    // The defaults form a record that counts as quitting, provided `at`, in wall-clock seconds, is
    // recent enough. Tests spoil one property at a time to show that each is required.
    nlohmann::json session_end(double at, const char* source = "turn-hook", const char* detail = "SessionEnd") {
        return {{"verdict", "idle"}, {"source", source}, {"at", at}, {"detail", detail}};
    }

    ScriptedAgent agent;
};

TEST_F(CommonRelaunch, AnAgentThatCannotReportQuittingIsNotTouched) {
    LogCapture logs;
    for (int variant = 0; variant < 3; ++variant) {
        // A fresh copy per round keeps the variants apart: no exit command, an empty one, and no
        // turn reporting. Each alone is enough to refuse, without a log line.
        ScriptedAgent bare = agent;
        if (variant == 0) bare.exit.reset();
        if (variant == 1) bare.exit = "";
        if (variant == 2) bare.caps.turn_lifecycle = false;
        ScriptedPane pane;
        EXPECT_FALSE(relaunch_agent(bare, args(pane), pane.pacing())) << variant;
        EXPECT_TRUE(pane.events.empty()) << variant;
    }
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(CommonRelaunch, GivesUpAfterFifteenSecondsWithoutASessionEndRecord) {
    ScriptedPane pane;
    // Records that do not count: left from an earlier session, not from the turn hook, another event.
    write_turn(session_end(pane.clock.wall() - 5));
    LogCapture logs;
    EXPECT_FALSE(relaunch_agent(agent, args(pane), pane.pacing()));
    EXPECT_THAT(pane.events, ElementsAre("type /exit", "enter"));
    // 0.3 s of pause between typing and Enter plus the full 15 s wait. The event list above shows
    // that no shell probe follows a failed wait.
    EXPECT_NEAR(pane.clock.monotonic() - 1000.0, 0.3 + 15.0, 1e-9);
    EXPECT_THAT(logs.lines,
                ElementsAre("Agent in role 'implementer' never reported quitting after '/exit' - not relaunching (cmux)"));

    // Both records are dated after the start, so their age cannot be what rules them out: the
    // first fails on its source, the second on its detail.
    for (const auto& record : {session_end(pane.clock.wall() + 1, "screen"),
                               session_end(pane.clock.wall() + 1, "turn-hook", "UserPromptSubmit")}) {
        ScriptedPane other;
        // Starts this pane at the time the first one reached, so the record lies exactly one
        // second ahead of it.
        other.clock.set_wall(pane.clock.wall());
        write_turn(record);
        EXPECT_FALSE(relaunch_agent(agent, args(other), other.pacing())) << record.dump();
    }
}

TEST_F(CommonRelaunch, RelaunchesOnceTheAgentQuitAndAShellAnswersItsProbe) {
    ScriptedPane pane;
    int probes = 0;
    std::string sentinel;
    // Plays both programs in the pane: the agent, which writes its end record on the exit command,
    // and then the shell, which receives the probes.
    pane.on_enter = [&] {
        const std::string& typed = pane.events[pane.events.size() - 2];
        if (typed == "type /exit") {
            // Dated half a second ahead, so the record is newer than the start of the relaunch and
            // is not taken for one left by an earlier session.
            write_turn(session_end(pane.clock.wall() + 0.5));
        } else if (typed.starts_with("type echo ")) {
            ++probes;
            // The shell removes the quotes around READY.
            sentinel = typed.substr(std::string("type echo ").size());
            // A probe typed as echo ZB_SHELL_"READY"_1a2b3c4d prints ZB_SHELL_READY_1a2b3c4d. The
            // quotes make the command differ from its output, so the typed line on the screen
            // cannot pass for an answer.
            sentinel.erase(std::remove(sentinel.begin(), sentinel.end(), '"'), sentinel.end());
        }
    };
    // The shell answers only the third probe; the typed probe line itself never matches.
    pane.screen = [&] {
        std::string text = "$ echo ZB_SHELL_\"READY\"_xxxxxxxx\n";
        // The spaces around the sentinel show that the comparison ignores padding at both ends of
        // a screen line.
        if (probes >= 3) text += "  " + sentinel + "  \n$ ";
        return text;
    };
    LogCapture logs;
    EXPECT_TRUE(relaunch_agent(agent, args(pane), pane.pacing()));
    // Probing ends with the first answer; a further probe would be typed ahead of the launch.
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(pane.events.back(), "launch");
    EXPECT_EQ(pane.count("launch"), 1u);
    EXPECT_THAT(sentinel, ::testing::MatchesRegex("ZB_SHELL_READY_[0-9a-f]{8}"));
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(CommonRelaunch, ASilentPaneAfterQuittingIsNotRelaunched) {
    ScriptedPane pane;
    pane.on_enter = [&] {
        // The agent does quit here, so the relaunch gets past its first wait and fails in the
        // shell probe instead.
        if (pane.events[pane.events.size() - 2] == "type /exit") write_turn(session_end(pane.clock.wall() + 0.5));
    };
    // Sentinel-like text that is not exactly a line of its own does not count.
    pane.screen = [] { return std::string("x ZB_SHELL_READY_deadbeef\n"); };
    LogCapture logs;
    EXPECT_FALSE(relaunch_agent(agent, args(pane), pane.pacing()));
    EXPECT_EQ(pane.count("launch"), 0u);
    EXPECT_EQ(pane.count("enter"), 1u + 20u);  // exit, then one probe every half second for 10 s
    EXPECT_THAT(logs.lines, ElementsAre("Pane for role 'implementer' never showed a shell after the agent quit - not "
                                        "relaunching (cmux)"));
}

TEST_F(CommonRelaunch, AnUnknownAgentNameFailsBeforeAnythingIsTyped) {
    ScriptedPane pane;
    // Names are matched with their case, so "Claude" is unknown. The lookup has to come before the
    // first use of the pane, which the empty event list confirms for both procedures.
    EXPECT_THROW(relaunch_agent(AgentName{"Claude"}, args(pane), pane.pacing()), InvalidValue);
    EXPECT_THROW(run_retune(AgentName{"Claude"}, pane.retune({"/model opus"}), pane.pacing()), InvalidValue);
    EXPECT_TRUE(pane.events.empty());
}

}  // namespace
}  // namespace zembrel::backends::common
