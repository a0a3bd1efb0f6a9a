/*
 * Builds session directories in a sandbox and checks the Status that collect makes of them. Marker
 * files become waiting or stalled items, the journal gives the runs in flight, the unanswered
 * questions and the tier summaries, and the usage ledger gives the spend line. The tests lay out
 * files with touch and journal, then call board, which collects anew at the fixed time kNow, so a
 * test can add a file and look again. Damaged or half-written lines appear throughout, since a
 * session may be read while it is being written. The last test covers the choice of the latest
 * session.
 */
#include "zembrel/status/collect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/status/summaries.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::status {
namespace {

// Inside a test body `Run` would name the fixture's own member function.
using BoardRun = Run;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the present in board(), so expected ages are exact numbers and do not depend on
// when the test runs.
constexpr double kNow = 1700010000.0;

// Sets access and modification time alike, in whole seconds: a fraction is cut off by the cast.
// With flag 0 a link is followed, so the time lands on its target.
void set_mtime(const fs::path& path, double seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The plan line as a plain echo of what the collection asked for.
struct EchoComposer : PlanComposer {
    std::string agent() override { return "claude"; }
    // Uses only the label and the role, so a test on plan_line shows which run was chosen and how
    // its item was labelled, without depending on real tier choices.
    std::string compose(std::string_view, const state::Instance&, const std::string& role, const std::string&,
                        const std::string& label, tiers::budget::UsageReadings*) override {
        return "[plan] " + label + " -> " + role;
    }
};

// Holds one project and one session, "i1", and the helpers that fill them. The session directory
// is not made in advance; touch and journal create it on first use, which leaves a test free to
// look at a project with no state at all.
class StatusCollectTest : public testing::SandboxTest {
protected:
    std::string root() const { return (sandbox.root() / "project").string(); }
    state::Instance instance = "i1";
    fs::path session() const { return state::session_marker_dir(root(), instance); }
    // A file in the session directory, `age` seconds old at kNow.
    fs::path touch(const std::string& name, double age = 0, const std::string& content = "") const {
        fs::create_directories(session());
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // time must be set after that, as a later write would move it to the present. Writing the
        // same name again replaces the content.
        std::ofstream(session() / name, std::ios::binary) << content;
        set_mtime(session() / name, kNow - age);
        return session() / name;
    }
    void journal(const state::journal::Entry& entry) const {
        fs::create_directories(session());
        // Opens for appending, so the order of the calls is the order of the journal's lines. The
        // formatted line brings its own line end.
        std::ofstream(state::journal_path(root(), instance), std::ios::app) << state::journal::format_journal_line(entry);
    }
    Status board(double undelivered_after = DEFAULT_UNDELIVERED_AFTER_SECONDS) {
        // Passes the composer by address; the fixture owns it, and it outlives the call.
        return collect(root(), instance, {.undelivered_after_seconds = undelivered_after, .now = kNow, .composer = &composer});
    }
    EchoComposer composer;
};

TEST_F(StatusCollectTest, AProjectWithoutStateGivesAnEmptyBoard) {
    EXPECT_EQ(board(), Status{});
    EXPECT_EQ(latest_instance(root()), std::nullopt);
    // With no files to go by, the role list is the eight known roles in alphabetical order.
    EXPECT_THAT(_roles(root(), instance),
                ElementsAre("analyst", "chief", "conductor", "implementer", "planner", "principal", "researcher", "reviewer"));
    EXPECT_FALSE(fs::exists(state::project_state_dir(root())));  // nothing was created
}

TEST_F(StatusCollectTest, ListsWhatWaitsOnTheUserRoleByRole) {
    const fs::path paused = touch("planner.paused", 3600);
    const fs::path blocked = touch("planner.blocked", 3600);
    touch("chief.blocked", 10);
    touch("chief.blocked.handed-off", 20);  // delivered, whatever the times
    const Status status = board();
    // A role paused on purpose waits on the user as much as one that asks: nothing moves until they act.
    EXPECT_THAT(status.waiting_on_you,
                ElementsAre(Item{"planner", "paused on purpose - `zembrel unpause` to resume", paused.string(), 3600.0},
                            Item{"planner", "bounced a question back up and is waiting on an answer", blocked.string(), 3600.0}));
    EXPECT_TRUE(status.needs_attention());
}

TEST_F(StatusCollectTest, ListsWatchdogMarkersAndUndeliveredWorkAsStalled) {
    const fs::path stall = touch("reviewer.stalled", 50);
    const fs::path silent = touch("reviewer.silent", 40);
    const fs::path limited = touch("reviewer.limited", 30, "{\"detected_at\": 1}");
    // Together with planner.done at 299 this fixes the default limit: a completion marker aged
    // exactly 300 seconds is listed, one second less is not.
    const fs::path done = touch("reviewer.done", 300);
    touch("analyst.stalled", 5);
    touch("planner.done", 299);                         // too young
    touch("implementer.done", 900);
    touch("implementer.done.handed-off", 950);          // delivered
    touch("scout.done", 900);                           // a name beginning with s is no role
    // Not a known role, yet it is listed: a marker file is enough to bring a role name onto the
    // board.
    const fs::path designer = touch("designer.done", 900);
    const Status status = board();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const Item& item : status.stalled) seen.emplace_back(item.role, item.evidence);
    using P = std::pair<std::string, std::string>;
    // Roles come in alphabetical order, with designer in its place between analyst and reviewer.
    // Within reviewer the order is stalled, silent, limited and then the undelivered marker, which
    // is what the indexes 2 to 5 below rely on.
    EXPECT_THAT(seen, ElementsAre(P{"analyst", (session() / "analyst.stalled").string()}, P{"designer", designer.string()},
                                  P{"reviewer", stall.string()}, P{"reviewer", silent.string()},
                                  P{"reviewer", limited.string()}, P{"reviewer", done.string()}));
    EXPECT_EQ(status.stalled[2].detail, "pane looks wedged - no output and not at a prompt");
    EXPECT_EQ(status.stalled[3].detail, "finished a turn without handing off");
    EXPECT_EQ(status.stalled[4].detail, "waiting out a provider usage limit");
    EXPECT_EQ(status.stalled[5].detail, "wrote a completion marker that was never delivered - nothing is running this item");
    EXPECT_EQ(status.stalled[5].age_seconds, 300.0);
    EXPECT_THAT(status.waiting_on_you, IsEmpty());
}

TEST_F(StatusCollectTest, OnlyRegularFilesCountAsMarkers) {
    // Three things that bear a marker's name: a directory and a dangling link, which do not count,
    // and further down a link to a regular file, which does.
    fs::create_directories(session() / "planner.paused");
    fs::create_symlink(session() / "nowhere", session() / "reviewer.stalled");
    const fs::path target = touch("elsewhere", 60);
    fs::create_symlink(target, session() / "chief.paused");
    const Status status = board();
    // Ends the test on a wrong count, because the lines below read element 0.
    ASSERT_EQ(status.waiting_on_you.size(), 1u);
    EXPECT_EQ(status.waiting_on_you[0].role, "chief");
    EXPECT_EQ(status.waiting_on_you[0].age_seconds, 60.0);  // the link's target's time
    EXPECT_THAT(status.stalled, IsEmpty());
}

TEST_F(StatusCollectTest, CountsGuardDenialsAndUnansweredQuestions) {
    // Each line is judged by itself, so a bad one costs only itself. Rows a, b and d give
    // implementer 3, the last despite the spaces around it. The empty line, the text, the array,
    // the empty role, the row with an invalid byte and the torn row add nothing.
    const fs::path ledger = touch("guard-denials.jsonl", 0,
                                  "{\"role\": \"implementer\", \"path\": \"a\", \"ts\": 1}\n"
                                  "{\"role\": \"implementer\", \"path\": \"b\", \"ts\": 2}\n"
                                  "\n"
                                  "not json\n"
                                  "[\"implementer\"]\n"
                                  "{\"role\": \"analyst\", \"path\": \"c\", \"ts\": 3}\n"
                                  "{\"role\": \"\"}\n"
                                  "{\"role\": \"implementer\", \"path\": \"\xff\"}\n"
                                  "  {\"role\": \"implementer\", \"path\": \"d\", \"ts\": 4}  \n"
                                  "{\"role\": \"implementer\", \"pa");  // torn last line
    journal({.ts = kNow - 100, .role = "planner", .event = "ask_timeout", .detail = "researcher"});
    // An empty detail does not name the role that was asked, so the item speaks of "another role".
    journal({.ts = kNow - 50, .role = "principal", .event = "ask_timeout", .detail = ""});
    const Status status = board();
    // Denial items carry no age although their rows have a ts. The question items take theirs from
    // the journal entry: kNow - 100 gives 100.0.
    EXPECT_THAT(status.waiting_on_you,
                ElementsAre(Item{"analyst", "1 write(s) denied by permissions - the prompt is inside analyst's own pane and only answerable there", ledger.string(), std::nullopt},
                            Item{"implementer", "3 write(s) denied by permissions - the prompt is inside implementer's own pane and only answerable there", ledger.string(), std::nullopt},
                            Item{"planner", "asked researcher and got no answer", "journal", 100.0},
                            Item{"principal", "asked another role and got no answer", "journal", 50.0}));
}

TEST_F(StatusCollectTest, ListsRunsInFlightWithTheirHopsArtifactsAndBounces) {
    using state::journal::Entry;
    // The detail holds two facts: the path after "done:", which becomes an artifact, and the
    // expect value, which becomes a field of the run.
    journal({.ts = kNow - 600, .role = "planner", .event = "handoff", .item = "checkout", .dispatched_by = "conductor",
             .detail = "done:docs/research/r.md expect=2h", .run_id = "A"});
    journal({.ts = kNow - 500, .role = "principal", .event = "tier", .detail = "planner:absent resolved:deep", .run_id = "B"});
    // The "blocked:" prefix makes this hand-off a bounce. It still counts as a hop, its path still
    // joins the artifacts, and its role becomes the holder.
    journal({.ts = kNow - 400, .role = "researcher", .event = "handoff", .dispatched_by = "planner",
             .detail = "blocked:docs/planning/q.md", .run_id = "A"});
    journal({.ts = kNow - 300, .role = "implementer", .event = "handoff", .dispatched_by = "principal",
             .detail = "done:docs/design/d.md", .run_id = "B"});
    const Status status = board();
    ASSERT_EQ(status.working.size(), 2u);
    // Run A keeps its first dispatcher, conductor, and the age of that first hand-off, 600
    // seconds, although planner made the later one. The expected time from the first entry also
    // survives the second, which has none.
    EXPECT_EQ(status.working[0], (BoardRun{.run_id = "A", .item = "checkout", .holder = "researcher", .dispatched_by = "conductor",
                                      .age_seconds = 600.0, .expect = "2h", .hops = 2,
                                      .artifacts = {"docs/research/r.md", "docs/planning/q.md"}, .bounces = 1}));
    // The tier entry is no hand-off, so B has one hop. Its hand-off by principal leaves the run
    // without a dispatcher and without an age.
    EXPECT_EQ(status.working[1], (BoardRun{.run_id = "B", .holder = "implementer", .hops = 1, .artifacts = {"docs/design/d.md"}}));
    // Run B has no dispatch age and so counts as the one dispatched last.
    EXPECT_EQ(status.plan_line, "[plan] (no item recorded) -> implementer");
    EXPECT_FALSE(status.needs_attention());

    // Once the run is complete nothing is in flight and there is no plan line; items still count.
    touch("run.complete");
    touch("planner.paused");
    const Status complete = board();
    EXPECT_TRUE(complete.run_complete);
    EXPECT_THAT(complete.working, IsEmpty());
    EXPECT_EQ(complete.plan_line, std::nullopt);
    EXPECT_TRUE(complete.needs_attention());
}

TEST_F(StatusCollectTest, OnePassOverAJournalWithOddLinesGivesWhatTheWholeJournalGives) {
    using state::journal::Entry;
    // Turns on saver mode, without which the untiered count and the raises checked below would
    // stay empty.
    touch("saver");
    const auto line = [](const Entry& entry) { return state::journal::format_journal_line(entry); };
    std::string text;
    text += line({.ts = kNow - 900, .role = "planner", .event = "handoff", .item = "one", .dispatched_by = "chief",
                  .detail = "done:docs/a.md expect=2h", .run_id = "A"});
    text += "not json\n\n";
    text += line({.ts = kNow - 800, .role = "principal", .event = "tier", .detail = "planner:absent resolved:deep", .run_id = "A"});
    text += "{\"ts\": \"soon\", \"role\": \"x\", \"event\": \"handoff\", \"run_id\": \"A\"}\r\n";  // skipped: no time
    // Directly after the untiered line once the skipped one is left out: a bounce, so no hop.
    text += line({.ts = kNow - 700, .role = "researcher", .event = "handoff", .dispatched_by = "planner",
                  .detail = "blocked:docs/q.md", .run_id = "A"});
    // The empty item is expected to read as no item at all in the collected run.
    text += line({.ts = kNow - 600, .role = "implementer", .event = "handoff", .item = "", .dispatched_by = "conductor",
                  .detail = "done:docs/b.md", .run_id = "B"});
    text += line({.ts = kNow - 500, .role = "planner", .event = "ask_timeout", .detail = "reviewer"});
    // A hand-off with an empty run id opens no run of its own: the board below lists only A and B.
    text += line({.ts = kNow - 450, .role = "planner", .event = "handoff", .detail = "done:docs/c.md", .run_id = ""});
    // Names docs/a.md a second time. It adds a hop to run A but no artifact, since a path already
    // listed is not repeated.
    text += line({.ts = kNow - 400, .role = "implementer", .event = "handoff", .dispatched_by = "principal",
                  .detail = "done:docs/a.md tier=applied:high", .run_id = "A"});
    // The request is for "dispatch", and the summary below counts this raise under chief, with the
    // reason taken from "why=".
    text += line({.ts = kNow - 300, .role = "principal", .event = "tier", .detail = "dispatch:deep applied:deep why=bounced"});
    text += line({.ts = kNow - 200, .role = "principal", .event = "tier", .detail = "reviewer:absent resolved:deep"});
    // Lacks its closing brace, so it is skipped. Were it read, run B would have a second hop and
    // planner as its holder.
    text += "{\"ts\": 1, \"role\": \"planner\", \"event\": \"handoff\", \"run_id\": \"B\"";  // torn last line
    touch("journal.jsonl", 0, text);

    const Status status = board();
    ASSERT_EQ(status.working.size(), 2u);
    // Three hand-offs give three hops, one of them the bounce. The age runs from the first entry,
    // 900 seconds back, and the holder comes from the last.
    EXPECT_EQ(status.working[0], (BoardRun{.run_id = "A", .item = "one", .holder = "implementer", .dispatched_by = "chief",
                                           .age_seconds = 900.0, .expect = "2h", .hops = 3,
                                           .artifacts = {"docs/a.md", "docs/q.md"}, .bounces = 1}));
    EXPECT_EQ(status.working[1], (BoardRun{.run_id = "B", .holder = "implementer", .dispatched_by = "conductor",
                                           .age_seconds = 600.0, .hops = 1, .artifacts = {"docs/b.md"}}));
    EXPECT_THAT(status.waiting_on_you, ElementsAre(Item{"planner", "asked reviewer and got no answer", "journal", 500.0}));
    // Only the reviewer:absent entry counts. The planner:absent one is followed by a bounce in the
    // same run.
    EXPECT_EQ(status.untiered, 1);
    EXPECT_EQ(status.raises, "Raises: chief 1 (bounced 1)");

    // The same as the folds over the journal read whole.
    const std::vector<Entry> entries = state::journal::read_journal(root(), instance);
    for (const BoardRun& run : status.working) {
        const state::journal::ItemState whole = state::journal::run_state(entries, run.run_id);
        EXPECT_EQ(run.holder, whole.holder);
        EXPECT_EQ(run.item, whole.item);
        EXPECT_EQ(run.dispatched_by, whole.dispatched_by);
        EXPECT_EQ(run.expect, whole.expect);
        EXPECT_EQ(run.bounces, whole.bounces);
    }
    EXPECT_EQ(status.untiered, untiered_hops(entries));
    EXPECT_EQ(status.raises, raise_summary(entries));
}

TEST_F(StatusCollectTest, SummarisesTiersOnlyInSaverMode) {
    journal({.role = "principal", .event = "tier", .detail = "planner:absent resolved:deep", .run_id = "A"});
    journal({.role = "principal", .event = "tier", .detail = "conductor:deep applied:deep why=bounced", .run_id = "A"});
    // The tier entries are already in the journal at this point. The marker file alone decides
    // whether they are summarised, as the same calls after touch show.
    EXPECT_EQ(board().untiered, 0);
    EXPECT_EQ(board().raises, std::nullopt);
    touch("saver");
    EXPECT_EQ(board().untiered, 1);
    EXPECT_EQ(board().raises, "Raises: conductor 1 (bounced 1)");
}

TEST_F(StatusCollectTest, WritesTheSpendLineInEveryMode) {
    EXPECT_EQ(_spend_line(root(), instance), std::nullopt);
    touch("usage.jsonl", 0,
          "{\"role\": \"implementer\", \"input\": 200000, \"output\": 50000, \"cost\": 1.234567}\n"
          "{\"role\": \"reviewer\", \"input\": 100000, \"cache_read\": 99999, \"cache_write\": 1, \"cost\": 0.5}\n"
          "{\"role\": \"reviewer\", \"input\": 9");  // a row still being written reads as absent
    // The costs add up to 1.234567 + 0.5 = 1.734567, shown as $1.73. The tokens include both cache
    // counts: 200000 + 50000 + 100000 + 99999 + 1 = 450000, or 0.45M. The role that spent more
    // comes first.
    EXPECT_EQ(board().spend, "Spend $1.73 \xc2\xb7 0.45M tokens \xc2\xb7 implementer $1.23, reviewer $0.50");

    // In saver mode with a size, the budget of that size from three earlier sessions of the project.
    touch("saver");
    touch("spend-size", 0, "medium");
    std::string history;
    for (const std::string session : {"old1", "old2", "old3"}) {
        for (int i = 0; i < 3; ++i) {
            // Three rows of 8.0 / 3 make about $8.00 for each of the three sessions, so the
            // history has equal totals however they are ordered. The expected budget of $12.00 is
            // one and a half times that.
            history += "{\"instance\": \"" + session + "\", \"size\": \"medium\", \"cost\": " + std::to_string(8.0 / 3) + "}\n";
        }
    }
    // This session's own rows never count towards its budget.
    history += "{\"instance\": \"i1\", \"size\": \"medium\", \"cost\": 100}\n";
    std::ofstream(state::usage_history_path(root())) << history;
    EXPECT_EQ(board().spend,
              "Spend $1.73 \xc2\xb7 0.45M tokens \xc2\xb7 implementer $1.23, reviewer $0.50 \xc2\xb7 medium budget $12.00 (binding)");

    // Too little history: the manifest's default, advisory.
    std::ofstream(state::usage_history_path(root())) << "";
    // Opening without the append flag has just emptied the history file, so the three sessions are
    // gone. The budget is still shown, but marked advisory instead of binding.
    EXPECT_THAT(*board().spend, ::testing::EndsWith(" \xc2\xb7 medium budget $40.00 (advisory)"));

    // A cost that is no number drops the whole line.
    touch("usage.jsonl", 0, "{\"role\": \"implementer\", \"cost\": \"lots\"}\n");
    EXPECT_EQ(board().spend, std::nullopt);
}

TEST_F(StatusCollectTest, EqualSpendsKeepTheLedgerOrderAndSmallTotalsRoundToZero) {
    touch("usage.jsonl", 0,
          "{\"role\": \"reviewer\", \"input\": 4000, \"cost\": 0.25}\n"
          "{\"role\": \"implementer\", \"output\": 999, \"cost\": 0.25}\n");
    // Both roles spent $0.25, so the ledger's order decides and reviewer stays first, where
    // sorting by name would put implementer. 4000 + 999 = 4999 tokens is about 0.005M and shows as
    // 0.00M.
    EXPECT_EQ(board().spend, "Spend $0.50 \xc2\xb7 0.00M tokens \xc2\xb7 reviewer $0.25, implementer $0.25");
}

TEST_F(StatusCollectTest, PicksTheMostRecentlyActiveSession) {
    const fs::path sessions = fs::path(state::project_state_dir(root())) / "s";
    fs::create_directories(sessions / "busy");
    std::ofstream(sessions / "busy" / "journal.jsonl") << "";
    // Only the journal's time is set back. The directory itself keeps the present as its time, so
    // "busy" would win if a session with a journal were judged by its directory.
    set_mtime(sessions / "busy" / "journal.jsonl", 100);
    fs::create_directories(sessions / "empty");
    // A session without a journal is judged by its directory's own time, and 200 beats the 100 of
    // the busy session's journal.
    set_mtime(sessions / "empty", 200);
    fs::create_directories(sessions / ".hidden");
    set_mtime(sessions / ".hidden", 900);
    std::ofstream(sessions / "plain-file") << "";
    // The hidden directory has the highest time set here and the plain file was made just now, yet
    // neither is taken for a session.
    EXPECT_EQ(latest_instance(root()), "empty");

    // The legacy location counts too, met after the state home's.
    const fs::path legacy = sandbox.root() / "project/.zembrel/s/legacy";
    fs::create_directories(legacy);
    set_mtime(legacy, 300);
    EXPECT_EQ(latest_instance(root()), "legacy");
    // Now both sessions stand at 200. The one met first stays, so a later one has to be strictly
    // newer to replace it.
    set_mtime(legacy, 200);
    EXPECT_EQ(latest_instance(root()), "empty");
}

}  // namespace
}  // namespace zembrel::status
