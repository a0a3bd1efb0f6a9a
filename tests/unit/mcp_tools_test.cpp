// The dispatch and follow tools and the loop that follows a chain of workers, over worker files
// written by the test (the loop's clock is the test's: each poll is given its time).
#include "zembrel/mcp/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/mcp/stream.hpp"
#include "zembrel/mcp/tier.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/tiers/budget.hpp"
#include "zembrel/tiers/session.hpp"

namespace zembrel::mcp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;

const std::string TOOLS_TEXT_HELLO = R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "hello"}]}})";
// Displayed as "Read: a.md" when it is the newest event in a log.
const std::string TOOL_READ =
    R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "name": "Read", "input": {"file_path": "a.md"}}]}})";

// Holds what the tools need around them: a workspace root, a report callback that collects
// progress lines, and helpers that write worker files the way a running worker would leave them.
// Tests change those files between polls to play the worker's part.
class McpTools : public testing::SandboxTest {
protected:
    McpTools() { sandbox.install_fake("claude"); }

    const std::string root = (sandbox.root() / "app").string();
    std::vector<std::string> lines;
    ReportProgress report = [this](const std::string& line) { lines.push_back(line); };

    void worker(const std::string& role, headless::WorkerState state, const std::vector<std::string>& log_lines = {}) {
        // A log is written when there are lines for it or when the caller chose a path; in the
        // second case it may be empty. With neither, the state has no log.
        if (!log_lines.empty() || state.log) {
            std::string text;
            for (const std::string& line : log_lines) text += line + "\n";
            if (!state.log) state.log = headless::_log_path(root, "", role, 1);
            files::write_text(*state.log, text);
        }
        headless::save_state(root, "", role, state);
    }
    // Started now: a recorded start before this process began would name another process.
    headless::WorkerState running(double started_at = clock::real().wall()) const {
        // The test's own process id stands for a live worker, so the role counts as running until
        // the test saves another state.
        return {.pid = ::getpid(), .status = "running", .started_at = started_at};
    }
    std::string lock_path() const { return state::session_marker_dir(root, std::nullopt) + "/hub-dispatch.lock"; }
    std::vector<std::string> journal_details() const {
        std::vector<std::string> details;
        // Flattens an entry to "role event detail", which lets a whole journal be compared as a
        // list of strings.
        for (const auto& entry : state::journal::read_journal(root, std::nullopt)) {
            details.push_back(entry.role + " " + entry.event + " " + entry.detail.value_or(""));
        }
        return details;
    }
    StreamLoop loop(const std::string& role) {
        // The loop is created at time 100 on the test's clock. The pid 4242 is the one expected in
        // the dispatch lock.
        return StreamLoop({.root = root, .pid = 4242, .initial_role = role, .report_progress = report}, 100);
    }
};

TEST_F(McpTools, AWorkerThatFinishesGivesItsDigestFiveSecondsAfterItWasLastSeen) {
    worker("reviewer", running(), {TOOL_READ, TOOLS_TEXT_HELLO});
    StreamLoop stream = loop("reviewer");
    // The lock is there as soon as the loop exists, before the first poll.
    const auto lock = headless::read_dispatch_lock(root, "");
    ASSERT_TRUE(lock);
    EXPECT_EQ((*lock)["pid"], 4242);
    EXPECT_EQ((*lock)["role"], "reviewer");

    EXPECT_EQ(stream.poll(100), std::nullopt);
    // The first poll reports twice: the heading alone, then the heading with the newest event. The
    // older Read event in the same log is not shown.
    EXPECT_THAT(lines, ElementsAre("\U0001F9D0\u25cf \u00b7 5/5 \u00b7 reviewer \u00b7 0s \u00b7 Actioning\u2026",
                                   "\U0001F9D0\u25cf \u00b7 5/5 \u00b7 reviewer \u00b7 0s \u00b7 Actioning\u2026 \u00b7 "
                                   "\U0001F4AD hello"));
    EXPECT_EQ(stream.poll(100.25), std::nullopt);
    EXPECT_EQ(lines.size(), 2u);  // nothing new in the log

    // The digest is taken from this marker, with its two lines joined by a space.
    files::write_text(state::done_marker_path(root, "reviewer"), "looks good\nship it\n");
    worker("reviewer", {.status = "done", .started_at = clock::real().wall() - 10});
    // This poll notices that the worker has ended, and the wait of five seconds runs from here:
    // 105.9 is 4.9 seconds on and gives nothing, 106.0 is exactly five and gives the digest.
    EXPECT_EQ(stream.poll(101), std::nullopt);
    EXPECT_EQ(stream.poll(105.9), std::nullopt);
    EXPECT_EQ(stream.poll(106.0), "[hub] reviewer done: looks good ship it");
}

TEST_F(McpTools, AWorkerSeenGoneIsFinishedAtOnceAndTheResultNamesTheRoleThatRan) {
    // A process that has ended: its recorded run is over, whatever the state file still says.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    // Checked after the child has left. A failed fork returns -1, which must not be recorded as a
    // worker's process id.
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const double started = clock::real().wall();
    // The implementer's recorded start is a minute older than the reviewer's, and neither process
    // exists any more. The marker written below is what sets the two apart.
    worker("implementer", {.pid = gone, .status = "running", .started_at = started - 60});
    worker("reviewer", {.pid = gone, .status = "running", .started_at = started});
    files::write_text(state::done_marker_path(root, "reviewer"), "approved\n");

    StreamLoop stream = loop("reviewer");
    EXPECT_EQ(stream.poll(100), std::nullopt);
    // Both read finished now, as `hub status` shows them: the reviewer handed off, the
    // implementer did not.
    EXPECT_EQ(headless::load_state(root, "", "reviewer").status, "done");
    // The poll itself saved this status: the process is gone and no marker was left, so the run
    // counts as stopped rather than done.
    EXPECT_EQ(headless::load_state(root, "", "implementer").status, "stopped_without_marker");
    std::optional<std::string> result;
    // The loop is bounded at 120, so a stream that failed to finish would leave result empty and
    // fail the comparison instead of hanging the test.
    for (double now = 100.25; !result && now < 120; now += 0.25) result = stream.poll(now);
    EXPECT_EQ(result, "[hub] reviewer done: approved");
}

TEST_F(McpTools, AQueuedPromptHoldsTheLoopOpenWithKeepAlivesUntilTheCeiling) {
    // The worker is done, which would normally end the loop after its short wait, but the prompt
    // still in its queue means more work is expected.
    worker("researcher", {.status = "done", .queue = {"again"}});
    StreamLoop stream = loop("researcher");
    for (double now = 100; now <= 1900; now += 0.25) {
        if (const std::optional<std::string> result = stream.poll(now)) {
            EXPECT_EQ(*result, "[hub] dispatch still running after 30m - re-attach with follow()");
            EXPECT_GT(now - 100, HUB_DISPATCH_TIMEOUT_SECONDS);
            EXPECT_LE(now - 100, HUB_DISPATCH_TIMEOUT_SECONDS + 0.25);
            break;
        }
        ASSERT_LT(now, 1901);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "\U0001F50E\u2713 \u00b7 idle");
    // Polling four times a second from 100 to 1900 covers 1800 seconds, and 1800 / 10 = 180 lines,
    // so most polls report nothing.
    EXPECT_EQ(lines.size(), 180u);  // one keep-alive every ten seconds
}

// Follows a chain from researcher to planner and back again. Finished roles stay in the heading
// with a check mark, and the live role comes last with its position and elapsed time.
TEST_F(McpTools, AChainShowsEachRoleInItsTurnAndARoleThatComesBackStartsAfresh) {
    worker("researcher", running());
    StreamLoop stream = loop("researcher");
    stream.poll(100);
    worker("researcher", {.status = "done"});
    worker("planner", running(), {TOOL_READ});
    // The planner is already running when the researcher is first seen finished, so the loop moves
    // on to it instead of ending with the researcher's digest.
    stream.poll(103);
    // One line comes from the poll at 100 and two from the poll at 103, where the planner has an
    // event to show as well.
    EXPECT_THAT(lines, ElementsAre(HasSubstr("\U0001F50E\u25cf \u00b7 1/5 \u00b7 researcher \u00b7 0s"),
                                   "\U0001F50E\u2713 \U0001F5FA\uFE0F\u25cf \u00b7 2/5 \u00b7 planner \u00b7 0s \u00b7 "
                                   "Actioning\u2026",
                                   HasSubstr("planner \u00b7 0s \u00b7 Actioning\u2026 \u00b7 \U0001F527 Read: a.md")));
    worker("planner", {.status = "done"});
    worker("researcher", running(clock::real().wall()));
    stream.poll(110);
    // The returning researcher drops its earlier check mark and moves to the end, and its time
    // restarts at 0s although it was first seen at 100.
    EXPECT_EQ(lines.back(), "\U0001F5FA\uFE0F\u2713 \U0001F50E\u25cf \u00b7 1/5 \u00b7 researcher \u00b7 0s \u00b7 Actioning\u2026");
    // A live role quiet for ten seconds: "still running" in its empty section.
    stream.poll(120);
    // Elapsed time follows the time given to poll(), 120 - 110 = 10 seconds, not the wall-clock
    // start in the state file.
    EXPECT_EQ(lines.back(), "\U0001F5FA\uFE0F\u2713 \U0001F50E\u25cf \u00b7 1/5 \u00b7 researcher \u00b7 10s \u00b7 "
                            "Noodling\u2026 \u00b7 \U0001F4AD still running");
}

TEST_F(McpTools, AWorkerNeverSeenRunningGivesTheInitialRolesDigest) {
    StreamLoop stream = loop("reviewer");
    EXPECT_EQ(stream.poll(100), std::nullopt);
    // With no worker ever seen, the five seconds count from the loop's start at 100. There is no
    // marker to quote, so the text ends right after the colon and its space.
    EXPECT_EQ(stream.poll(105), "[hub] reviewer stopped without handing off: ");
    EXPECT_TRUE(lines.empty());
}

TEST_F(McpTools, FollowReattachesToTheRunningWorkerOrAnswersWithTheSnapshot) {
    const ToolContext context{.root = root, .report_progress = report};
    EXPECT_EQ(start_follow(context, std::nullopt, 100).result, "No headless workers found for this workspace yet.");
    // An answer given straight away starts no loop and leaves no lock behind.
    EXPECT_FALSE(files::exists(lock_path()));

    worker("reviewer", {.status = "idle"});
    worker("implementer", running());
    // A named role that is not running: the snapshot, even with another worker running.
    const ToolStart named = start_follow(context, "reviewer", 100);
    ASSERT_TRUE(named.result);
    // One newline between two rows: the snapshot covers both workers even though one role was
    // named.
    EXPECT_EQ(std::count(named.result->begin(), named.result->end(), '\n'), 1);
    EXPECT_TRUE(named.result->starts_with("implementer  running"));
    // An empty role is treated like no role, so the running implementer is picked up and a loop is
    // returned instead of a result.
    ToolStart any = start_follow(context, "", 100);
    ASSERT_TRUE(any.loop);
    // The poll is needed to see which worker was chosen, since the loop shows it just through its
    // progress lines.
    any.loop->poll(100);
    EXPECT_THAT(lines, ElementsAre(HasSubstr("implementer \u00b7 0s")));
    EXPECT_TRUE(files::exists(lock_path()));
}

TEST_F(McpTools, SizeAndTierOutsideSaverModeAreJournaledNotApplied) {
    // No size given means nothing to apply: the result is empty and the journal gets no entry,
    // which is why four calls leave three entries below.
    EXPECT_EQ(apply_dispatch_size(root, std::nullopt, std::nullopt), "");
    // The mode is checked before the value: "huge" is not a known size, yet the reason given is
    // that saver mode is off.
    EXPECT_EQ(apply_dispatch_size(root, std::nullopt, "huge"), "not-applied:saver off");
    EXPECT_EQ(apply_dispatch_tier(root, std::nullopt, "reviewer", {.tier = "deep", .why = "bounced"}),
              "not-applied:saver off");
    // The return value is empty as with a missing size, but here the journal does get an entry,
    // with the tier the role resolves to.
    EXPECT_EQ(apply_dispatch_tier(root, std::nullopt, "reviewer", {}), "");
    EXPECT_THAT(journal_details(), ElementsAre("chief tier size:huge not-applied:saver off",
                                               "reviewer tier dispatch:deep not-applied:saver off",
                                               "reviewer tier dispatch:absent resolved:standard"));
    // Being journaled is not being applied: no overrides file comes into existence.
    EXPECT_FALSE(files::exists(state::tier_overrides_path(root, std::nullopt)));
}

TEST_F(McpTools, InASaverSessionSizeAndTierAreRecorded) {
    ::setenv("ZEMBREL_SAVER", "1", 1);
    const tiers::SessionRef session{.root = root};
    EXPECT_EQ(apply_dispatch_size(root, std::nullopt, "large"), "applied:large");
    // Sizes are matched with their case, so "Large" is refused, and the refusal leaves the
    // recorded "large" in place.
    EXPECT_EQ(apply_dispatch_size(root, std::nullopt, "Large"), "not-applied:unknown size");
    EXPECT_EQ(tiers::budget::read_size(session), "large");
    // Raising the reviewer to deep without a reason is refused. The same request passes below with
    // a reason and matching evidence.
    EXPECT_EQ(apply_dispatch_tier(root, std::nullopt, "reviewer", {.tier = "deep"}), "not-applied:unjustified raise");
    EXPECT_EQ(apply_dispatch_tier(root, std::nullopt, "reviewer",
                                  {.tier = "deep", .why = " Bounced", .evidence = tiers::Evidence{.bounces = 1}}),
              "applied:deep");
    EXPECT_EQ(tiers::read_overrides(session).at("reviewer"), "deep");
    // Going to the light tier needs no evidence, and the journal entry leaves out the reason that
    // was given.
    EXPECT_EQ(apply_dispatch_tier(root, std::nullopt, "implementer", {.tier = "light", .why = "contested"}), "applied:light");
    // Refused requests are journaled next to applied ones. The reason " Bounced" appears trimmed
    // and in lower case, and a missing one as none.
    EXPECT_THAT(journal_details(), ElementsAre("chief tier size:large applied:large",
                                               "chief tier size:Large not-applied:unknown size",
                                               "reviewer tier dispatch:deep not-applied:unjustified raise why=none",
                                               "reviewer tier dispatch:deep applied:deep why=bounced",
                                               "implementer tier dispatch:light applied:light"));
}

TEST_F(McpTools, ADispatchThatCannotStartSaysSoAndLeavesAnotherCallsLockAlone) {
    LogCapture logs;
    // Pretends that another call, with process id 99, is already following the planner.
    headless::write_dispatch_lock(root, "", 99, "planner", clock::real().wall());
    // The raw text is kept, so even a rewrite of the lock with equivalent content would show up in
    // the comparison.
    const std::string lock_before = sandbox.read_file(fs::relative(lock_path(), sandbox.root()));
    // The selected backend is no hub: the worker cannot start.
    const ToolContext context{.root = root,
                              .report_progress = report,
                              .get_backend = [] { return std::make_unique<testing::RecordingBackend>(); }};
    // The request carries a size and a tier as well, to show that both are journaled before the
    // worker is started and stay journaled when the start fails.
    const ToolStart start =
        start_dispatch(context, {.role = "reviewer", .prompt = "check it", .tier = "deep", .why = "bounced", .size = "huge"}, 100);
    EXPECT_EQ(start.result, "[hub] dispatch failed to start 'reviewer' - see server logs");
    // A failed start returns a result and no loop, so the caller has nothing to poll.
    EXPECT_FALSE(start.loop);
    EXPECT_EQ(sandbox.read_file(fs::relative(lock_path(), sandbox.root())), lock_before);
    EXPECT_THAT(journal_details(), ElementsAre("chief tier size:huge not-applied:saver off",
                                               "reviewer tier dispatch:deep not-applied:saver off"));
    ASSERT_EQ(lines.size(), 1u);  // the plan line went out first
    EXPECT_TRUE(lines[0].starts_with("[plan] check it -> reviewer")) << lines[0];
    // The caller gets a short text while the cause goes to the server log, once.
    EXPECT_EQ(logs.count("hub: dispatch failed to start role 'reviewer' (non-fatal)"), 1u);

    // A role the workspace does not have is refused before anything is written.
    const ToolStart unknown = start_dispatch(context, {.role = "../ops", .prompt = "x", .size = "small"}, 100);
    EXPECT_EQ(unknown.result, "[hub] dispatch failed to start '../ops' - see server logs");
    // Still the two entries from the first request, and likewise still its single plan line.
    EXPECT_EQ(journal_details().size(), 2u);
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace zembrel::mcp
