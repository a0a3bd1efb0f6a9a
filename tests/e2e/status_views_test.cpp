// The read-mostly operator views end to end through the built launchers: `zembrel status` (text,
// JSON and exit status), `zembrel memory`, `zembrel journal`, over state files laid out as the
// hooks, the watchdog and the hand-off engine write them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/memory/store.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives wall-clock seconds since the Unix epoch, the scale set_mtime() takes, so `epoch_now() -
// age` is a file time that many seconds in the past.
double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets access and modification time alike. The cast drops the fraction, so 1000.9 is stored as
// 1000 and a file can look up to a second older than asked.
void set_mtime(const fs::path& path, double seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// GoogleTest builds a new fixture object for each test, so each has its own Sandbox. The tests lay
// out state in this process, through touch() or the library's own writers, and then look at it
// only as a user would, through the launched program's output and exit status.
class StatusViewsTest : public ::testing::Test {
protected:
    // Only the project directory is made here. Session directories are left to touch() and the
    // library calls, because the empty-project test expects no `projects` directory under the
    // state home.
    void SetUp() override {
        sandbox.install_zembrel();
        fs::create_directories(project());
    }
    fs::path project() const { return sandbox.root() / "project"; }
    std::string root() const { return project().string(); }
    fs::path session(const state::Instance& instance = std::nullopt) const {
        return state::session_marker_dir(root(), instance);
    }
    // Leaves an empty marker that looks `age` seconds old and returns its path, which the tests
    // compare with the board's "evidence". An existing file of that name is truncated.
    fs::path touch(const std::string& name, double age = 0, const state::Instance& instance = std::nullopt) const {
        fs::create_directories(session(instance));
        std::ofstream(session(instance) / name) << "";
        // Must follow the write, which would set the time to now. The temporary stream above is
        // already closed at the end of its statement, so nothing touches the file afterwards.
        set_mtime(session(instance) / name, epoch_now() - age);
        return session(instance) / name;
    }
    // Takes the arguments by value so that the program's name can go in front, as argv[0], without
    // changing the caller's list.
    RunResult zembrel(std::vector<std::string> args) const {
        args.insert(args.begin(), "zembrel");
        return run_program(args);
    }
    Sandbox sandbox;
};

TEST_F(StatusViewsTest, AnEmptyProjectNeedsNothing) {
    const RunResult json = zembrel({"status", "--root", root(), "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    // Compared whole, so the order of the keys is fixed too, and empty lists and a null planLine
    // must be printed rather than left out.
    EXPECT_EQ(json.out,
              "{\"needsAttention\": false, \"runComplete\": false, \"waitingOnYou\": [], \"stalled\": [], "
              "\"working\": [], \"planLine\": null}\n");
    const RunResult text = zembrel({"status", "--root", root()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "Nothing in flight, and nothing waiting on you.\n");
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "projects"));  // the board only reads
}

// Exit status 1 here means that something needs attention, not that the command failed. Two
// markers of one role give two lines, and an age of 3600 seconds is shown as 60m, not as an hour.
TEST_F(StatusViewsTest, WhatWaitsOnTheUserExitsOne) {
    touch("planner.paused", 3600);
    touch("planner.blocked", 3600);
    const RunResult text = zembrel({"status", "--root", root()});
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(text.out,
              "Waiting on you\n"
              "  planner: paused on purpose - `zembrel unpause` to resume  (60m)\n"
              "  planner: bounced a question back up and is waiting on an answer  (60m)\n");
    const RunResult json = zembrel({"status", "--root", root(), "--json"});
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_THAT(json.out, StartsWith("{\"needsAttention\": true, \"runComplete\": false, \"waitingOnYou\": "
                                     "[{\"role\": \"planner\", \"detail\": \"paused on purpose"));

    // A role paused and nothing else: the user still has something to do, and scripts find it
    // under the keys they always read.
    fs::remove(session() / "planner.blocked");
    const RunResult paused = zembrel({"status", "--root", root(), "--json"});
    EXPECT_EQ(paused.status, 1) << paused.err;
    EXPECT_EQ(paused.out, "{\"needsAttention\": true, \"runComplete\": false, \"waitingOnYou\": "
                          "[{\"role\": \"planner\", \"detail\": \"paused on purpose - `zembrel unpause` to resume\", "
                          "\"evidence\": \"" + (session() / "planner.paused").string() + "\"}], "
                          "\"stalled\": [], \"working\": [], \"planLine\": null}\n");
}

// The expected order is stalled, silent, limited. By file name it would be limited, silent,
// stalled, so a board that merely sorted the directory would fail here.
TEST_F(StatusViewsTest, WatchdogMarkersAreStalledWithTheirPathsAsEvidence) {
    // Ten minutes old: the shown age stays the same however long a loaded machine takes to get
    // from here to the board's reading of the clock.
    const fs::path stalled = touch("reviewer.stalled", 600);
    const fs::path silent = touch("reviewer.silent", 600);
    const fs::path limited = touch("reviewer.limited", 600);
    const RunResult text = zembrel({"status", "--root", root()});
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(text.out,
              "Stalled\n"
              "  reviewer: pane looks wedged - no output and not at a prompt  (10m)\n"
              "  reviewer: finished a turn without handing off  (10m)\n"
              "  reviewer: waiting out a provider usage limit  (10m)\n");
    const RunResult json = zembrel({"status", "--root", root(), "--json"});
    EXPECT_EQ(json.status, 1);
    // The closing `}, ` shows that another entry follows this one, while the `}]` expected after
    // the limited marker shows that it ends the list.
    EXPECT_THAT(json.out, HasSubstr("\"stalled\": [{\"role\": \"reviewer\", \"detail\": \"pane looks wedged - no output "
                                    "and not at a prompt\", \"evidence\": \"" + stalled.string() + "\"}, "));
    EXPECT_THAT(json.out, HasSubstr("\"evidence\": \"" + silent.string() + "\"}"));
    EXPECT_THAT(json.out, HasSubstr("\"evidence\": \"" + limited.string() + "\"}]"));
}

// The files in "older" are 100 and 500 seconds old and the one in "newer" is 5, so "newer" is the
// latest session whichever of the files is compared.
TEST_F(StatusViewsTest, ReadsTheLatestSessionUnlessAnInstanceIsNamed) {
    touch("planner.paused", 100, "older");
    touch("journal.jsonl", 500, "older");
    touch("chief.blocked", 5, "newer");
    EXPECT_THAT(zembrel({"status", "--root", root()}).out, HasSubstr("  chief: bounced a question back up"));
    EXPECT_THAT(zembrel({"status", "--root", root(), "--instance", "older"}).out, HasSubstr("  planner: paused"));
    // A named session without a directory is read as it is: empty, no fall-back.
    const RunResult missing = zembrel({"status", "--root", root(), "--instance", "missing"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "Nothing in flight, and nothing waiting on you.\n");
    // A name that is no single path component reads nothing outside the state layout.
    const RunResult outside = zembrel({"status", "--root", root(), "--instance", "../older"});
    // A board that needs attention also exits 1. The empty standard output below is what tells
    // this refusal from such a board.
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.out, "");
}

TEST_F(StatusViewsTest, ShowsARunInFlightWithItsPlanLine) {
    setenv("ZEMBREL_AGENT", "claude", 1);
    // This single event yields everything shown below: the role becomes the holder, one handoff
    // counts as 1 hop, and `done:docs/design/d.md` gives the one artifact, its path without the
    // `done:`. Work in flight with no marker beside it needs nobody, hence exit status 0.
    state::journal::append_event(root(), "w1", {.role = "implementer", .event = "handoff", .item = "checkout",
                                                 .dispatched_by = "conductor", .detail = "done:docs/design/d.md",
                                                 .run_id = "run-1"});
    const RunResult text = zembrel({"status", "--root", root()});
    EXPECT_EQ(text.status, 0) << text.err;
    // The age is however long the program took to start.
    EXPECT_THAT(text.out, StartsWith("Working\n  implementer holds checkout, dispatched by conductor "));
    // Takes up right after the number of seconds that the check above stops short of, so the two
    // together cover the text except for the age.
    EXPECT_THAT(text.out, HasSubstr("s ago\n    1 hop(s), 1 artifact(s)\n\n[plan] checkout -> implementer\n"));
    const RunResult json = zembrel({"status", "--root", root(), "--json"});
    // The plan line keeps its own line end in JSON, where it appears as a backslash and an n.
    EXPECT_THAT(json.out, HasSubstr("\"working\": [{\"runId\": \"run-1\", \"item\": \"checkout\", \"holder\": "
                                    "\"implementer\", \"dispatchedBy\": \"conductor\", \"hops\": 1, \"artifacts\": "
                                    "[\"docs/design/d.md\"], \"bounces\": 0}], \"planLine\": \"[plan] checkout -> implementer\\n"));
}

TEST_F(StatusViewsTest, RecordsListsAndForgetsProjectFacts) {
    const RunResult recorded =
        zembrel({"memory", "--root", root(), "--record", "Tests run with make check", "--source", " docs/plan.md "});
    // The file name comes from the summary, in lower case with hyphens for the spaces.
    const fs::path fact = fs::path(state::memory_dir(root())) / "tests-run-with-make-check.md";
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.out, "Recorded: " + fact.string() + "\n");
    const std::string today = memory::local_date(epoch_now());
    // The summary stands twice, as heading and as body, since no separate body was given. The
    // source was passed as ` docs/plan.md ` and is stored without the blanks around it.
    EXPECT_EQ(slurp(fact), "# Tests run with make check\n\nRecorded " + today + " from docs/plan.md\n\nTests run with make check\n");
    // The three escapes are the UTF-8 bytes of an em dash. The space after them matters in the
    // source as well: a hex escape swallows every hex digit that follows it.
    EXPECT_THAT(slurp(state::memory_index_path(root())),
                EndsWith("\n\n- [Tests run with make check](tests-run-with-make-check.md) \xe2\x80\x94 " + today + "\n"));

    EXPECT_EQ(zembrel({"memory", "--root", root()}).out,
              "tests-run-with-make-check  (" + today + ")  from docs/plan.md\n  Tests run with make check\n");
    // An empty summary lists instead of recording.
    EXPECT_EQ(zembrel({"memory", "--root", root(), "--record", ""}).out,
              "tests-run-with-make-check  (" + today + ")  from docs/plan.md\n  Tests run with make check\n");

    // Lies one level above the memory directory, exactly where `../x` plus `.md` would lead.
    // Without it the command would find nothing to delete even if it followed the path.
    std::ofstream(fs::path(state::memory_dir(root())).parent_path() / "x.md") << "not a fact";
    const RunResult outside = zembrel({"memory", "--root", root(), "--forget", "../x"});
    EXPECT_EQ(outside.status, 0);
    EXPECT_EQ(outside.out, "No fact '../x'.\n");
    EXPECT_TRUE(fs::exists(fs::path(state::memory_dir(root())).parent_path() / "x.md"));

    // --forget wins over --record.
    const RunResult forgot = zembrel(
        {"memory", "--root", root(), "--forget", "tests-run-with-make-check", "--record", "Something else"});
    EXPECT_EQ(forgot.out, "Forgot 'tests-run-with-make-check'.\n");
    // Also shows that "Something else" was not recorded in the same call, or it would be listed
    // here.
    EXPECT_EQ(zembrel({"memory", "--root", root()}).out, "Nothing recorded yet.\n");
    EXPECT_EQ(zembrel({"memory", "--root", root(), "--forget", "tests-run-with-make-check"}).out,
              "No fact 'tests-run-with-make-check'.\n");
}

TEST_F(StatusViewsTest, WhatRolesWroteReachesTheTerminalWithoutItsControlCharacters) {
    // A clipboard write (OSC 52) and a colour change, as an agent may leave them in its words.
    const std::string hostile = "Rate limit \x1b]52;c;SGVsbG8=\x07untested in \x1b[31msrc/auth.py\x1b[0m under load";
    state::deferrals::append_entry(root(), "w1", {.role = "reviewer", .kind = "deferred", .summary = hostile, .pointer = "docs/r.md"});
    // Asserted, since without a stored fact the memory view would have nothing to show. The body
    // carries an escape sequence of its own besides those in the summary.
    ASSERT_TRUE(memory::record(root(), hostile, {.body = "body \x1b[2J", .source = "the user"}));
    for (const std::vector<std::string>& view :
         {std::vector<std::string>{"deferrals", "--root", root()}, std::vector<std::string>{"memory", "--root", root()}}) {
        const RunResult shown = zembrel(view);
        EXPECT_EQ(shown.status, 0) << shown.err;
        // Keeps the two checks below from passing on empty output, which holds no control
        // characters either.
        EXPECT_THAT(shown.out, HasSubstr("untested in"));
        EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << view.front() << ": " << shown.out;
        EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << view.front();
    }
}

TEST_F(StatusViewsTest, AFactThatCannotBeWrittenIsReportedAsAFailure) {
    // The parent has to exist first, or the stream below could not create its file. That plain
    // file then occupies the directory's path, which stops even a user whom permissions would not.
    fs::create_directories(fs::path(state::memory_dir(root())).parent_path());
    std::ofstream(state::memory_dir(root())) << "in the way";
    const RunResult failed = zembrel({"memory", "--root", root(), "--record", "Anything"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "Could not write to project memory.\n");
}

TEST_F(StatusViewsTest, PrintsTheLatestSessionsJournalLikeStatusUnlessAnInstanceIsNamed) {
    EXPECT_EQ(zembrel({"journal", "--root", root()}).out, "No journal entries found.\n");
    state::journal::append_event(root(), std::nullopt, {.role = "planner", .event = "handoff", .item = "x",
                                                         .dispatched_by = "researcher", .detail = "done:docs/r.md"});
    // Appended after the event above, which makes w1 the more recently active of the two sessions.
    state::journal::append_event(root(), "w1", {.role = "chief", .event = "stalled"});
    // No workspace is live: the most recently active session, the one `status` shows.
    const RunResult journal = zembrel({"journal", "--root", root()});
    EXPECT_EQ(journal.status, 0) << journal.err;
    EXPECT_THAT(journal.out, EndsWith(" chief stalled\n"));
    // One line in all: the planner's event from the other session is not merged in.
    EXPECT_EQ(std::count(journal.out.begin(), journal.out.end(), '\n'), 1);
    // Selects the session written with std::nullopt, although w1 is more recent.
    const RunResult flat = zembrel({"journal", "--root", root(), "--instance", ""});
    // Fields that were set print as `key=value`. The chief's event set none beyond role and event,
    // so its line ends at `stalled`.
    EXPECT_THAT(flat.out, EndsWith(" planner handoff item=x dispatched_by=researcher detail=done:docs/r.md\n"));
    EXPECT_EQ(std::count(flat.out.begin(), flat.out.end(), '\n'), 1);
    EXPECT_THAT(zembrel({"journal", "--root", root(), "--instance", "w1"}).out, EndsWith(" chief stalled\n"));
}

}  // namespace
}  // namespace zembrel::testing
