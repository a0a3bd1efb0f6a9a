// The fake agent program, driven the way the tool drives the real agents: in a real tmux pane,
// through pasted text, keys and screen captures. The fake runs on its own clock, so these tests
// poll the pane with short, bounded waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/sandbox.hpp"
#include "support/screen_fixtures.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;


std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A prompt as a hand-off writes one: long enough to scroll Claude Code's input box in a small pane,
// with a line break, and a path wider than a narrow pane's rows.
constexpr const char* HANDOFF_TEXT =
    "implementer finished - report at docs/reviews/version-flag-hello-implementation.md. The budget check "
    "stopped this hand-off: the work was sized small, with a budget of $1.00 from the history; $1.33 is spent "
    "and finishing is now projected at $1.46.\n"
    "This decision is the user's, not yours: tell them the estimate and the projection and ask whether to "
    "continue. If they approve, dispatch reviewer with docs/reviews/version-flag-hello-implementation.md and "
    "a larger `size:` (that re-arms this check); if not, stop here and say where the work stands.";

// The budget escalation the chief's pane of a workspace held in
// fixtures/claude-workspace-54x24-scrolled.txt (its hidden head as the hand-off writes it).
constexpr const char* ESCALATION_TEXT =
    "the session budget is projected to be crossed. implementer finished and was handing "
    "docs/reviews/version-flag-hello-implementation.md to reviewer, but nothing has been dispatched: the budget was "
    "estimated at $1.00 (small, from this project's measured history), $1.33 is spent, and finishing is now "
    "projected at $1.46. This decision is the user's, not yours: tell them the estimate and the projection and ask "
    "whether to continue. If they approve, dispatch reviewer with docs/reviews/version-flag-hello-implementation.md "
    "and a larger `size:` (that re-arms this check); if not, stop here and say where the work stands. ";

std::size_t columns(const std::string& line) { return pyfmt::decode_utf8(line).size(); }

// A rule of `n` "─".
std::string rule_of(int n) {
    std::string line;
    for (int i = 0; i < n; ++i) line += "\u2500";
    return line;
}

// The input box of a captured screen, trailing blanks dropped: its lines from its top rule down to
// its bottom rule, or down to the screen's last line that is not blank when the box reaches the
// pane's last row and no bottom rule shows (none when the screen shows no rule). A rule ends in
// "─", the top one perhaps carrying "↑ N more" and the session's name; the bottom one is plain.
// So the lowest rule is the bottom one when it is plain and another lies above it, else the top
// one. Claude Code draws a no-break space behind its glyph where the fake draws the blank other
// tests look for: it reads as a blank.
std::vector<std::string> input_box(const std::string& screen) {
    std::vector<std::string> lines;
    for (std::string line : output_lines(screen)) {
        for (auto at = line.find("\u00a0"); at != std::string::npos; at = line.find("\u00a0", at)) line.replace(at, 2, " ");
        lines.push_back(pyfmt::rstrip(line, " "));
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::vector<std::size_t> rules;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].ends_with("\u2500")) rules.push_back(i);
    }
    if (rules.empty()) return {};
    std::size_t top = rules.back();
    std::size_t bottom = lines.size() - 1;
    const bool plain = pyfmt::decode_utf8(lines[top]).find_first_not_of(U'\u2500') == std::u32string::npos;
    if (plain && rules.size() > 1) {
        bottom = top;
        top = rules[rules.size() - 2];
    }
    return {lines.begin() + static_cast<std::ptrdiff_t>(top), lines.begin() + static_cast<std::ptrdiff_t>(bottom) + 1};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class FakeAgentTest : public SandboxTest {
protected:
    void SetUp() override {
        for (const char* program : {"claude", "codex", "cursor-agent"}) sandbox.install_fake(program);
        ::setenv("FAKE_AGENT_LOG", log_path().c_str(), 1);
        ::setenv("FAKE_AGENT_BUSY_SECONDS", "0.05", 1);
        ::setenv("ZEMBREL_ROLE", "planner", 1);
        ::setenv("ZEMBREL_MARKER_DIR", (sandbox.root() / "markers").c_str(), 1);
    }

    // The real program and the fake side by side, in 54x24 panes of the sessions "real" and "fake",
    // each started with `flags` and showing its prompt; the real one against the stand-in model API.
    void start_beside_real_claude(const std::string& flags) {
        api_.emplace(sandbox);
        ASSERT_TRUE(api_->ok()) << api_->error();
        real_claude_.emplace(sandbox, *api_);
        const fs::path project = sandbox.root() / "project";
        fs::create_directories(project);
        real_claude_->trust(project);
        ASSERT_NO_FATAL_FAILURE(start_sized(
            "real", "cd " + shlex::quote(project.string()) + " && exec " + shlex::quote(real_claude_->program().string()) + flags,
            54, 24));
        ASSERT_NO_FATAL_FAILURE(start_sized(
            "fake", "exec " + shlex::quote((fs::path(ZEMBREL_FAKES_BUILD_DIR) / "claude").string()) + flags, 54, 24));
        ASSERT_TRUE(eventually([&] { return shows_ready(capture("real"), "\u276f"); }, 60)) << capture("real");
        ASSERT_TRUE(eventually([&] { return shows_ready(capture("fake"), "\u276f"); }, 3)) << capture("fake");
    }
    std::optional<ModelApi> api_;
    std::optional<RealClaude> real_claude_;

    std::string log_path() const { return (sandbox.root() / "agent.jsonl").string(); }
    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }

    // A settings document whose hooks write their input to <root>/<event>.json.
    std::string settings_with_hooks(const std::vector<std::string>& events) const {
        Json hooks = Json::object();
        for (const auto& event : events) {
            hooks[event] = Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "cat > " + path(event + ".json")}}})}}});
        }
        return sandbox.write_file("settings.json", Json{{"hooks", hooks}}.dump()).string();
    }

    // Runs `command` from an interactive shell in a pane of its own, as a launch script would,
    // with `environment` ("NAME=value") on top of the server's. Later calls act on that pane.
    void start(const std::string& command, const std::vector<std::string>& environment = {}) {
        ASSERT_TRUE(pane_.start(command, environment)) << pane_.error();
    }

    void type(const std::string& text) { pane_.type(text); }
    void press(const std::string& key) { pane_.press(key); }
    void paste(const std::string& text) { pane_.paste(text); }
    std::string screen() const { return pane_.screen(); }
    bool screen_shows(const std::string& text, double seconds = 3.0) const { return pane_.screen_shows(text, seconds); }
    bool ready(const std::string& glyph = "\u276f", double seconds = 3.0) const { return pane_.ready(glyph, seconds); }

    std::vector<Json> events(const std::string& name) const { return agent_events(log_path(), name); }

    std::vector<Json> events(const std::string& name, const std::string& role) const {
        std::vector<Json> found = events(name);
        std::erase_if(found, [&](const Json& e) { return e["role"] != role; });
        return found;
    }

    bool logged(const std::string& name, double seconds = 3.0) const {
        return eventually([&] { return !events(name).empty(); }, seconds);
    }

    AgentPane pane_{sandbox};

    // Runs the shell command `command` in a new session `name` of `cols` x `rows` cells.
    void start_sized(const std::string& name, const std::string& command, int cols, int rows) const {
        const RunResult made =
            sandbox.tmux("new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), command);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    void resize(const std::string& session, int cols, int rows) const {
        sandbox.tmux("resize-window", "-t", session, "-x", std::to_string(cols), "-y", std::to_string(rows));
    }
    std::string capture(const std::string& session) const { return sandbox.tmux("capture-pane", "-p", "-t", session).out; }
    // Delivers `text` to the session's pane as one bracketed paste.
    void paste_into(const std::string& session, const std::string& text) const {
        sandbox.tmux("load-buffer", "-b", "box", sandbox.write_file("box.txt", text).string());
        sandbox.tmux("paste-buffer", "-p", "-b", "box", "-t", session);
    }

    // The hook input an event's hook wrote, once it has been written whole.
    Json hook_input(const std::string& event) const { return written_json(path(event + ".json")); }
};

TEST_F(FakeAgentTest, ShowsItsInputLineWithinASecondAndLogsHowItWasStarted) {
    ::setenv("ZEMBREL_INSTANCE", "3f2c9a1e", 1);
    start("claude --model m --tools=Read,Grep --name 3f2c9a1e-planner");

    ASSERT_TRUE(ready("\u276f", 1.0)) << screen();
    ASSERT_TRUE(logged("start"));
    const Json started = events("start").front();
    EXPECT_EQ(started["argv"], Json({"claude", "--model", "m", "--tools=Read,Grep", "--name", "3f2c9a1e-planner"}));
    EXPECT_EQ(started["env"]["ZEMBREL_ROLE"], "planner");
    EXPECT_EQ(started["env"]["ZEMBREL_INSTANCE"], "3f2c9a1e");
    EXPECT_EQ(started["role"], "planner");
}

TEST_F(FakeAgentTest, RecordsAPastedTwoLinePromptExactlyAndTakesItOffTheScreen) {
    start("claude");
    ASSERT_TRUE(ready());

    paste("first line of the prompt\nsecond line of the prompt");
    ASSERT_TRUE(screen_shows("\u276f first line of the prompt\n  second line of the prompt")) << screen();
    EXPECT_TRUE(events("submit").empty()) << "a paste alone must not submit";

    press("Enter");
    ASSERT_TRUE(logged("submit"));
    EXPECT_EQ(events("submit").front()["text"], "first line of the prompt\nsecond line of the prompt");
    EXPECT_TRUE(eventually([&] { return screen().find("second line of the prompt") == std::string::npos; }));
}

// As Claude Code: a paste of more than 800 characters or of three line breaks shows as a numbered
// placeholder, which Backspace takes whole; Enter sends the text pasted, wrapped as Claude Code
// 2.1.348 hands it to its prompt hook and its model ("\n\n<pasted_content id=\"709b\">\n" + text +
// "\n</pasted_content id=\"709b\">\n", a new id of four hexadecimal digits each time), behind what
// was typed before it. A paste of two line breaks shows as typed and is sent as it is.
TEST_F(FakeAgentTest, ShowsALongOrManyLinePasteAsAPlaceholderAndSendsItWhole) {
    start("claude --settings " + settings_with_hooks({"UserPromptSubmit"}));
    ASSERT_TRUE(ready());
    const auto wrapped = [](const std::string& sent, const std::string& before, const std::string& paste) {
        static const regex::Regex wrapper(R"re(\n\n<pasted_content id="([0-9a-f]{4})">\n)re");
        const auto match = wrapper.search(sent);
        if (!match || !sent.starts_with(before + match->str(0))) return false;
        const std::string id = match->str(1);
        return sent == before + "\n\n<pasted_content id=\"" + id + "\">\n" + paste + "\n</pasted_content id=\"" + id + "\">\n";
    };

    const std::string four_lines = "one\ntwo\nthree\nfour";
    paste(four_lines);
    ASSERT_TRUE(screen_shows("\u276f [Pasted text #1 +3 lines]")) << screen();
    press("Enter");
    ASSERT_TRUE(logged("submit"));
    EXPECT_TRUE(wrapped(events("submit").back()["text"], "", four_lines)) << events("submit").back().dump();
    EXPECT_TRUE(wrapped(hook_input("UserPromptSubmit")["prompt"], "", four_lines)) << hook_input("UserPromptSubmit").dump();

    paste(std::string(801, 'x'));
    ASSERT_TRUE(screen_shows("\u276f [Pasted text #2]")) << screen();
    press("BSpace");
    EXPECT_TRUE(eventually([&] { return screen().find("[Pasted text") == std::string::npos; })) << screen();

    paste("one\ntwo\nthree");
    ASSERT_TRUE(screen_shows("\u276f one\n  two\n  three")) << screen();
    press("Enter");
    ASSERT_TRUE(eventually([&] { return events("submit").size() == 2; })) << screen();
    EXPECT_EQ(events("submit").back()["text"], "one\ntwo\nthree");

    type("typed first ");
    paste(std::string(801, 'y'));
    ASSERT_TRUE(screen_shows("\u276f typed first [Pasted text #3]")) << screen();
    press("Enter");
    ASSERT_TRUE(eventually([&] { return events("submit").size() == 3; })) << screen();
    EXPECT_TRUE(wrapped(events("submit").back()["text"], "typed first ", std::string(801, 'y')))
        << events("submit").back().dump();
}

// As Claude Code 2.1.348: a prompt entered while a turn runs is queued, and its UserPromptSubmit
// hooks run once it is queued (half a second later), while that turn still runs, not again when
// its own turn starts.
TEST_F(FakeAgentTest, RunsAQueuedPromptsHookWhenItIsQueued) {
    start("claude --settings " + settings_with_hooks({"UserPromptSubmit"}));
    ASSERT_TRUE(ready());
    type("FAKE: hang");
    press("Enter");
    ASSERT_TRUE(screen_shows("esc to interrupt")) << screen();
    ASSERT_TRUE(eventually([&] { return events("hook").size() == 1; })) << screen();

    type("FAKE: say queued");
    press("Enter");
    ASSERT_TRUE(logged("queued"));
    ASSERT_TRUE(eventually([&] { return events("hook").size() == 2; }, 5)) << screen();
    EXPECT_EQ(hook_input("UserPromptSubmit")["prompt"], "FAKE: say queued");
    EXPECT_THAT(screen(), HasSubstr("esc to interrupt"));  // the first turn still runs
    EXPECT_EQ(events("submit").size(), 1u);

    press("Escape");
    ASSERT_TRUE(eventually([&] { return events("turn-end").size() == 1; }, 5)) << screen();
    EXPECT_EQ(events("submit").back()["text"], "FAKE: say queued");
    EXPECT_EQ(events("hook").size(), 2u);
}

// The fake's input box against the real program's, captured from Claude Code 2.1.348 in tmux panes
// of these sizes (tests/e2e/fixtures/): the text wrapped by the program at the pane's width,
// scrolled under "─── ↑ N more" in the small panes, whole behind its glyph in the large one. In a
// workspace's pane (started with --name) the top rule carries the session's name at its right
// end, cut short, or left out, where the rule has no room for it. And in the program's full-screen
// layout (a pane that has shown its diff panel), under a transcript that fills the pane, the
// screen ends with the box's last text row: its bottom rule and status line are not drawn.
TEST_F(FakeAgentTest, DrawsClaudeCodesInputBoxAtThePanesSize) {
    struct Case {
        int cols;
        int rows;
        std::string fixture;
        std::string name;    // the session's name; empty: started without one
        std::string text;    // pasted into the input; empty: left empty
        bool filled = false;  // in its full-screen layout, a reply fills the pane above the box first
    };
    const std::vector<Case> cases{
        {54, 24, "claude-input-box-54x24.txt", "", HANDOFF_TEXT},
        {40, 30, "claude-input-box-40x30.txt", "", HANDOFF_TEXT},
        {110, 45, "claude-input-box-110x45.txt", "", HANDOFF_TEXT},
        {54, 24, "claude-workspace-54x24-empty.txt", "3a475944-reviewer", ""},
        {30, 24, "claude-input-box-30x24-named.txt", "3a475944-reviewer", HANDOFF_TEXT},
        {19, 24, "claude-input-box-19x24-named-empty.txt", "3a475944-reviewer", ""},
        {54, 24, "claude-workspace-54x24-scrolled.txt", "3a475944-chief", ESCALATION_TEXT, true},
        {40, 14, "claude-input-box-40x14-named-full-screen.txt", "3a475944-chief", HANDOFF_TEXT, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.fixture);
        const auto fixture = files::read_text(std::string(ZEMBREL_SOURCE_DIR) + "/tests/e2e/fixtures/" + c.fixture);
        ASSERT_TRUE(fixture);
        const std::vector<std::string> real = input_box(*fixture);
        ASSERT_FALSE(real.empty());
        const std::string session = "box-" + std::to_string(i);
        const std::string program = c.filled ? "FAKE_AGENT_FULL_SCREEN=1 claude" : "claude";
        ASSERT_NO_FATAL_FAILURE(
            start_sized(session, c.name.empty() ? program : program + " --name " + c.name, c.cols, c.rows));
        ASSERT_TRUE(eventually([&] { return shows_ready(capture(session), "\u276f"); }, 3)) << capture(session);
        if (c.filled) {
            std::string say = "FAKE: say line 1";
            for (int line = 2; line <= 30; ++line) say += "\\nline " + std::to_string(line);
            sandbox.tmux("send-keys", "-t", session, "-l", "--", say);
            sandbox.tmux("send-keys", "-t", session, "Enter");
            ASSERT_TRUE(eventually([&] {
                const std::string shown = capture(session);
                return shown.find("line 30") != std::string::npos && shown.find("esc to interrupt") == std::string::npos;
            }, 3)) << capture(session);
        }
        if (!c.text.empty()) paste_into(session, c.text);
        std::vector<std::string> fake;
        EXPECT_TRUE(eventually([&] { return (fake = input_box(capture(session))) == real; }, 3))
            << "Claude Code:\n" << joined(real) << "the fake:\n" << joined(fake) << "its screen:\n" << capture(session);
    }
}

// Side by side with the real program: the same paste in panes of the same size shows the same box
// in both at each size the panes are given, and a paste of four lines the same placeholder.
TEST_F(FakeAgentTest, DrawsItsInputBoxAsRealClaudeDoesAtEachPaneSize) {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    ASSERT_NO_FATAL_FAILURE(start_beside_real_claude(""));
    // Both boxes drawn at `cols` and alike, within a bounded wait for the programs to redraw.
    std::vector<std::string> real;
    std::vector<std::string> fake;
    const auto drawn_alike = [&](int cols) {
        return eventually([&] {
            real = input_box(capture("real"));
            fake = input_box(capture("fake"));
            return !real.empty() && columns(real.back()) == static_cast<std::size_t>(cols) && real == fake;
        }, 30);
    };

    for (const char* session : {"real", "fake"}) paste_into(session, HANDOFF_TEXT);
    struct Case {
        int cols;
        int rows;
        int hidden;  // text rows above the box; 0: whole
    };
    for (const Case& c : {Case{54, 24, 5}, Case{40, 30, 7}, Case{80, 20, 3}, Case{110, 45, 0}}) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        for (const char* session : {"real", "fake"}) resize(session, c.cols, c.rows);
        EXPECT_TRUE(drawn_alike(c.cols)) << "Claude Code:\n" << joined(real) << "the fake:\n" << joined(fake);
        ASSERT_GE(fake.size(), 3u);
        EXPECT_EQ(columns(fake.front()), static_cast<std::size_t>(c.cols));
        EXPECT_EQ(columns(fake.back()), static_cast<std::size_t>(c.cols));
        if (c.hidden > 0) {
            EXPECT_TRUE(fake.front().starts_with("\u2500\u2500\u2500 \u2191 " + std::to_string(c.hidden) + " more \u2500"))
                << fake.front();
        } else {
            EXPECT_TRUE(fake[1].starts_with("\u276f implementer finished")) << fake[1];
        }
    }

    // Ctrl-C empties both inputs.
    const std::vector<std::string> empty{fake.back(), "\u276f", fake.back()};
    for (const char* session : {"real", "fake"}) sandbox.tmux("send-keys", "-t", session, "C-c");
    for (const char* session : {"real", "fake"}) {
        ASSERT_TRUE(eventually([&] { return input_box(capture(session)) == empty; }, 10)) << capture(session);
    }
    for (const char* session : {"real", "fake"}) paste_into(session, "one\ntwo\nthree\nfour");
    EXPECT_TRUE(drawn_alike(110)) << "Claude Code:\n" << joined(real) << "the fake:\n" << joined(fake);
    EXPECT_THAT(fake, ::testing::Contains("\u276f [Pasted text #1 +3 lines]"));

    // A paste of more than 800 characters on one line: a placeholder too, numbered on. (Backspace
    // takes the first away whole; a second Ctrl-C so soon would end the program.)
    for (const char* session : {"real", "fake"}) sandbox.tmux("send-keys", "-t", session, "BSpace");
    for (const char* session : {"real", "fake"}) {
        ASSERT_TRUE(eventually([&] { return input_box(capture(session)) == empty; }, 10)) << capture(session);
    }
    std::string long_line;
    while (long_line.size() <= 900) long_line += "the report docs/design/item.md is to be checked again by the reviewer. ";
    for (const char* session : {"real", "fake"}) paste_into(session, long_line);
    EXPECT_TRUE(drawn_alike(110)) << "Claude Code:\n" << joined(real) << "the fake:\n" << joined(fake);
    EXPECT_THAT(fake, ::testing::Contains("\u276f [Pasted text #2]"));
}

// Side by side with the real program started as a workspace starts it, with the session's name:
// the same box in panes of the same size, the name at the top rule's right end behind "↑ N more"
// when the text scrolls, cut short with "…" where the rule lacks room for it, left out where the
// rule has none, and the head given up before the name in a rule no wider than the head; the
// bottom rule plain. In a pane of 14 rows, the box's three text rows.
TEST_F(FakeAgentTest, DrawsTheSessionsNameInItsTopRuleAsRealClaudeDoes) {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    ASSERT_NO_FATAL_FAILURE(start_beside_real_claude(" --name 3a475944-reviewer"));
    std::vector<std::string> real;
    std::vector<std::string> fake;
    struct Case {
        int cols;
        std::string top;  // the top rule Claude Code 2.1.348 draws
        int rows = 24;
    };
    const auto compare = [&](const Case& c) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        for (const char* session : {"real", "fake"}) resize(session, c.cols, c.rows);
        EXPECT_TRUE(eventually([&] {
            real = input_box(capture("real"));
            fake = input_box(capture("fake"));
            return !real.empty() && real.front() == c.top && real == fake;
        }, 30)) << "Claude Code:\n" << joined(real) << "the fake:\n" << joined(fake);
        ASSERT_GE(fake.size(), 3u);
        EXPECT_EQ(fake.back(), rule_of(c.cols));
    };

    for (const Case& c : {Case{54, rule_of(34) + " 3a475944-reviewer \u2500"}, Case{20, " 3a475944-reviewer \u2500"},
                          Case{19, " 3a475944-review\u2026 \u2500"}, Case{4, " \u2026 \u2500"}, Case{3, rule_of(3)}}) {
        ASSERT_NO_FATAL_FAILURE(compare(c));
    }
    for (const char* session : {"real", "fake"}) resize(session, 54, 24);
    for (const char* session : {"real", "fake"}) paste_into(session, HANDOFF_TEXT);
    const std::string more = rule_of(3) + " \u2191 ";
    for (const Case& c : {Case{54, more + "5 more " + rule_of(21) + " 3a475944-reviewer \u2500"},
                          Case{30, more + "17 more  3a475944-rev\u2026 \u2500"}, Case{18, more + "36 more  \u2026 \u2500"},
                          Case{17, more + "41 more " + rule_of(3)}, Case{14, " 3a475944-r\u2026 \u2500"},
                          Case{30, more + "21 more  3a475944-rev\u2026 \u2500", 14},
                          Case{20, more + "36 more  3a\u2026 \u2500", 14}, Case{19, more + "39 more  3\u2026 \u2500", 14}}) {
        ASSERT_NO_FATAL_FAILURE(compare(c));
    }
}

// The screen's last line that is not blank, trailing blanks dropped: Claude Code's status line.
std::string status_line(const std::string& screen) {
    std::vector<std::string> lines = output_lines(screen);
    while (!lines.empty() && pyfmt::strip(lines.back()).empty()) lines.pop_back();
    return lines.empty() ? std::string() : pyfmt::rstrip(lines.back(), " ");
}

// The fake's running turn against the real program's, captured from Claude Code 2.1.348 in a
// workspace's pane at each width (tests/unit/fixtures/claude-2.1.348/): the status line under the
// empty named box shows the interrupt hint whole, cut short with "…" in a narrower pane, and leaves
// it out where not even "…" fits; once the turn is over, the mode alone. The tool's reader sees
// the turn at each width and the idle pane after it. (The real program puts a passing "← for
// agents" hint into its status line now and then: the widths compared are those captured without.)
TEST_F(FakeAgentTest, DrawsClaudeCodesStatusLineWithItsInterruptHintCutAtThePanesWidth) {
    const agents::ClaudeAgent reader;
    ASSERT_NO_FATAL_FAILURE(start_sized("turn", "claude --name 3a475944-reviewer", 60, 24));
    ASSERT_TRUE(eventually([&] { return shows_ready(capture("turn"), "\u276f"); }, 3)) << capture("turn");
    const auto compare = [&](int cols, const char* state) {
        SCOPED_TRACE(std::to_string(cols) + " columns, " + state);
        const std::string real = fixture_screen(CLAUDE_2_1_348, std::to_string(cols) + "x24-" + state + ".txt");
        resize("turn", cols, 24);
        std::string fake;
        EXPECT_TRUE(eventually([&] {
            fake = capture("turn");
            return status_line(fake) == status_line(real) && input_box(fake) == input_box(real);
        }, 3)) << "Claude Code:\n" << real << "the fake:\n" << fake;
        EXPECT_EQ(reader.is_busy(fake), std::string_view(state) == "busy") << fake;
    };
    sandbox.tmux("send-keys", "-t", "turn", "-l", "FAKE: hang");
    sandbox.tmux("send-keys", "-t", "turn", "Enter");
    for (int cols = 20; cols <= 60; ++cols) {
        if (cols == 44 || cols == 45 || cols == 53 || cols == 54) continue;  // "← for agents" captured
        ASSERT_NO_FATAL_FAILURE(compare(cols, "busy"));
    }
    sandbox.tmux("send-keys", "-t", "turn", "Escape");
    for (const int cols : {20, 23, 26, 30, 34, 38, 39, 40, 43, 50, 60}) ASSERT_NO_FATAL_FAILURE(compare(cols, "idle"));
}

TEST_F(FakeAgentTest, RunsTheStopHookFromItsSettingsWithJsonOnStdinAfterWritingItsMarker) {
    start("claude --model opus-9 --settings " + settings_with_hooks({"UserPromptSubmit", "Stop"}));
    ASSERT_TRUE(ready());

    type("FAKE: done docs/plan.md");
    press("Enter");

    const Json stop = hook_input("Stop");
    ASSERT_TRUE(stop.is_object()) << screen();
    const Json started = events("start").front();
    EXPECT_EQ(stop["hook_event_name"], "Stop");
    EXPECT_EQ(stop["session_id"], started["session_id"]);
    EXPECT_EQ(stop["stop_hook_active"], false);
    EXPECT_EQ(stop["cwd"], started["cwd"]);
    EXPECT_EQ(hook_input("UserPromptSubmit")["prompt"], "FAKE: done docs/plan.md");
    EXPECT_EQ(files::read_text(path("markers/planner.done")), "docs/plan.md\n");

    // The transcript the hook names holds the turn's call with its model and usage.
    std::vector<Json> calls;
    for (auto& line : files::read_jsonl(stop["transcript_path"].get<std::string>())) {
        if (line["type"] == "assistant") calls.push_back(line["message"]);
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["id"], calls[1]["id"]);
    EXPECT_EQ(calls[1]["model"], "opus-9");
    EXPECT_EQ(calls[1]["usage"]["input_tokens"], std::string("FAKE: done docs/plan.md").size());
}

TEST_F(FakeAgentTest, ReturnsToTheShellOnExitAfterItsSessionEndHook) {
    start("claude --settings " + settings_with_hooks({"SessionEnd"}));
    ASSERT_TRUE(ready());

    type("/exit");
    press("Enter");

    EXPECT_EQ(hook_input("SessionEnd")["reason"], "prompt_input_exit");
    ASSERT_TRUE(pane_.back_at_shell()) << screen();
    EXPECT_FALSE(shows_ready(screen(), "\u276f")) << screen();
    type("echo back-in-the-shell-$((6 * 7))");
    press("Enter");
    EXPECT_TRUE(screen_shows("back-in-the-shell-42")) << screen();
}

TEST_F(FakeAgentTest, EscapeInterruptsATurnWithoutRunningItsStopHook) {
    start("claude --settings " + settings_with_hooks({"Stop"}));
    ASSERT_TRUE(ready());

    type("FAKE: hang");
    press("Enter");
    ASSERT_TRUE(screen_shows("esc to interrupt")) << screen();
    press("Escape");

    ASSERT_TRUE(screen_shows("Interrupted by user")) << screen();
    EXPECT_THAT(screen(), Not(HasSubstr("esc to interrupt")));
    EXPECT_EQ(events("interrupt").size(), 1u);
    EXPECT_FALSE(files::exists(path("Stop.json")));
}

// As Claude Code: an interrupt key while the turn's Stop hooks run aborts them. The running hook
// is killed where it stands, the next one never runs, and the pane says it was interrupted.
TEST_F(FakeAgentTest, AnInterruptKeyWhileTheStopHooksRunAbortsThem) {
    for (const char* key : {"Escape", "C-c"}) {
        SCOPED_TRACE(key);
        for (const char* name : {"hook.pid", "after", "second"}) std::filesystem::remove(path(name));
        const Json hooks = {{"Stop",
                             {{{"hooks",
                                {{{"type", "command"}, {"command", "echo $$ > " + path("hook.pid") + "; sleep 60; touch " + path("after")}},
                                 {{"type", "command"}, {"command", "touch " + path("second")}}}}}}}};
        start("claude --settings " + sandbox.write_file("slow.json", Json{{"hooks", hooks}}.dump()).string());
        ASSERT_TRUE(ready());
        type("FAKE: say finished");
        press("Enter");
        ASSERT_TRUE(screen_shows("running Stop hook")) << screen();
        const auto pid_text = [&] { return files::read_text(path("hook.pid")).value_or(""); };
        ASSERT_TRUE(eventually([&] { return pid_text().find('\n') != std::string::npos; }));
        const pid_t hook = static_cast<pid_t>(std::stol(pid_text()));
        press(key);

        ASSERT_TRUE(screen_shows("Interrupted \u00b7 What should Claude do instead?")) << screen();
        EXPECT_THAT(screen(), Not(HasSubstr("esc to interrupt")));
        EXPECT_TRUE(ready()) << screen();
        EXPECT_TRUE(eventually([&] { return ::kill(hook, 0) != 0; })) << "the running hook was not stopped";
        EXPECT_FALSE(files::exists(path("second")));
        EXPECT_FALSE(files::exists(path("after")));
        ASSERT_FALSE(events("interrupt").empty());
        EXPECT_EQ(events("interrupt").back()["hook"], "Stop");
    }
}

TEST_F(FakeAgentTest, GoesOnWithTheReasonWhenAStopHookBlocks) {
    const std::string hook =
        "case \"$(cat)\" in *'\"stop_hook_active\":false'*) echo '{\"decision\": \"block\", \"reason\": \"FAKE: say nagged\"}';; esac";
    const std::string settings =
        sandbox.write_file("block.json", Json{{"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", hook}}}}}}}}}}.dump())
            .string();
    start("claude --settings " + settings);
    ASSERT_TRUE(ready());

    type("first");
    press("Enter");

    ASSERT_TRUE(screen_shows("nagged")) << screen();
    ASSERT_EQ(events("stop-blocked").size(), 1u);
    EXPECT_EQ(events("stop-blocked").front()["reason"], "FAKE: say nagged");
    EXPECT_TRUE(eventually([&] { return events("hook").size() == 2; }));
}

TEST_F(FakeAgentTest, AsksPreToolUseHooksBeforeItsWriteTool) {
    struct Case {
        const char* matcher;
        bool written;
    };
    for (const Case& c : {Case{"Write|Edit", false}, Case{"Edit", true}}) {
        SCOPED_TRACE(c.matcher);
        files::atomic_write(log_path(), "");
        const std::string deny =
            R"(echo '{"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", "permissionDecisionReason": "read-only role"}}')";
        const std::string settings = sandbox
                                         .write_file("guard.json",
                                                     Json{{"hooks",
                                                           {{"PreToolUse",
                                                             {{{"matcher", c.matcher},
                                                               {"hooks", {{{"type", "command"}, {"command", deny}}}}}}}}}}
                                                         .dump())
                                         .string();
        start("cd " + sandbox.root().string() + " && claude --settings " + settings);
        ASSERT_TRUE(ready());
        type("FAKE: write out.txt hello");
        press("Enter");

        ASSERT_TRUE(logged("turn-end")) << screen();
        EXPECT_EQ(files::exists(path("out.txt")), c.written);
        EXPECT_EQ(events("write-denied").size(), c.written ? 0u : 1u);
        if (!c.written) {
            EXPECT_EQ(events("write-denied").front()["reason"], "read-only role");
        }
    }
}

TEST_F(FakeAgentTest, AnswersAsCodexAndCursorWithTheirGlyphsAndHookFiles) {
    const std::string hooks_json = (sandbox.home() / ".codex/hooks.json").string();
    const std::string stop = "cat > " + path("Stop.json");
    sandbox.write_file("home/.codex/hooks.json",
                       Json{{"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", stop}}}}}}}}}}.dump());
    sandbox.write_file("home/.codex/config.toml",
                       "[hooks.state]\n\"" + paths::normpath(hooks_json) + ":stop:0:0\" = { trusted = true }\n");
    sandbox.write_file("home/.cursor/hooks.json",
                       Json{{"version", 1}, {"hooks", {{"stop", {{{"command", "cat > " + path("stop.json")}}}}}}}.dump());
    struct Case {
        const char* command;
        const char* glyph;
        const char* hook_event;
    };
    for (const Case& c : {Case{"codex --sandbox workspace-write -a never --model gpt-5.5", "\u203a", "Stop"},
                          Case{"cursor-agent --force --model composer-2.5", "\u2192", "stop"}}) {
        SCOPED_TRACE(c.command);
        start(c.command);
        ASSERT_TRUE(ready(c.glyph)) << screen();
        EXPECT_FALSE(shows_ready(screen(), "\u276f"));
        type("hello");
        press("Enter");
        EXPECT_EQ(hook_input(c.hook_event)["hook_event_name"], c.hook_event);
    }
}

TEST_F(FakeAgentTest, HasModesThatNeverGetReadyOrIgnoreEnter) {
    ::setenv("FAKE_AGENT_MODE", "ignore-enter", 1);
    ::setenv("FAKE_AGENT_MODE_reviewer", "never-ready", 1);
    start("claude");
    ASSERT_TRUE(ready());
    type("stays in the input line");
    press("Enter");
    ASSERT_TRUE(logged("enter-ignored"));
    EXPECT_THAT(screen(), HasSubstr("\u276f stays in the input line"));
    EXPECT_TRUE(events("submit").empty());

    start("claude", {"ZEMBREL_ROLE=reviewer"});
    ASSERT_TRUE(screen_shows("Starting")) << screen();
    EXPECT_FALSE(ready("\u276f", 0.3));
    EXPECT_TRUE(events("ready", "reviewer").empty());
}

TEST_F(FakeAgentTest, TakesTheEnterAfterTheIgnoredOnes) {
    ::setenv("FAKE_AGENT_IGNORE_ENTERS", "1", 1);
    start("claude");
    ASSERT_TRUE(ready());
    type("second time lucky");
    press("Enter");
    ASSERT_TRUE(logged("enter-ignored"));
    EXPECT_TRUE(events("submit").empty());
    press("Enter");
    ASSERT_TRUE(logged("submit"));
    EXPECT_EQ(events("submit").front()["text"], "second time lucky");
}

// As Claude Code: a paste that reaches it before its input line is drawn shows there once it is;
// a paste it is told to lose never shows and the next one does.
TEST_F(FakeAgentTest, KeepsAPasteFromBeforeItsInputLineAndLosesTheOnesItIsToldTo) {
    start("claude", {"FAKE_AGENT_READY_DELAY=3"});
    ASSERT_TRUE(screen_shows("Starting")) << screen();
    paste("pasted while starting");
    ASSERT_TRUE(ready("\u276f", 10)) << screen();
    EXPECT_TRUE(screen_shows("\u276f pasted while starting")) << screen();

    start("claude", {"FAKE_AGENT_LOSE_PASTES=1"});
    ASSERT_TRUE(ready());
    paste("first paste");
    ASSERT_TRUE(logged("paste-lost"));
    EXPECT_EQ(events("paste-lost").front()["text"], "first paste");
    paste("second paste");
    EXPECT_TRUE(screen_shows("\u276f second paste")) << screen();
    EXPECT_EQ(screen().find("first paste"), std::string::npos) << screen();
}

TEST_F(FakeAgentTest, RunsOneHeadlessTurnPrintingStreamJson) {
    const std::string session = "0b7d4c11-9e2a-4d6f-8a8b-9c0d3f2c9a1e";
    const std::vector<std::string> print = {"-p", "--output-format", "stream-json", "--verbose"};
    auto claude = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"claude"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, "", 10);
    };
    std::vector<std::string> first{"--model", "m", "--session-id", session};
    first.insert(first.end(), print.begin(), print.end());
    first.push_back("FAKE: say all done\nFAKE: tokens 10 20 3 4");

    const RunResult run = claude(first);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<Json> lines;
    for (const auto& line : output_lines(run.out)) lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0]["type"], "system");
    EXPECT_EQ(lines[1]["message"]["usage"]["output_tokens"], 20);
    EXPECT_EQ(lines[1]["message"]["usage"]["cache_creation_input_tokens"], 4);
    EXPECT_EQ(lines[2]["type"], "result");
    EXPECT_EQ(lines[2]["result"], "all done");
    EXPECT_EQ(lines[2]["session_id"], session);

    const RunResult again = claude(first);
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("is already in use"));

    std::vector<std::string> resumed{"--resume", session};
    resumed.insert(resumed.end(), print.begin(), print.end());
    resumed.push_back("FAKE: limit 4pm (Europe/Berlin)");
    const RunResult limited = claude(resumed);
    ASSERT_EQ(limited.status, 0) << limited.err;
    const Json result = Json::parse(output_lines(limited.out).back());
    EXPECT_EQ(result["is_error"], true);
    EXPECT_EQ(result["result"], "You've hit your limit \u00b7 resets 4pm (Europe/Berlin)");
}

TEST_F(FakeAgentTest, AnswersTheOneShotCommandsAndRefusesUnknownFlags) {
    ::setenv("FAKE_AGENT_MODELS", "gpt-5.5,gpt-5.6-terra", 1);
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"codex", "debug", "models"}, 0,
         R"({"models":[{"slug":"gpt-5.5","display_name":"gpt-5.5"},{"slug":"gpt-5.6-terra","display_name":"gpt-5.6-terra"}]})"
         "\n",
         ""},
        {{"cursor-agent", "--list-models"}, 0, "gpt-5.5\ngpt-5.6-terra\n", ""},
        {{"claude", "--no-such-flag"}, 1, "", "error: unknown option '--no-such-flag'\n"},
        {{"codex", "--sandbox", "everything"}, 1, "", "error: invalid value 'everything' for '--sandbox'\n"},
        {{"claude", "-p", "--output-format", "stream-json", "hi"}, 1, "",
         "Error: When using --print, --output-format=stream-json requires --verbose\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        const RunResult r = run_program(c.argv, "", 10);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace zembrel::testing
