// The hub views `hub peek` and `hub watch` over worker files written as the worker layer writes
// them, with the passes driven by a fake clock whose sleeps change the files between passes.
#include "zembrel/operator/hub_peek.hpp"
#include "zembrel/operator/hub_status.hpp"
#include "zembrel/operator/hub_watch.hpp"
#include "zembrel/operator/log_tail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::operator_ {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::SteppingClock;
using testing::SandboxTest;

// The stream event for one piece of agent text, as a single line of JSON. dump adds no line break,
// so callers append "\n" when the line is to count as complete.
std::string text_event(const std::string& text) {
    return Json{{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}.dump();
}
std::string tool_event(const std::string& name, const std::string& path) {
    return Json{{"type", "assistant"},
                {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", name}, {"input", {{"file_path", path}}}}})}}}}
        .dump();
}
// Tool results come in an event of type "user", not "assistant", so the renderer has to look at
// the content type as well.
std::string result_line(const std::string& text) {
    return Json{{"type", "user"}, {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", text}}})}}}}.dump();
}
std::string done_event(const std::string& text) { return Json{{"type", "result"}, {"result", text}}.dump(); }

TEST(HubLogRendering, KeepsOnlyDisplayableEventsOfJsonObjectLines) {
    // The dropped lines cover different failures: blank lines, text that is not JSON, valid JSON
    // that is not an object (42, an array, null), an object of a type that is not shown, and an
    // object cut off in the middle. None of them may stop the lines that follow.
    const std::vector<std::string> lines = {
        "", "   ", "npm WARN something on stderr", "42", "[\"a\"]", "null", "{\"type\": \"system\"}",
        "  " + text_event("Reading the plan") + "  ", tool_event("Read", "/p/plan.md"), result_line("one\ntwo"),
        done_event("All done"), "{\"type\": \"assistant\", \"message\""};
    // A result of several lines is cut to its first, with a count of the rest: "one\ntwo" leaves
    // one more line.
    EXPECT_THAT(_render_stream_lines(lines),
                ElementsAre("Reading the plan", "[tool] Read: /p/plan.md", "[result] one  (+1 more line)", "[done] All done"));
}

TEST(HubLogRendering, AgentTextCannotActOnTheTerminal) {
    // The escape and bell characters are dropped, while the text after them stays and is harmless
    // without its escape. Carriage return and tab each become a blank, so " \rdone\t!" turns into
    // two blanks, "done", a blank and "!".
    EXPECT_EQ(terminal_safe("\x1b]52;c;ZWNobyBoaQ==\x07ok\x1b[2J \rdone\t!"), "]52;c;ZWNobyBoaQ==ok[2J  done !");
    // The check mark is the bytes e2 9c 93, and the last two fall in the range of the C1 control
    // codes when taken singly. The filter therefore has to work on whole characters, not on bytes.
    EXPECT_EQ(terminal_safe("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
}

TEST_F(SandboxTest, ALogTailMovesOnlyPastCompleteLines) {
    // Ends in the middle of a line, as a log does while its worker is still writing.
    const fs::path log = sandbox.write_file("w.jsonl", "one\ntw");
    LogTail tail(log.string());
    EXPECT_THAT(tail.read_new_lines(), ElementsAre("one"));
    // "tw" is held back until its line break arrives, and the position stays in front of it.
    EXPECT_THAT(tail.read_new_lines(), ElementsAre());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next read. The literal is split after \xff because the hex escape would otherwise take in
    // the "ee". The invalid byte comes back as U+FFFD.
    std::ofstream(log, std::ios::app) << "o\nthr\xff" << "ee\n";
    EXPECT_THAT(tail.read_new_lines(), ElementsAre("two", "thr\xef\xbf\xbd" "ee"));
    std::ofstream(log, std::ios::app) << "unfinished";
    // Passing true also hands out an unfinished last line and moves past it, so the same call
    // right after returns nothing.
    EXPECT_THAT(tail.read_new_lines(true), ElementsAre("unfinished"));
    EXPECT_THAT(tail.read_new_lines(true), ElementsAre());
    // A file that shrank is read again from its start.
    sandbox.write_file("w.jsonl", "new\n");
    // The tail had read 25 bytes and the file now has 4. An offset beyond the end is taken as a
    // replaced file; without that, "new" would be missed.
    EXPECT_THAT(tail.read_new_lines(), ElementsAre("new"));
    // A missing file gives no lines instead of an error, so a view can start before its worker has
    // written anything.
    EXPECT_THAT(LogTail((sandbox.root() / "missing.jsonl").string()).read_new_lines(), ElementsAre());
    EXPECT_THAT(LogTail("").read_new_lines(), ElementsAre());
}

class HubViewTest : public SandboxTest {
protected:
    void SetUp() override { fs::create_directories(project); }

    std::string root() const { return project.string(); }

    // The role's worker state, as the worker layer saves it; its log is <role>-<seq>.jsonl.
    std::string save(const std::string& role, const std::string& status, long long seq, std::optional<double> started_at,
                     std::optional<std::string> session_id = "sess-1") {
        headless::WorkerState state;
        state.status = status;
        state.seq = seq;
        state.started_at = started_at;
        state.session_id = std::move(session_id);
        // Only names the log; the file comes into being with the first append. Saving again with
        // the same seq keeps the same log, and a higher seq names a new one, which the views treat
        // as a new run.
        state.log = headless::_log_path(root(), instance, role, seq);
        headless::save_state(root(), instance, role, state);
        return *state.log;
    }

    // Opens and closes the file on each call, so a view's next pass already sees the text. The
    // caller supplies the line breaks.
    static void append(const std::string& log, const std::string& text) { std::ofstream(log, std::ios::app) << text; }

    int run(const std::vector<std::string>& args) {
        const argparse::Namespace parsed = cli::build_parser().parse_args(args);
        // The stop condition looks at the sleeps counted so far, so a loop with stop_after = 2
        // makes two passes and ends at its second sleep. The loop borrows the fixture's clock.
        const ViewLoop loop{.clock = &clock, .stopped = [this] { return stop_after >= 0 && clock.sleeps >= stop_after; }};
        try {
            // The second argument is the hub subcommand. Anything other than "peek" runs the watch
            // handler.
            if (args.at(1) == "peek") {
                _run_hub_peek_command(parsed, out, loop);
            } else {
                _run_hub_watch_command(parsed, out, loop);
            }
        } catch (const ExitRequest& request) {
            return request.status;
        }
        return 0;
    }

    // Line ends are dropped, so a banner that begins with a line break shows up as an empty entry
    // followed by the banner.
    std::vector<std::string> printed() const { return pyfmt::splitlines(out.str()); }

    const fs::path project = sandbox.root() / "project";
    // Empty means the unnamed session. A test that sets it must pass the same name with
    // --instance, or the view reads another directory than save writes to.
    std::string instance;
    // Runs one entry of steps for each sleep, which places each file change between two passes.
    SteppingClock clock{1700000000.0};
    int stop_after = -1;  // the number of passes after which the loop is stopped; -1: never
    std::ostringstream out;
};

TEST_F(HubViewTest, APeekPrintsTheNewestEventsOldestFirstThenTheTrailer) {
    const std::string log = save("reviewer", "done", 1, 1700000000.0);
    // Each event is followed by a noise line and a blank one, giving 135 lines for 45 events.
    for (int i = 1; i <= 45; ++i) append(log, text_event("event " + std::to_string(i)) + "\nstderr noise\n\n");
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--root", root()}), 0);
    std::vector<std::string> expected;
    // The default limit is 40 and counts displayed events, not log lines: events 6 to 45 remain.
    // Forty raw lines would have held only about 13 events.
    for (int i = 6; i <= 45; ++i) expected.push_back("event " + std::to_string(i));
    expected.push_back("--- reviewer: done, session sess-1 ---");
    EXPECT_EQ(printed(), expected);

    out.str("");
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--root", root(), "--lines", "3"}), 0);
    EXPECT_THAT(printed(), ElementsAre("event 43", "event 44", "event 45", "--- reviewer: done, session sess-1 ---"));
}

TEST_F(HubViewTest, APeekWithoutEventsOrWithoutALogSaysSo) {
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--root", root()}), 0);
    EXPECT_EQ(out.str(), "No stream log yet for role 'reviewer' - it hasn't run in this workspace.\n");
    // Nothing has been saved yet, so it is the peek that created the workers directory.
    EXPECT_TRUE(fs::is_directory(fs::path(headless::_workers_dir(root(), ""))));

    // A state naming a log that is gone.
    out.str("");
    // A second save without an append leaves the state pointing at a file that does not exist.
    save("reviewer", "done", 1, 1700000000.0);
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--root", root()}), 0);
    EXPECT_EQ(out.str(), "No stream log yet for role 'reviewer' - it hasn't run in this workspace.\n");

    out.str("");
    // The log exists this time but holds nothing to display, so only the trailer is printed. The
    // missing session id appears as "None".
    append(save("reviewer", "running", 2, 1700000000.0, std::nullopt), "junk\n{\"type\": \"system\"}\n");
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--root", root()}), 0);
    EXPECT_EQ(out.str(), "--- reviewer: running, session None ---\n");
}

TEST_F(HubViewTest, APeekRefusesNamesThatAreNoPlainPathComponent) {
    const LogCapture logs;
    EXPECT_EQ(run({"hub", "peek", "../reviewer", "--root", root()}), 1);
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--root", root(), "--instance", "../x"}), 1);
    EXPECT_EQ(run({"hub", "watch", "--root", root(), "--instance", "a/b"}), 1);
    EXPECT_EQ(logs.count("Invalid role name '../reviewer'"), 1u);
    // One from the peek and one from the watch; both views check the name.
    EXPECT_EQ(logs.count("Invalid instance name"), 2u);
    EXPECT_EQ(out.str(), "");
    // An accepted peek creates the workers directory, so its absence shows that the names were
    // checked before any path was built from them.
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "projects"));
}

TEST_F(HubViewTest, AFollowShowsLinesOnceWholeMovesToANewRunAndEndsAfterTheGrace) {
    instance = "run-1";
    const std::string first = save("reviewer", "running", 1, 1700000000.0);
    // The second event is cut after 20 characters and has no line break, so the first pass must
    // not show it.
    append(first, text_event("first run") + "\n" + text_event("half").substr(0, 20));
    std::string second;
    // One change for each of the first three sleeps: the cut line is completed, a second run
    // starts with its own log, and that run finishes.
    clock.steps = {
        [&] { append(first, text_event("half").substr(20) + "\n"); },
        [&] {
            second = save("reviewer", "running", 2, 1700000100.0);
            append(second, text_event("second run") + "\n");
        },
        [&] { save("reviewer", "done", 2, 1700000100.0); },
    };
    EXPECT_EQ(run({"hub", "peek", "reviewer", "-f", "--lines", "1", "--root", root(), "--instance", "run-1"}), 0);
    EXPECT_THAT(printed(), ElementsAre("first run", "half", "--- reviewer: new session, following " + second + " ---",
                                       "second run", "--- reviewer: done ---"));
    // Done from the fourth pass on; the end comes on the first pass more than 3 s after it.
    EXPECT_EQ(clock.sleeps, 7);
}

TEST_F(HubViewTest, AFollowOfAFinishedWorkerPrintsItsWholeLogAndAStoppedOneEndsQuietly) {
    const std::string log = save("reviewer", "done", 1, 1700000000.0);
    // The last event is cut after 10 characters and is not completed later, so it must not appear
    // in the output.
    append(log, text_event("all of it") + "\n" + done_event("Reviewed") + "\n" + text_event("unfinished").substr(0, 10));
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--follow", "--root", root()}), 0);
    EXPECT_THAT(printed(), ElementsAre("all of it", "[done] Reviewed", "--- reviewer: done ---"));

    out.str("");
    // The same seq keeps the log and its contents; only the status goes back to running.
    save("reviewer", "running", 1, 1700000000.0);
    // stop_after is compared with the total number of sleeps, so those of the first follow have to
    // be cleared.
    clock.sleeps = 0;
    stop_after = 2;
    EXPECT_EQ(run({"hub", "peek", "reviewer", "--follow", "--root", root()}), 0);
    // The same events, but no closing line: the worker was still running when the loop was
    // stopped, so there is no end to report.
    EXPECT_THAT(printed(), ElementsAre("all of it", "[done] Reviewed"));
}

const std::string RESET = "\x1b[0m";

TEST(HubWatchColours, BannersAndEventsTakeTheRolesTheme) {
    EXPECT_EQ(_ansi_fg({136, 192, 208}), "\x1b[38;2;136;192;208m");
    // A themed banner opens with a line break and uses the role's accent as background (48;2),
    // with black (30) and bold (1) text.
    EXPECT_EQ(_role_banner("researcher", "now watching: researcher"),
              "\n\x1b[48;2;136;192;208m\x1b[30m\x1b[1m now watching: researcher " + RESET);
    // A role without a theme gets a plain banner with no escape codes and no line break in front.
    EXPECT_EQ(_role_banner("scout", "now watching: scout"), "── now watching: scout ──");
    // reviewer: accent (191, 97, 106), bright (180, 142, 173).
    EXPECT_EQ(_colorize_event("reviewer", "tool", "Read: /a"), "\x1b[38;2;191;97;106m\x1b[2m[tool] Read: /a" + RESET);
    // Results are only dimmed, without a role colour or a tag, whereas the tool and done kinds
    // carry theirs in the text.
    EXPECT_EQ(_colorize_event("reviewer", "result", "ok"), "\x1b[2mok" + RESET);
    EXPECT_EQ(_colorize_event("reviewer", "done", "fine"), "\x1b[38;2;180;142;173m\x1b[1m[done] fine" + RESET);
    EXPECT_EQ(_colorize_event("reviewer", "text", "hello"), "\x1b[38;2;180;142;173mhello" + RESET);
    // Without a theme the text is returned as it came, so the "[tool]" tag is missing too.
    EXPECT_EQ(_colorize_event("scout", "tool", "Read: /a"), "Read: /a");
}

TEST_F(HubViewTest, AWatchFollowsTheLatestRunningWorkerAndMarksItsStopOnce) {
    const std::string greeting = "Watching for headless activity in this hub workspace... (Ctrl-C to stop)";
    std::string researcher;
    std::string scout;
    clock.steps = {
        [&] {
            // The start times 10, 20 and 30 decide which running worker is watched: the latest one
            // wins.
            researcher = save("researcher", "running", 1, 1700000010.0);
            append(researcher, text_event("Looking around") + "\n" + tool_event("Read", "/p/a.md") + "\n");
        },
        [&] {
            // A worker without a theme starts later and takes the view over.
            scout = save("scout", "running", 1, 1700000020.0);
            append(scout, text_event("scouting") + "\n");
            // Written while the view is on the scout, so it must not appear until the view
            // returns.
            append(researcher, text_event("written while the scout was watched") + "\n");
        },
        [&] { save("scout", "done", 1, 1700000020.0); },
        [] {},
        [&] {
            // The scout starts again, later than the researcher: it takes the view back, with its new log.
            append(save("scout", "running", 2, 1700000030.0), text_event("again") + "\n");
        },
    };
    // Five steps need six passes: the pass after the fifth sleep shows the last change, and the
    // sixth sleep ends the loop.
    stop_after = 6;
    EXPECT_EQ(run({"hub", "watch", "--root", root()}), 0);
    // "Looking around" is expected twice, because a return to the researcher reads the log from
    // its start. The scout's stop gets no line of its own, as another running worker takes over at
    // once. The empty entries come from the line break that opens a themed banner.
    EXPECT_THAT(printed(), ElementsAre(greeting, "", "\x1b[48;2;136;192;208m\x1b[30m\x1b[1m now watching: researcher " + RESET,
                                       "\x1b[38;2;143;188;187mLooking around" + RESET,
                                       "\x1b[38;2;136;192;208m\x1b[2m[tool] Read: /p/a.md" + RESET,
                                       "── now watching: scout ──", "scouting",
                                       // The scout stopped while the researcher still runs: the view
                                       // goes back to the researcher's whole log.
                                       "", "\x1b[48;2;136;192;208m\x1b[30m\x1b[1m now watching: researcher " + RESET,
                                       "\x1b[38;2;143;188;187mLooking around" + RESET,
                                       "\x1b[38;2;136;192;208m\x1b[2m[tool] Read: /p/a.md" + RESET,
                                       "\x1b[38;2;143;188;187mwritten while the scout was watched" + RESET,
                                       "── now watching: scout ──", "again"));
}

TEST_F(HubViewTest, AWatchMarksTheStopOfTheWatchedWorkerOnceAndFollowsItsNextRun) {
    // The empty third step makes two passes in a row see the status done, which would print the
    // stop banner twice if it were tied to the status rather than to its change.
    clock.steps = {
        [&] { append(save("reviewer", "running", 1, 1700000010.0), done_event("Approved") + "\n"); },
        [&] { save("reviewer", "done", 1, 1700000010.0); },
        [] {},
        [&] { append(save("reviewer", "running", 2, 1700000030.0), text_event("second look") + "\n"); },
        [&] { save("reviewer", "cancelled", 2, 1700000030.0); },
    };
    stop_after = 6;
    EXPECT_EQ(run({"hub", "watch", "--root", root()}), 0);
    // No other worker runs, so the view stays on the reviewer and marks the stop there. The next
    // run is announced as a new session instead of "now watching", and a cancelled run ends with
    // the same kind of banner, with its own status word.
    EXPECT_THAT(printed(),
                ElementsAre("Watching for headless activity in this hub workspace... (Ctrl-C to stop)", "",
                            "\x1b[48;2;191;97;106m\x1b[30m\x1b[1m now watching: reviewer " + RESET,
                            "\x1b[38;2;180;142;173m\x1b[1m[done] Approved" + RESET, "",
                            "\x1b[48;2;191;97;106m\x1b[30m\x1b[1m reviewer: done " + RESET, "",
                            "\x1b[48;2;191;97;106m\x1b[30m\x1b[1m reviewer: new session " + RESET,
                            "\x1b[38;2;180;142;173msecond look" + RESET, "",
                            "\x1b[48;2;191;97;106m\x1b[30m\x1b[1m reviewer: cancelled " + RESET));
}

TEST_F(HubViewTest, StatusAndStatuslineKeepTheWorkersControlCharactersOffTheTerminal) {
    // A clipboard write (OSC 52) and a colour change in what a worker wrote.
    const std::string log = save("reviewer", "done", 1, 1700000000.0);
    append(log, text_event("wrote \x1b]52;c;SGVsbG8=\x07the file") + "\n" + done_event("all \x1b[31mred\x1b[0m done") + "\n");
    for (const std::string view : {"status", "statusline"}) {
        SCOPED_TRACE(view);
        out.str("");
        const argparse::Namespace parsed =
            cli::build_parser().parse_args({"hub", view, "--root", root(), "--instance", ""});
        // Called directly because the fixture's run knows only peek and watch.
        _run_hub_command(parsed, out);
        // Without this an empty output would pass the two checks that follow.
        EXPECT_THAT(out.str(), HasSubstr("reviewer"));
        // Rules out escape characters from any source, so these two views may not colour their own
        // output here either.
        EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find('\x07'), std::string::npos) << out.str();
    }
}

TEST_F(HubViewTest, AWatchWithoutWorkersOnlyGreets) {
    stop_after = 3;
    EXPECT_EQ(run({"hub", "watch", "--root", root()}), 0);
    // The greeting is printed once, not once per pass, and passes that find no worker print
    // nothing.
    EXPECT_EQ(out.str(), "Watching for headless activity in this hub workspace... (Ctrl-C to stop)\n");
}

}  // namespace
}  // namespace zembrel::operator_
