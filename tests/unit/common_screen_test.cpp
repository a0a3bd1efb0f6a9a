#include "zembrel/backends/common/screen.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/screen_fixtures.hpp"
#include "support/scripted_agent.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/input_box.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::common {
namespace {

using testing::ScriptedAgent;

constexpr const char* BUSY = "working...\nesc to interrupt";
constexpr const char* IDLE = "done\n\u276f ";

// A pane whose screen is whatever `screen` says at the fake clock's time; it records every
// capture and key press with the seconds since the test began.
class FakePane {
public:
    explicit FakePane(std::function<std::string(double elapsed)> screen) : screen_(std::move(screen)) {}

    clock::FakeClock clock;
    std::vector<double> captures;
    std::vector<std::pair<std::string, double>> keys;

    double elapsed() { return clock.monotonic() - start_; }
    Capture capture() {
        return [this] {
            captures.push_back(elapsed());
            return screen_(elapsed());
        };
    }
    SendKey send_key() {
        return [this](const std::string& key) { keys.emplace_back(key, elapsed()); };
    }
    Pacing pacing() { return {.clock = &clock}; }

private:
    std::function<std::string(double)> screen_;
    double start_ = clock.monotonic();
};

TEST(CommonScreen, SettleWaitReturnsAtTheFirstRepeatedNonEmptyScreen) {
    FakePane still([](double) { return "$ "; });
    wait_for_pane_settled(still.capture(), still.pacing());
    EXPECT_EQ(still.captures.size(), 2u);
    EXPECT_NEAR(still.elapsed(), 0.2, 1e-9);

    // Changes once: settles at the capture after the first one showing the new screen.
    FakePane changing([](double t) { return t < 0.15 ? "loading" : "$ "; });
    wait_for_pane_settled(changing.capture(), changing.pacing());
    EXPECT_EQ(changing.captures.size(), 3u);
}

TEST(CommonScreen, SettleWaitGivesUpQuietlyAfterThreeSeconds) {
    int counter = 0;
    const std::vector<std::function<std::string(double)>> screens{
        [](double) { return ""; },                             // never drawn
        [&](double) { return std::to_string(++counter); },     // redrawn at every capture
    };
    for (const auto& screen : screens) {
        FakePane pane(screen);
        wait_for_pane_settled(pane.capture(), pane.pacing());
        EXPECT_GE(pane.elapsed(), 3.0 - 1e-9);
        EXPECT_LT(pane.elapsed(), 3.11);
        EXPECT_NEAR(pane.captures.front(), 0.1, 1e-9);  // the first capture only after a pause
    }
}

// A text pasted into a running turn stands in the box until it is sent: the real program's chief
// pane, busy, with the run-complete notice pasted into it (tests/unit/fixtures/claude-2.1.348/
// small-panes.txt), scrolled in the small panes. The wait sees the paste at its first look, the
// turn still running; the same busy screen without it never shows it, and the wait gives up at
// its time.
TEST(CommonScreen, APasteShowsInTheBoxOfAnAgentWhoseTurnRuns) {
    const std::string notice = "[run complete] Reviewer PASSed the run you dispatched - see "
                               "docs/reviews/version-flag-hello-implementation.md.";
    const agents::ClaudeAgent claude;
    const auto screens = testing::fixture_table(testing::CLAUDE_2_1_348, "small-panes.txt");
    for (const char* size : {"20x14", "30x14", "54x24"}) {
        SCOPED_TRACE(size);
        const std::string busy = screens.at(std::string(size) + " busy");
        const std::string prefilled = screens.at(std::string(size) + " busy-prefilled");
        ASSERT_TRUE(claude.is_busy(busy));
        ASSERT_TRUE(claude.is_busy(prefilled));
        const agents::InputBox before = claude.input_box(busy);
        for (const bool pasted : {true, false}) {
            FakePane pane([&](double) { return pasted ? prefilled : busy; });
            const Capture capture = pane.capture();
            EXPECT_EQ(wait_paste_shown(claude, [&] { return std::optional<std::string>(capture()); }, notice, before, 5,
                                       pane.pacing()),
                      pasted);
            if (pasted) {
                EXPECT_EQ(pane.captures.size(), 1u);
            } else {
                EXPECT_GE(pane.elapsed(), 5.0 - 1e-9);
            }
        }
    }
}

// The clear key is pressed only on text shown at a drawn prompt: Claude Code quits on it while it
// starts, and at an empty input it only arms the quit. After a press the input is watched until it
// empties, and the procedure returns only once the agent's exit window has passed.
TEST(CommonScreen, ClearInputPressesTheKeyOnlyOnTextAtADrawnIdlePrompt) {
    const struct {
        const char* name;
        std::string screen;    // until the key is pressed
        bool clears;           // the press empties the input
        bool reset;            // the answer
        std::size_t presses;
        double returns_after;  // seconds
    } cases[] = {
        {"text at the prompt", "done\n\u276f half typed", true, true, 1, 1.5},
        {"text that stays", "done\n\u276f half typed", false, false, 1, 3.0},
        {"an empty input", IDLE, true, true, 0, 0.0},
        {"a program still starting", "Starting\u2026", true, true, 0, 0.0},
        {"a blank screen", "", true, true, 0, 0.0},
        {"a turn in progress", BUSY, true, false, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent;
        FakePane* self = nullptr;
        FakePane pane([&](double) { return c.clears && !self->keys.empty() ? std::string(IDLE) : c.screen; });
        self = &pane;
        EXPECT_EQ(clear_input_if_idle(agent, pane.capture(), pane.send_key(), pane.pacing()), c.reset);
        ASSERT_EQ(pane.keys.size(), c.presses);
        if (c.presses) {
            EXPECT_EQ(pane.keys[0], (std::pair<std::string, double>{"escape", 0.0}));
        }
        EXPECT_NEAR(pane.elapsed(), c.returns_after, 0.06);
    }

    ScriptedAgent keyless;
    keyless.key.reset();
    FakePane pane([](double) { return "\u276f half typed"; });
    EXPECT_FALSE(clear_input_if_idle(keyless, pane.capture(), pane.send_key(), pane.pacing()));
    EXPECT_TRUE(pane.captures.empty());
    EXPECT_TRUE(pane.keys.empty());
}

// Text that comes back at once (typed again) is cleared again only after the first press's exit
// window: two presses within it quit Claude Code.
TEST(CommonScreen, TwoClearsInARowArePressedOutsideEachOthersExitWindow) {
    ScriptedAgent agent;
    FakePane pane([](double) { return "\u276f again"; });
    const Capture capture = pane.capture();
    std::size_t captures = 0;
    // Empty at the first look after each press, typed again by the next call.
    const Capture typed_again = [&] {
        const std::string screen = capture();
        return ++captures % 2 == 0 ? std::string("\u276f ") : screen;
    };
    EXPECT_TRUE(clear_input_if_idle(agent, typed_again, pane.send_key(), pane.pacing()));
    EXPECT_TRUE(clear_input_if_idle(agent, typed_again, pane.send_key(), pane.pacing()));
    ASSERT_EQ(pane.keys.size(), 2u);
    EXPECT_GE(pane.keys[1].second - pane.keys[0].second, CLEAR_KEY_EXIT_WINDOW_SECONDS);
}

TEST(CommonScreen, InterruptOfAnAlwaysBusyAgentPressesThreeTimesFourSecondsApartThenGivesUp) {
    ScriptedAgent agent;
    FakePane pane([](double) { return BUSY; });
    EXPECT_FALSE(interrupt_until_idle(agent, pane.capture(), pane.send_key(), pane.pacing()));
    ASSERT_EQ(pane.keys.size(), 3u);
    EXPECT_EQ(pane.keys[0], (std::pair<std::string, double>{"escape", 0.0}));
    EXPECT_EQ(pane.keys[1].second, 4.0);
    EXPECT_EQ(pane.keys[2].second, 8.0);
    EXPECT_EQ(pane.elapsed(), 12.0);
}

TEST(CommonScreen, InterruptStopsAsSoonAsTheScreenIsIdle) {
    ScriptedAgent agent;
    // Idle already: nothing pressed, whether or not the agent has a key.
    FakePane idle([](double) { return IDLE; });
    EXPECT_TRUE(interrupt_until_idle(agent, idle.capture(), idle.send_key(), idle.pacing()));
    EXPECT_TRUE(idle.keys.empty());

    // Turns idle at the second capture after the first press: one key.
    FakePane settling([](double t) { return t < 0.5 ? BUSY : IDLE; });
    EXPECT_TRUE(interrupt_until_idle(agent, settling.capture(), settling.send_key(), settling.pacing()));
    EXPECT_EQ(settling.keys.size(), 1u);
    EXPECT_EQ(settling.captures, (std::vector<double>{0.0, 0.25, 0.5}));

    agent.key.reset();
    FakePane keyless_idle([](double) { return ""; });
    EXPECT_TRUE(interrupt_until_idle(agent, keyless_idle.capture(), keyless_idle.send_key(), keyless_idle.pacing()));
    FakePane keyless_busy([](double) { return BUSY; });
    EXPECT_FALSE(interrupt_until_idle(agent, keyless_busy.capture(), keyless_busy.send_key(), keyless_busy.pacing()));
    EXPECT_TRUE(keyless_busy.keys.empty());
}

TEST(CommonScreen, ErrorsOfThePaneCallablesPassThrough) {
    ScriptedAgent agent;
    const Capture failing = []() -> std::string { throw BackendUnavailableError("tmux command timed out"); };
    clock::FakeClock clock;
    EXPECT_THROW(interrupt_until_idle(agent, failing, [](const std::string&) {}, {.clock = &clock}),
                 BackendUnavailableError);
    EXPECT_THROW(wait_for_pane_settled(failing, {.clock = &clock}), BackendUnavailableError);
}

TEST(CommonScreen, LookupsAnswerTheNamedAgentsFacts) {
    ::unsetenv("ZEMBREL_AGENT");
    for (const AgentName& claude : {AgentName{}, AgentName{""}, AgentName{"claude"}}) {
        EXPECT_EQ(ready_marker(claude), "\u276f");
        EXPECT_EQ(submit_settle_seconds(claude), 0.3);
        EXPECT_EQ(new_session_text(claude), "/new");
        EXPECT_TRUE(retune_lines(claude, "claude-opus-4", "high").empty());
    }
    // No name: the agent of $ZEMBREL_AGENT, looked up at each call.
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    EXPECT_EQ(ready_marker(), "\u203a");
    EXPECT_EQ(ready_marker("claude"), "\u276f");
}

TEST(CommonScreen, AnUnknownAgentNameFailsBeforeThePaneIsTouched) {
    const std::string message = "Unknown agent 'Claude'. Known agents: claude, cursor, codex";
    const std::vector<std::function<void()>> calls{
        [] { ready_marker("Claude"); },
        [] { submit_settle_seconds("Claude"); },
        [] { new_session_text("Claude"); },
        [] { retune_lines("Claude", std::nullopt, std::nullopt); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    FakePane pane([](double) { return BUSY; });
    EXPECT_THROW(clear_input_if_idle("Claude", pane.capture(), pane.send_key(), pane.pacing()), InvalidValue);
    EXPECT_THROW(interrupt_until_idle("Claude", pane.capture(), pane.send_key(), pane.pacing()), InvalidValue);
    EXPECT_TRUE(pane.captures.empty());
    EXPECT_TRUE(pane.keys.empty());
}

TEST(CommonScreen, ProceduresByNameUseThatAgentsKeys) {
    ::unsetenv("ZEMBREL_AGENT");
    FakePane* self = nullptr;
    FakePane idle([&](double) { return self->keys.empty() ? "\u276f half typed" : IDLE; });
    self = &idle;
    EXPECT_TRUE(clear_input_if_idle(AgentName{}, idle.capture(), idle.send_key(), idle.pacing()));
    // Claude Code's input empties on Ctrl-C, not on Escape.
    EXPECT_EQ(idle.keys, (std::vector<std::pair<std::string, double>>{{"C-c", 0.0}}));
    EXPECT_NEAR(idle.elapsed(), CLEAR_KEY_EXIT_WINDOW_SECONDS, 1e-9);

    // Claude Code's busy hint, until the second press takes.
    FakePane busy([](double t) { return t < 4.5 ? "Thinking\nesc to interrupt" : "\u276f "; });
    EXPECT_TRUE(interrupt_until_idle("claude", busy.capture(), busy.send_key(), busy.pacing()));
    EXPECT_EQ(busy.keys.size(), 2u);
}

// An agent's input line as start_new_session meets it: a key press empties it (when `clears`),
// Enter takes it (when `takes`), a typed text shows (unless `draws` is false: lost, or emptied by
// another's key); every typed text and every submitted one is kept.
struct InputLine {
    std::string input;
    bool clears = true;
    bool takes = true;
    bool draws = true;
    std::vector<std::string> keys{};
    std::vector<std::string> submitted{};

    NewSessionArgs args() {
        return {.capture = [this] { return "\u2500\u2500\u2500\n\u276f " + input + "\n\u2500\u2500\u2500"; },
                .send_key = [this](const std::string& key) {
                    keys.push_back(key);
                    if (clears) input.clear();
                },
                .type_line = [this](const std::string& text) {
                    if (draws) input += text;
                },
                .press_enter = [this] {
                    if (!takes) return;
                    submitted.push_back(input);
                    input.clear();
                },
                .confirm_submitted = [this](const std::string& text) { return input.find(text) == std::string::npos; },
                .where = "pane %3",
                .backend_name = "tmux"};
    }
};

TEST(CommonScreen, ANewSessionStartsOnAnEmptiedInputAndOnlyWhenTheAgentTakesIt) {
    struct Case {
        std::string name;
        InputLine pane;
        std::optional<std::string> clear_key;
        bool started;
        std::vector<std::string> keys;
        std::vector<std::string> submitted;
        std::string input_after;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"an empty input", {.input = ""}, "C-c", true, {}, {"/new"}, "", ""},
        // An interrupted turn gave its prompt back to the input.
        {"a prompt given back", {.input = "fix the parser and continue"}, "C-c", true, {"C-c"}, {"/new"}, "", ""},
        {"an input that keeps its text", {.input = "/reviewer ", .clears = false}, "C-c", false, {"C-c"}, {},
         "/reviewer ", "The input of pane %3 still holds text - skipping /new (tmux)"},
        {"no key to empty it", {.input = "left over"}, std::nullopt, false, {}, {}, "left over",
         "The input of pane %3 still holds text - skipping /new (tmux)"},
        // Nothing is left behind for the next prompt to be glued onto.
        {"an agent that ignores Enter", {.input = "", .takes = false}, "C-c", false, {"C-c"}, {}, "",
         "The agent in pane %3 did not take /new - no new session started (tmux)"},
        // Gone from the input without having shown there: not taken, and no Enter for it.
        {"a text that never shows", {.input = "", .draws = false}, "C-c", false, {}, {}, "",
         "The agent in pane %3 never showed /new in its input - no new session started (tmux)"},
    };
    for (Case c : cases) {
        ScriptedAgent agent;
        agent.key = c.clear_key;
        clock::FakeClock clock;
        testing::LogCapture logs;
        const log::Logger logger("zembrel.backends.tmux");
        EXPECT_EQ(start_new_session(agent, c.pane.args(), logger, {.clock = &clock}), c.started) << c.name;
        EXPECT_EQ(c.pane.keys, c.keys) << c.name;
        EXPECT_EQ(c.pane.submitted, c.submitted) << c.name;
        EXPECT_EQ(c.pane.input, c.input_after) << c.name;
        EXPECT_EQ(logs.lines, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
            << c.name;
    }
}

// Claude Code's screen, its input box holding `rows` under the top rule `top` (plain, or scrolled:
// "─── ↑ N more ───", the glyph's row above it), idle or in a turn.
std::string claude_box(const std::vector<std::string>& rows, bool scrolled = false, bool busy = false) {
    std::string rule;
    for (int i = 0; i < 100; ++i) rule += "\u2500";
    std::string screen = std::string("done\n") + (busy ? "\u273b Working\u2026 (3s)\n" : "") +
                         (scrolled ? "\u2500\u2500\u2500 \u2191 2 more " + rule : rule) + "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) screen += (i == 0 && !scrolled ? "\u276f " : "  ") + rows[i] + "\n";
    return screen + rule + "\n" +
           (busy ? "  \u23f5\u23f5 auto mode on \u00b7 esc to interrupt\n"
                 : "  \u23f5\u23f5 auto mode on (shift+tab to cycle)\n");
}

// Before its paste a send empties what an earlier send of the tool typed there and never saw
// taken, and only that: the box must show exactly that text (or, scrolled, end with it) at an
// idle prompt. A draft of the user's before or behind it, a text the tool has no record of, a
// running turn, and an agent without a clear key keep the input as it stands.
TEST(CommonScreen, ASendEmptiesOnlyTheToolsOwnLeftoverBeforeItsPaste) {
    const std::string left = "/reviewer read docs/design/x.md from implementer and continue ";
    const std::string text = "[msg from planner] the parser tests fail ";
    const std::string prefix = "/reviewer ";
    const struct {
        const char* what;
        std::string screen;
        std::optional<std::string> leftover;
        bool earlier_attempt = false;
        BeforePaste step;
    } cases[] = {
        {"the recorded text, whole", claude_box({left}), left, false, BeforePaste::clear_first},
        {"the recorded text, wrapped over two rows",
         claude_box({"/reviewer read docs/design/x.md from", "implementer and continue"}), left, false,
         BeforePaste::clear_first},
        {"the recorded text's end in a scrolled box",
         claude_box({"read docs/design/x.md from", "implementer and continue"}, true), left, false,
         BeforePaste::clear_first},
        {"the same text with no record of it", claude_box({left}), std::nullopt, false, BeforePaste::paste},
        {"a draft typed behind the recorded text", claude_box({left + "and also the docs"}), left, false,
         BeforePaste::paste},
        {"a draft typed behind it, scrolled",
         claude_box({"read docs/design/x.md from", "implementer and continue and also the docs"}, true), left, false,
         BeforePaste::paste},
        {"a draft typed before it", claude_box({"first this: " + left}), left, false, BeforePaste::paste},
        {"only the recorded text's head", claude_box({"/reviewer read docs/design/x.md"}), left, false,
         BeforePaste::paste},
        {"another text", claude_box({"half typed note"}), left, false, BeforePaste::paste},
        {"the recorded text under a running turn", claude_box({left}, false, true), left, false, BeforePaste::paste},
        {"a record of white space, scrolled", claude_box({"something"}, true), std::string("  "), false,
         BeforePaste::paste},
        {"an empty input", claude_box({}), left, false, BeforePaste::paste},
        // A later attempt at the very text keeps its copy, recorded or not.
        {"a later attempt at the recorded text", claude_box({text}), text, true, BeforePaste::keep},
    };
    const agents::ClaudeAgent claude;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(before_paste(claude, c.screen, text, c.earlier_attempt, prefix, c.leftover), c.step) << c.screen;
    }
    // Emptying needs the agent's clear key: without one the text goes behind the leftover.
    ScriptedAgent keyless;
    keyless.key = std::nullopt;
    EXPECT_EQ(before_paste(keyless, "\u276f " + left + "\n", text, false, prefix, left), BeforePaste::paste);
    ScriptedAgent keyed;
    EXPECT_EQ(before_paste(keyed, "\u276f " + left + "\n", text, false, prefix, left), BeforePaste::clear_first);
}

}  // namespace
}  // namespace zembrel::backends::common
