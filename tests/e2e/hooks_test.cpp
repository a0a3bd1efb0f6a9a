// The hook commands as the agents run them: the built launchers with JSON on standard input and
// the pane environment, against real state files, a real socket peer, and the fake agent in a
// real tmux pane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/gui_peer.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/handoff/new_topic.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// ordered_json keeps the keys in insertion order, so write_of("src/x.py") gives
// {"tool_name":"Write","tool_input":{"file_path":"src/x.py","content":"x"}}. The content is fixed
// because the tests that use this vary only the path.
std::string write_of(const std::string& path) {
    return Json{{"tool_name", "Write"}, {"tool_input", {{"file_path", path}, {"content", "x"}}}}.dump();
}

// Each test sets variables in its own process, runs a launcher that inherits them, and then reads
// the files the launcher left under `root` through journal() and turn(). Variables set by hand
// stay in force from one run to the next until they are overwritten or unset.
class HooksTest : public SandboxTest {
protected:
    // The chief is the starting role because its source writes are refused, which gives a plain
    // test a denial to look at. A test that needs another role calls pane_env again before it runs
    // a program.
    void SetUp() override {
        sandbox.install_zembrel();
        fs::create_directories(root);
        pane_env("chief");
    }

    // The environment a pane of `role` gives its hooks.
    void pane_env(const std::string& role) const {
        ::setenv("ZEMBREL_ROLE", role.c_str(), 1);
        ::setenv("ZEMBREL_ROOT", root.c_str(), 1);
        ::setenv("ZEMBREL_ORIGIN_ROOT", root.c_str(), 1);
        ::setenv("ZEMBREL_INSTANCE", INSTANCE, 1);
    }

    // Reads the journal from disk on each call, so a call made after a program has ended sees what
    // that program appended. Index into the result only after its size has been asserted.
    std::vector<state::journal::Entry> journal() const { return state::journal::read_journal(root, INSTANCE); }
    // An absent value means no turn marker could be read for the role, which the tests take as "no
    // turn recorded". A marker that is not valid JSON makes parse throw, and that fails the test
    // instead of passing for an absent one.
    std::optional<Json> turn(const std::string& role) const {
        const std::optional<std::string> text = files::read_text(state::turn_marker_path(root, role, INSTANCE));
        if (!text) return std::nullopt;
        return Json::parse(*text);
    }

    // The base class's sandbox is constructed before this initialiser runs, so its root can be
    // used here. The folder itself is made only in SetUp.
    const std::string root = (sandbox.root() / "proj").string();
};

// In this format the refusal travels in the JSON and not in the exit status, so a denied write
// still ends with status 0.
TEST_F(HooksTest, AReadOnlyRolesWriteIsDeniedWithOneJsonLineAndJournalled) {
    const RunResult denied = run_program({"zembrel-guard"}, write_of("src/x.py"));
    EXPECT_EQ(denied.status, 0) << denied.err;
    // The text is compared as bytes, not parsed: the spaces after colons and commas and the order
    // of the keys are part of what is checked.
    EXPECT_THAT(denied.out, StartsWith("{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", "
                                       "\"permissionDecision\": \"deny\", \"permissionDecisionReason\": \"zembrel "
                                       "blocked this write: the 'chief' role"));
    // With exactly one newline in the output, and the next check finding a newline as the last
    // byte, the answer has to be a single complete line.
    EXPECT_EQ(std::count(denied.out.begin(), denied.out.end(), '\n'), 1);
    EXPECT_TRUE(denied.out.ends_with("Then stop.\"}}\n"));
    EXPECT_EQ(denied.err, "");
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].event, "guard_denied");
    EXPECT_EQ(journal()[0].detail, "src/x.py");

    // A role and an input for which the guard must let the tool use pass without a word on either
    // stream.
    struct Quiet {
        std::string role;
        std::string input;
    };
    // Two of these are real permissions: the conductor may write source, and the chief may write a
    // Markdown document. In the others the guard has nothing to judge by: an empty input, a broken
    // one, or a pane whose role is empty, even when the path is the one refused to the chief
    // above.
    for (const Quiet& q : {Quiet{"conductor", write_of("src/x.py")}, Quiet{"conductor", ""},
                           Quiet{"conductor", "{not json"},
                           Quiet{"chief", write_of("docs/plan.md")}, Quiet{"", write_of("src/x.py")}, Quiet{"", ""}}) {
        pane_env(q.role);
        // The extra arguments show that the guard takes its decision from standard input and the
        // environment alone.
        const RunResult r = run_program({"zembrel-guard", "ignored", "--args"}, q.input);
        EXPECT_EQ(r.status, 0) << q.role << q.input << r.err;
        EXPECT_EQ(r.out, "") << q.role << q.input;
        EXPECT_EQ(r.err, "") << q.role << q.input;
    }
    // Still the one entry from the denial at the top: the six quiet runs added none, so a passed
    // write leaves no trace in the journal.
    EXPECT_EQ(journal().size(), 1u);
}

// ZEMBREL_AGENT picks both the tool names the guard recognises and the way it answers. The role
// stays the chief throughout, so the differences between the three answers come from the agent and
// its input.
TEST_F(HooksTest, EachAgentGetsTheDenialInItsOwnFormat) {
    ::setenv("ZEMBREL_AGENT", "cursor", 1);
    // Here the refusal is the exit status 2 with plain text on standard error. Standard output
    // stays empty, the reverse of the JSON format.
    const RunResult cursor = run_program({"zembrel-guard"}, write_of("src/x.py"));
    EXPECT_EQ(cursor.status, 2);
    EXPECT_EQ(cursor.out, "");
    EXPECT_THAT(cursor.err, StartsWith("zembrel blocked this write: the 'chief' role"));

    ::setenv("ZEMBREL_AGENT", "codex", 1);
    // The command holds no patch, so no path can be taken from it. The guard puts a placeholder
    // where the path would be, and as that is no Markdown document the call is refused: an
    // apply_patch it cannot read is held back, not let through.
    const std::string patch = Json{{"tool_name", "apply_patch"}, {"tool_input", {{"command", "echo hi"}}}}.dump();
    const RunResult codex = run_program({"zembrel-guard"}, patch);
    EXPECT_EQ(codex.status, 0);
    EXPECT_THAT(codex.out, HasSubstr("'<unparseable-apply_patch-payload>' is neither a Markdown document"));

    ::setenv("ZEMBREL_AGENT", "vim", 1);  // unknown: Claude's tools and format
    const RunResult unknown = run_program({"zembrel-guard"}, write_of("src/x.py"));
    EXPECT_EQ(unknown.status, 0);
    EXPECT_THAT(unknown.out, StartsWith("{\"hookSpecificOutput\": "));
}

// Runs the same restricted role through the shapes in which two agents describe an edit, and
// checks which path the guard takes from each.
TEST_F(HooksTest, AReviewersCodexPatchesAndCursorEditsAreHeldByThePathsTheyName) {
    pane_env("reviewer");
    // The path stands only in the "*** Update File:" line, so a refusal that names src/a.py shows
    // that the patch text itself was parsed.
    const std::string update = "*** Begin Patch\n*** Update File: src/a.py\n@@\n-a\n+b\n*** End Patch\n";
    // One tool event and the answer expected for it. The status alone does not tell a refusal from
    // a pass, since Codex gets 0 for both; `named` does.
    struct Case {
        std::string agent;
        Json event;
        int status;
        std::string named;  // the path the refusal names; "" for a write that passes
    };
    // A patch is read from the second element of an apply_patch command or from a bare string.
    // Wrapped in a bash here-document it is refused under the placeholder, although src/a.py
    // stands in its text. An added Markdown file passes. So does the shell call that touches
    // src/a.py, because under Codex the guard's rule looks at apply_patch and not at that tool.
    const std::vector<Case> cases{
        {"codex", {{"tool_name", "apply_patch"}, {"tool_input", {{"command", Json::array({"apply_patch", update})}}}}, 0,
         "src/a.py"},
        {"codex", {{"tool_name", "apply_patch"}, {"tool_input", update}}, 0, "src/a.py"},
        {"codex",
         {{"tool_name", "apply_patch"},
          {"tool_input", {{"command", Json::array({"bash", "-lc", "apply_patch <<'EOF'\n" + update + "EOF\n"})}}}},
         0, "<unparseable-apply_patch-payload>"},
        {"codex", {{"tool_name", "apply_patch"}, {"tool_input", "*** Add File: docs/review.md\n+ok\n"}}, 0, ""},
        {"codex", {{"tool_name", "shell"}, {"tool_input", {{"command", Json::array({"touch", "src/a.py"})}}}}, 0, ""},
        {"cursor", {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "src/a.py"}}}}, 2, "src/a.py"},
        {"cursor", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "docs/review.md"}}}}, 0, ""},
    };
    for (const Case& c : cases) {
        ::setenv("ZEMBREL_AGENT", c.agent.c_str(), 1);
        const RunResult r = run_program({"zembrel-guard"}, c.event.dump());
        EXPECT_EQ(r.status, c.status) << c.event.dump() << r.err;
        // Codex reads its refusal on standard output, Cursor's agent on standard error.
        const std::string& answer = c.agent == "codex" ? r.out : r.err;
        // The stream the agent does not read for refusals must stay empty, so a message sent to
        // the wrong one fails here even if its words are right.
        const std::string& other = c.agent == "codex" ? r.err : r.out;
        EXPECT_EQ(other, "") << c.event.dump();
        // With `other` already found empty, an empty answer means the guard wrote nothing at all
        // for a write that passes.
        if (c.named.empty()) {
            EXPECT_EQ(answer, "") << c.event.dump();
        } else {
            EXPECT_THAT(answer, HasSubstr("zembrel blocked this write: the 'reviewer' role")) << c.event.dump();
            // The quotes around the path are matched too, so a longer path that merely contains
            // src/a.py would not satisfy the check.
            EXPECT_THAT(answer, HasSubstr("'" + c.named + "'")) << c.event.dump();
        }
    }
}

TEST_F(HooksTest, AJournalThatCannotBeWrittenStillLeavesTheDenial) {
    // A file cannot be opened for writing where a directory stands, whatever rights the user has,
    // so the failure comes about even when the tests run as root.
    fs::create_directories(state::journal_path(root, INSTANCE));  // a directory in the file's place
    const RunResult r = run_program({"zembrel-guard"}, write_of("src/x.py"));
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("{\"hookSpecificOutput\": "));
    // The journal's failure is reported on standard error and leaves both the status and the JSON
    // answer as they would have been. One line is the whole report.
    EXPECT_THAT(r.err, StartsWith("zembrel-guard: could not journal the denial: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// The agent program's JSON writer puts a lone UTF-16 surrogate of the text it was given out as
// "\ud800"; the hooks read such input with U+FFFD in its place.
std::string with_lone_surrogate(const std::string& path) {
    return R"({"tool_name": "Write", "tool_input": {"file_path": ")" + path + R"(", "content": "a\ud800b\udc00"}})";
}

// One path must be refused and the other allowed, which shows that the replacement character
// changes neither the role's rule nor the reading of the file's ending.
TEST_F(HooksTest, TheGuardJudgesInputWithALoneSurrogateAsItJudgesAnyOther) {
    const RunResult denied = run_program({"zembrel-guard"}, with_lone_surrogate("src/x\\ud83d.py"));
    EXPECT_EQ(denied.status, 0) << denied.err;
    EXPECT_THAT(denied.out, HasSubstr("\"permissionDecision\": \"deny\""));
    EXPECT_THAT(denied.out, HasSubstr("'src/x\\ufffd.py' is neither a Markdown document"));
    EXPECT_EQ(denied.err, "");

    // The bad character stands just before ".md", and the path must still count as a Markdown
    // document once it has been replaced.
    const RunResult allowed = run_program({"zembrel-guard"}, with_lone_surrogate("docs/plan\\udfff.md"));
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "");
    ASSERT_EQ(journal().size(), 1u);
    // The journal's detail comes back decoded, so here the replacement character is its three
    // UTF-8 bytes EF BF BD. The single entry also confirms that the allowed write was not
    // journalled.
    EXPECT_EQ(journal()[0].detail, "src/x\xef\xbf\xbd.py");
}

TEST_F(HooksTest, TheGuardFailsOpenOnInputItCannotRead) {
    const std::string socket = (sandbox.root() / "gui.sock").string();
    ::setenv("ZEMBREL_SOCK", socket.c_str(), 1);
    ::setenv("ZEMBREL_TOKEN", "tok-1", 1);
    ::setenv("ZEMBREL_SESSION", "sess", 1);
    // One peer serves all the roles, so its request count at the end adds up over the whole loop.
    GuiPeer peer(socket, "{\"ok\": true}\n");
    // Restricted and unrestricted roles go through the same inputs: how unreadable input is
    // treated must not depend on what the role may write.
    for (const std::string role : {"chief", "reviewer", "implementer", "analyst", "conductor"}) {
        pane_env(role);
        // Empty, cut short or not JSON: the tool use proceeds, and nothing is said, sent or recorded.
        for (const std::string input : {"", "{not json", "{\"tool_name\": \"Wr"}) {
            const RunResult r = run_program({"zembrel-guard"}, input);
            EXPECT_EQ(r.status, 0) << role << ' ' << input;
            EXPECT_EQ(r.out, "") << role << ' ' << input;
            EXPECT_EQ(r.err, "") << role << ' ' << input;
        }
        // JSON that is no object is an error of the hook: status 1 and its report, no denial.
        for (const std::string input : {"[1, 2]", "\"Write\""}) {
            // These parse as JSON, an array and a string, so they are told apart from broken text
            // and get a report. Status 1 is neither the 0 of a pass nor the 2 that carries a
            // refusal.
            const RunResult r = run_program({"zembrel-guard"}, input);
            EXPECT_EQ(r.status, 1) << role << ' ' << input;
            EXPECT_EQ(r.out, "") << role << ' ' << input;
            EXPECT_EQ(r.err, "zembrel-guard: the hook input is not a JSON object\n") << role << ' ' << input;
        }
        // An object that names no tool matches no rule; the peer still hears of it.
        const RunResult nameless = run_program({"zembrel-guard"}, R"({"tool_input": {"file_path": "src/x.py"}})");
        // The path alone would be refused to the chief, but without a tool name it is not looked
        // at.
        EXPECT_EQ(nameless.status, 0) << nameless.err;
        EXPECT_EQ(nameless.out, "") << role;
        EXPECT_EQ(nameless.err, "") << role;
    }
    // One request for each of the five roles, from the object without a tool name. The five other
    // inputs given to each role sent nothing, or the count would be higher.
    EXPECT_EQ(peer.requests().size(), 5u);
    EXPECT_TRUE(journal().empty());
}

TEST_F(HooksTest, TheTurnHooksReadInputWithALoneSurrogate) {
    const std::string prompt = R"({"hook_event_name": "UserPromptSubmit", "prompt": "fix \ud800 this"})";
    const RunResult observed = run_program({"zembrel-observe"}, prompt);
    EXPECT_EQ(observed.status, 0) << observed.err;
    const std::optional<Json> record = turn("chief");
    ASSERT_TRUE(record.has_value());
    // The turn is recorded from the event's name. The prompt's damaged text must not keep the
    // marker from being written, and it does not show up in the detail.
    EXPECT_EQ((*record)["verdict"], "busy");
    EXPECT_EQ((*record)["detail"], "UserPromptSubmit");
}

TEST_F(HooksTest, TheGuiPeerHearsEveryToolUseWithTheTokenItGave) {
    const std::string socket = (sandbox.root() / "gui.sock").string();
    ::setenv("ZEMBREL_SOCK", socket.c_str(), 1);
    ::setenv("ZEMBREL_TOKEN", "tok-1", 1);
    ::setenv("ZEMBREL_SESSION", "sess", 1);
    // The conductor may write source, so the first block sees the message to the peer without a
    // denial beside it.
    pane_env("conductor");
    const std::string input = R"({"tool_name": "Write", "tool_input": {"file_path": "src/\u00e9.py"}})";
    {
        // Each block destroys its peer before the next one is set up on the same socket path.
        GuiPeer peer(socket, "{\"ok\": true}\n");
        const RunResult r = run_program({"zembrel-guard"}, input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0],
                  "{\"v\": 1, \"token\": \"tok-1\", \"session\": \"sess\", \"role\": \"conductor\", \"type\": "
                  "\"hook.preToolUse\", \"payload\": {\"tool_name\": \"Write\", \"tool_input\": {\"file_path\": "
                  "\"src/\\u00e9.py\"}}}");
    }
    {
        // A peer that never answers holds the hook for the reply time-out only.
        GuiPeer silent(socket, "", /*silent=*/true);
        // The same write is now a refused one, so there is an answer whose arrival can be checked
        // while the peer keeps silent.
        pane_env("chief");
        const RunResult r = run_program({"zembrel-guard"}, input, 10);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, StartsWith("{\"hookSpecificOutput\": "));
        // The request did reach the peer, so the run covered the wait for a reply and not a failed
        // connection.
        EXPECT_EQ(silent.requests().size(), 1u);
    }
    {
        GuiPeer peer(socket, "{\"ok\": true}\n");
        ::setenv("ZEMBREL_TOKEN", "", 1);
        // Without a token the hooks do not even connect: the peer counts no connection after both
        // of them, not just no request.
        EXPECT_EQ(run_program({"zembrel-guard"}, input).status, 0);
        EXPECT_EQ(run_program({"zembrel-observe"}, "{}").status, 0);
        EXPECT_EQ(peer.connections(), 0);
        ::setenv("ZEMBREL_TOKEN", "tok-1", 1);
        // The observation hook still tells the peer about input it cannot parse, with an empty
        // object as the payload. The guard sends nothing for such input.
        EXPECT_EQ(run_program({"zembrel-observe"}, "not json").status, 0);
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_THAT(peer.requests()[0], HasSubstr("\"type\": \"hook.observe\", \"payload\": {}}"));
    }
}

TEST_F(HooksTest, TheStopHookTellsTheGuiPeerAndTypesWhatTheGuiBackendAnswers) {
    const std::string socket = (sandbox.root() / "gui.sock").string();
    ::setenv("ZEMBREL_SOCK", socket.c_str(), 1);
    ::setenv("ZEMBREL_TOKEN", "tok-1", 1);
    ::setenv("ZEMBREL_SESSION", "sess", 1);
    pane_env("chief");
    {
        // The GUI application is the backend: its answer is the hook's own.
        ::setenv("ZEMBREL_TERMINAL", "gui", 1);
        // The reply is JSON whose "stdout" field is itself JSON text, hence the double escaping.
        // The hook unwraps one level and prints {"decision": "block"} exactly, adding no newline.
        GuiPeer peer(socket, "{\"ok\": true, \"stdout\": \"{\\\"decision\\\": \\\"block\\\"}\"}\n");
        const RunResult r = run_program({"zembrel-handoff"}, R"({"session_id": "s1"})");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"decision\": \"block\"}");
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_THAT(peer.requests()[0], HasSubstr("\"role\": \"chief\", \"type\": \"hook.stop\", \"payload\": {\"session_id\": \"s1\"}}"));
    }
    {
        // On a terminal backend the peer only hears of the stop, once, after the hand-off's work.
        ::setenv("ZEMBREL_TERMINAL", "tmux", 1);
        // This reply carries a "stdout" text as well, so the empty output below shows that on a
        // terminal backend the peer's answer is not printed.
        GuiPeer peer(socket, "{\"ok\": true, \"stdout\": \"ignored\"}\n");
        const RunResult r = run_program({"zembrel-handoff"}, R"({"session_id": "s2"})", 60);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_THAT(peer.requests()[0], HasSubstr("\"type\": \"hook.stop\", \"payload\": {\"session_id\": \"s2\"}}"));
    }
}

TEST_F(HooksTest, AStopWithNothingToHandOnOrNagStartsNoProgram) {
    // The tmux stand-in records every call before it runs the real tmux.
    sandbox.install_fake("tmux");
    ::setenv("ZEMBREL_TERMINAL", "tmux", 1);
    const std::string stop = R"({"session_id": "s", "hook_event_name": "Stop", "stop_hook_active": false})";
    // The nag's marker is the done marker's path with ".nagged" added. It is kept in a variable
    // because a case below has to place the file by hand.
    const std::string nagged = state::done_marker_path(root, "implementer", INSTANCE) + ".nagged";
    // Makes the parent folder first, so a marker can be placed before any program has created the
    // state folders.
    const auto write = [](const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        files::atomic_write(path, text);
    };
    // A situation set up on disk. `prepare` runs after the role has been set and just before the
    // hook.
    struct Case {
        std::string name;
        std::string role;
        std::function<void()> prepare;
    };
    // The cases share one project and run in this order, so each starts from the files the one
    // before it left.
    const std::vector<Case> quiet{
        {"a role with no forward work and no marker", "chief", [] {}},
        {"a marker already handed off", "implementer",
         [&] {
             const std::string done = state::done_marker_path(root, "implementer", INSTANCE);
             write(done, "docs/x.md\n");
             write(done + ".handed-off", "");
         }},
        {"inside the nag's cooldown, no run started since", "implementer",
         [&] {
             // The marker from the case before has to go, or the hook would find finished work
             // here instead of a missing marker. The run's start of 1.0 then lies far before the
             // nag file written just now, so the nag is not due again.
             fs::remove(state::done_marker_path(root, "implementer", INSTANCE));
             write(handoff::run_started_path(root, INSTANCE), "1.0\n");
             write(nagged, "");
         }},
    };
    for (const Case& c : quiet) {
        pane_env(c.role);
        c.prepare();
        const RunResult r = run_program({"zembrel-handoff"}, stop);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // The calls recorded so far are looked at after every case, so the first case that starts
        // tmux is the one named in the failure.
        EXPECT_THAT(sandbox.fake_calls("tmux"), ::testing::IsEmpty()) << c.name;
    }
    // The turn end is still recorded, as idle with no marker.
    EXPECT_EQ(turn("implementer").value()["verdict"], "idle");

    // A run started after the nag: only the terminal can say whether the nag is due again.
    write(handoff::run_started_path(root, INSTANCE), "4000000000.0\n");
    // The role and the files are as the last case left them, apart from the run's start, which now
    // lies far in the future and so after the nag. That one change is what makes the hook turn to
    // tmux.
    EXPECT_EQ(run_program({"zembrel-handoff"}, stop).status, 0);
    EXPECT_THAT(sandbox.fake_calls("tmux"), ::testing::Not(::testing::IsEmpty()));
}

TEST_F(HooksTest, TheObservationHookRecordsTurnsAndJournalsEveryEvent) {
    pane_env("planner");
    // `detail` is what the journal must hold, and `verdict` what the turn marker must say, with
    // nullopt meaning that no marker may be written.
    struct Case {
        std::string input;
        std::optional<std::string> detail;
        std::optional<std::string> verdict;
    };
    // Only the events that begin or end a turn give a verdict. A Notification is journalled alone,
    // a name that is a number is kept as the text "7", and input that is empty or no object gives
    // an entry without a detail.
    const std::vector<Case> cases{
        {R"({"hook_event_name": "UserPromptSubmit", "prompt": "go"})", "UserPromptSubmit", "busy"},
        {R"({"hook_event_name": "Notification"})", "Notification", std::nullopt},
        {R"({"hook_event_name": "SessionEnd", "reason": "prompt_input_exit"})", "SessionEnd", "idle"},
        {"", std::nullopt, std::nullopt},
        {R"({"hook_event_name": 7})", "7", std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The marker from an earlier case would otherwise be taken for this one's, and the cases
        // that must write none could not be checked.
        fs::remove(state::turn_marker_path(root, "planner", INSTANCE));
        const RunResult r = run_program({"zembrel-observe"}, c.input);
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        EXPECT_EQ(r.out, "") << c.input;
        EXPECT_EQ(r.err, "") << c.input;
        EXPECT_EQ(journal().back().event, "observe");
        EXPECT_EQ(journal().back().role, "planner");
        EXPECT_EQ(journal().back().detail, c.detail) << c.input;
        const std::optional<Json> state = turn("planner");
        // Checked in both directions: a marker that is missing fails, and so does one written for
        // an event that is no turn.
        EXPECT_EQ(state.has_value(), c.verdict.has_value()) << c.input;
        if (state && c.verdict) {
            EXPECT_EQ((*state)["verdict"], *c.verdict);
            EXPECT_EQ((*state)["source"], "turn-hook");
            EXPECT_EQ((*state)["detail"], *c.detail);
        }
    }
    // Exactly one entry for each input, including the empty one and the array.
    EXPECT_EQ(journal().size(), cases.size());
}

TEST_F(HooksTest, TheObservationHookFindsTheSessionAndKeepsTheTurnWhenTheJournalFails) {
    const std::string submit = R"({"hook_event_name": "UserPromptSubmit"})";
    pane_env("planner");
    ::setenv("ZEMBREL_AGENT", "codex", 1);  // maps no event to a turn
    // The event is the one that marks a turn as busy under the default agent. Here it only reaches
    // the journal, which the two entries and the missing marker below confirm.
    EXPECT_EQ(run_program({"zembrel-observe"}, submit).status, 0);
    ::setenv("ZEMBREL_AGENT", "nano", 1);   // unknown: journal only
    EXPECT_EQ(run_program({"zembrel-observe"}, submit).status, 0);
    EXPECT_EQ(journal().size(), 2u);
    EXPECT_FALSE(turn("planner"));
    ::unsetenv("ZEMBREL_AGENT");

    // The worktree's pane keeps the session's state under the project folder.
    ::setenv("ZEMBREL_ROOT", (sandbox.root() / "worktree").c_str(), 1);
    // ZEMBREL_ORIGIN_ROOT still names the project, and journal() reads there, so the third entry
    // shows that it takes precedence over ZEMBREL_ROOT.
    EXPECT_EQ(run_program({"zembrel-observe"}, submit).status, 0);
    EXPECT_EQ(journal().size(), 3u);
    ::setenv("ZEMBREL_ORIGIN_ROOT", "", 1);
    ::setenv("ZEMBREL_ROOT", root.c_str(), 1);
    // With the origin empty the hook falls back to ZEMBREL_ROOT, which is the project again, so
    // the fourth entry lands in the same journal.
    EXPECT_EQ(run_program({"zembrel-observe"}, submit).status, 0);
    EXPECT_EQ(journal().size(), 4u);

    ::unsetenv("ZEMBREL_ROLE");
    // Without a role there is no pane to record for: the hook ends with status 0 and the journal
    // keeps its four entries.
    EXPECT_EQ(run_program({"zembrel-observe"}, submit).status, 0);
    EXPECT_EQ(journal().size(), 4u);

    // Puts back the role and the origin root that the steps above took away.
    pane_env("planner");
    // The journal file has to go before a directory can take its name.
    fs::remove(state::journal_path(root, INSTANCE));
    fs::create_directories(state::journal_path(root, INSTANCE));
    // The earlier submits under the default agent left a busy marker. Removing it makes sure that
    // the one found below comes from this run.
    fs::remove(state::turn_marker_path(root, "planner", INSTANCE));
    const RunResult r = run_program({"zembrel-observe"}, submit);
    // The failed journal gives status 1 here, where the guard keeps 0 for the sake of its answer.
    // The turn is recorded all the same.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("zembrel-observe: could not journal the event: "));
    ASSERT_TRUE(turn("planner"));
    EXPECT_EQ((*turn("planner"))["verdict"], "busy");
}

// The fake claude started with the role settings the Claude adapter writes runs the real hooks.
class HooksInPaneTest : public HooksTest {
protected:
    // The base set-up comes first, as it installs the hooks the settings will call. The log path
    // is set here so that both this process and the agent started later agree on it.
    void SetUp() override {
        HooksTest::SetUp();
        sandbox.install_fake("claude");
        ::setenv("FAKE_AGENT_LOG", (sandbox.root() / "agent.jsonl").c_str(), 1);
        ::setenv("FAKE_AGENT_BUSY_SECONDS", "0.05", 1);
    }

    // The log is one file for the whole test, so the counts run on over every agent started in it.
    std::vector<Json> events(const std::string& name) const {
        return agent_events((sandbox.root() / "agent.jsonl").string(), name);
    }

    // Members of the derived class are destroyed before the base's, so the pane goes while the
    // sandbox it was built on still exists.
    AgentPane pane{sandbox};  // each start is a session of its own

    // Runs one turn that writes src/x.py as `role`, in a pane of its own.
    void write_turn(const std::string& role) {
        // The role's variables are handed to the pane explicitly, because this process's own
        // environment still names the chief. A failed ASSERT leaves only this method, and the test
        // goes on with its own checks.
        const auto claude = agents::get_agent("claude");
        const std::string line = claude->launch_command(role, "claude", {.instance = INSTANCE, .root = root});
        ASSERT_TRUE(pane.start("cd " + root + " && " + line,
                               {"ZEMBREL_ROLE=" + role, "ZEMBREL_ROOT=" + root, "ZEMBREL_ORIGIN_ROOT=" + root,
                                std::string("ZEMBREL_INSTANCE=") + INSTANCE}))
            << pane.error();
        ASSERT_TRUE(pane.ready(claude->ready_marker())) << pane.screen();
        // Counted before anything is typed: in the second turn of a test the log already holds one
        // end, and the wait must be for the second, not satisfied by the first.
        const std::size_t ended = events("turn-end").size();
        pane.type("FAKE: write src/x.py hello");
        pane.press("Enter");
        ASSERT_TRUE(eventually([&] { return events("turn-end").size() > ended; })) << pane.screen();
    }
};

TEST_F(HooksInPaneTest, AChiefsWriteIsStoppedAndAnImplementersGoesThrough) {
    // The absent file shows that the agent obeyed the guard's answer, beyond the guard merely
    // having given one.
    write_turn("chief");
    EXPECT_FALSE(fs::exists(root + "/src/x.py"));
    ASSERT_EQ(events("write-denied").size(), 1u);
    EXPECT_THAT(events("write-denied")[0]["reason"].get<std::string>(),
                StartsWith("zembrel blocked this write: the 'chief' role does not modify code. 'src/x.py'"));
    // The prompt's UserPromptSubmit went through the observation hook.
    const std::vector<state::journal::Entry> entries = journal();
    // Searched for instead of indexed, since the guard's denial and other observed events share
    // the journal.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const state::journal::Entry& e) {
        return e.role == "chief" && e.event == "observe" && e.detail == "UserPromptSubmit";
    }));
    EXPECT_TRUE(turn("chief"));

    // Both turns use the same project and log, so the file now appears where the chief's turn left
    // none, and the count of denials must stay at one.
    write_turn("implementer");
    EXPECT_TRUE(fs::exists(root + "/src/x.py"));
    EXPECT_EQ(events("write-denied").size(), 1u);
    // Every hook kept its standard output to its protocol answer: only the guard's denial.
    for (const Json& hook : events("hook")) {
        if (hook["command"] == "zembrel-observe") {
            EXPECT_EQ(hook["stdout"], "") << hook.dump();
        }
    }
}

}  // namespace
}  // namespace zembrel::testing
