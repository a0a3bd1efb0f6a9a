// The watchdog's passes on a recording backend whose panes show settable screens, with a fake
// clock: what it writes, journals, types and notifies for each finding, once per episode.
#include "zembrel/watchdog/watchdog.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/presence.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/notifying_backend.hpp"
#include "support/pane_held_elsewhere.hpp"
#include "support/clocks.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/config/records.hpp"
#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/handoff/own_clear.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/watchdog/backstop.hpp"
#include "zembrel/watchdog/escalation.hpp"
#include "zembrel/watchdog/lane_drift.hpp"
#include "zembrel/watchdog/markers.hpp"
#include "zembrel/watchdog/supervision.hpp"
#include "zembrel/watchdog/usage_limit.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::watchdog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the watchdog one pass at a time through _check_once, or calls a single handler directly,
// and judges it by the marker files on disk, the journal, the prompts the backend recorded and the
// notifications. What a pass remembers is split: the fixture's Memory holds the earlier screen
// observations, while marker files hold what was already reported, so a test starts a new episode
// by clearing one or both. Time moves when a test sets or advances the fake clock, or when the
// code under test sleeps on it. A usual test adds panes, sets their screens, runs a first pass to
// take the starting observation, advances the clock past a threshold and runs again. Roles whose
// own state is not in question are paused, so that they can receive prompts without being judged.
constexpr const char* BUSY_SCREEN = "Claude Code\n\n\xe2\x9c\xbb Working\xe2\x80\xa6 (esc to interrupt)\n";
constexpr const char* READY_SCREEN = "Claude Code\n\nDone.\n\xe2\x9d\xaf \n";

// A recording backend whose panes show the screen set for their role, probed the way the tmux
// backend probes (one capture into the shared stall decision).
class Backend : public testing::NotifyingBackend {
public:
    // Screens by role. The probe looks them up with operator[], so a pane whose role has no entry
    // shows an empty screen instead of failing.
    std::map<std::string, std::string> screens;
    // Roles whose probe throws. The call is recorded before the throw, so a failed probe still
    // shows up in calls.
    std::set<std::string> failing_probes;
    // Makes typing fail for every role, not for a chosen one; compare without_agent.
    bool failing_prompts = false;
    // Roles whose pane a shell holds: typing there is refused, as the real backends refuse it.
    std::set<std::string> without_agent;

    // The order of these calls matters to the expectations: in the recorded call strings the first
    // pane added in a test appears as B, the second as C and the third as D.
    backends::PanePtr add_pane(const std::string& role) {
        return reveal_role({.marker = "", .instance = "", .root = "", .template_ = dummy, .role = role, .source = nullptr});
    }
    // Finds the first pane kept for the role in role_panes, or null when the role has none.
    // Clearing role_panes therefore makes a role paneless again.
    backends::PanePtr pane_of(const std::string& role) const {
        for (const auto& entry : role_panes) {
            if (entry.role == role) return entry.pane;
        }
        return nullptr;
    }
    // Keeps no history of its own: the previous observation and the present time both arrive in
    // args, so how long a screen has been quiet follows the caller's clock and memory. Throwing
    // stands for a capture that timed out.
    backends::StallCheck check_pane_stall(const backends::PanePtr& pane, const backends::CheckPaneStallArgs& args) override {
        calls.push_back("check_pane_stall " + id_of(pane) + " " + args.role);
        if (failing_probes.contains(args.role)) throw BackendUnavailableError("capture-pane timed out");
        const backends::common::ScreenSignature seen =
            backends::common::agent_screen_signature(screens[args.role], agents::ClaudeAgent());
        return backends::common::stall_decision(args.previous, {.text = seen.text, .ready = seen.ready, .now = args.now},
                                                args.stall_after_seconds);
    }
    // Both refusals throw before the recording base class is reached, so a prompt that failed
    // leaves no send_role_prompt entry. An empty list of such calls means that nothing was typed,
    // not that nothing was tried.
    bool send_role_prompt(const std::string& role, const backends::PanePtr& pane,
                          const backends::SendRolePromptArgs& args) override {
        if (failing_prompts) throw BackendUnavailableError("paste timed out");
        if (without_agent.contains(role)) throw backends::AgentNotRunningError(role);
        return RecordingBackend::send_role_prompt(role, pane, args);
    }
    // Picks out one kind of notice, so that a test can count it even when a pass posts others
    // beside it.
    std::vector<backends::NotifyArgs> notifications_titled(const std::string& title) const {
        std::vector<backends::NotifyArgs> found;
        for (const auto& args : notifications) {
            if (args.title == title) found.push_back(args);
        }
        return found;
    }
    config::Template dummy{};
};

// The test framework builds a fresh fixture for each test, so clock, memory and recorded calls
// start empty. A test that loops over several cases shares them between cases and has to clear
// what matters by hand.
class WatchdogTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");
        // Files written by the tests get their times from the kernel, while ages are judged
        // against the fake clock. Starting the fake clock at the real time makes the two agree;
        // otherwise a file just written could look years old or lie in the future.
        clock.set_wall(clock::real().wall());
        // With this on, nudges are expected as "submit"; the test that passes auto_handoff false
        // to the idle handler expects "prefill" for the same text.
        backend.auto_handoff = true;
        backend.template_name = "default";
    }
    // Roles that only receive prompts here: their own screens are not under test.
    void pause(const std::string& role) { write(session(role + ".paused"), ""); }

    std::string root() const { return (sandbox.root() / "project").string(); }
    // Built anew for each pass, so anything one pass has to know about an earlier one must come
    // from memory or from the marker files.
    Watch watch() { return {.backend = backend, .root = root(), .instance = "i1", .clock = clock}; }
    // A name may hold a slash: "asks/q0.question" lands in a subdirectory, which write creates as
    // needed.
    std::string session(const std::string& name) const { return state::session_marker_dir(root(), "i1") + "/" + name; }
    bool has(const std::string& name) const { return fs::exists(session(name)); }
    // Reads in binary so that contents can be compared byte for byte. A missing file reads as an
    // empty string, so compare with a non-empty text, or use has, to tell whether a file is there.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Replaces the whole file and so stamps it with the current real time. A test that wants an
    // old marker must call age after this, not before.
    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Sets a file's time `seconds` away from the fake clock's wall time.
    void age(const std::string& path, double seconds) {
        // Positive seconds lie in the past. The cast drops the fraction, so a file can come out up
        // to a second older than asked; tests keep well clear of the thresholds, for example 700
        // against 600.
        const auto when = static_cast<time_t>(clock.wall() - seconds);
        // The call takes the access time first and the modification time second; both are set to
        // the same moment.
        const timespec times[2] = {{.tv_sec = when, .tv_nsec = 0}, {.tv_sec = when, .tv_nsec = 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Gives "role event" pairs in journal order. Entries that a test appended itself through
    // handoff_event are included, which is why many expected lists begin with "implementer
    // handoff".
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& entry : state::journal::read_journal(root(), "i1")) names.push_back(entry.role + " " + entry.event);
        return names;
    }
    // Journals a dispatch as if `from` had handed the item to `to`. The detail carries meaning:
    // "blocked:" entries are what the bounce tests count, and "expect=10m" sets a time limit. The
    // run id is fixed to "r1", so tests whose outcome depends on the current run set
    // backend.run_id to the same value.
    void handoff_event(const std::string& to, const std::string& from, const std::string& detail,
                       const std::optional<std::string>& item = "docs/x.md") {
        state::journal::append_event(root(), "i1",
                                     {.role = to, .event = "handoff", .item = item, .dispatched_by = from,
                                      .detail = detail, .run_id = "r1"},
                                     clock);
    }
    // Does not advance the clock itself. Two calls in a row look at the same moment, which is how
    // the tests check that a notice is not repeated.
    void pass() { _check_once(watch(), memory, options); }
    // An idle implementer whose ".done" was written long ago and never handed off to the (paused)
    // reviewer; the marker's path.
    std::string stale_implementer_done() {
        backend.add_pane("implementer");
        backend.add_pane("reviewer");
        pause("reviewer");
        backend.screens["implementer"] = READY_SCREEN;
        const std::string done = state::done_marker_path(root(), "implementer", "i1");
        write(done, "docs/x.md\n");
        // Must come after the write, which gave the file a fresh time. At 700 s the marker is past
        // the 600 s limit in options, so a single pass is enough to find it stale.
        age(done, 700);
        return done;
    }

    Backend backend;
    clock::FakeClock clock;
    // Carries screen observations from pass to pass. Assigning {} makes the next pass treat each
    // pane as seen for the first time, with its quiet time starting at zero.
    Memory memory;
    // Both limits are equal, so a stall and a silent completion come due at the same age, and what
    // tells them apart is the screen or the turn record.
    PassOptions options{.stall_after_seconds = 600, .idle_after_seconds = 600};
};

// ---- marker files ----------------------------------------------------------------------------

TEST_F(WatchdogTest, MarkersAreTimeLinesBesideTheRoleAndClearingAMissingOneIsFine) {
    // Without an instance the marker lies directly in the project's state directory; with one it
    // moves under s/ and the instance name. The suffix is joined to the role with a dot in both
    // cases.
    EXPECT_EQ(_marker_path(root(), "reviewer", std::nullopt, STALLED_SUFFIX), state::active_project_state_dir(root()) + "/reviewer.stalled");
    EXPECT_EQ(_marker_path(root(), "reviewer", "x", "silent-nudged"),
              state::active_project_state_dir(root()) + "/s/x/reviewer.silent-nudged");

    // A quarter second has an exact binary form, so the expected text shows that the fraction is
    // kept without depending on how a rounded value would print.
    clock.set_wall(1700000000.25);
    _write_marker(root(), "reviewer", "i1", STALLED_SUFFIX, clock);
    EXPECT_EQ(read(session("reviewer.stalled")), "1700000000.25\n");
    EXPECT_NO_THROW(_clear_marker(root(), "reviewer", "i1", SILENT_SUFFIX));

    // Writes the episode marker and both step markers, then clears the escalation. The steps go
    // and "silent" stays: forgetting how far the nudging went does not end the episode that is
    // still open.
    for (const char* suffix : {"silent", "silent-nudged", "silent-escalated"}) _write_marker(root(), "planner", "i1", suffix, clock);
    _clear_idle_escalation(root(), "planner", "i1");
    EXPECT_TRUE(has("planner.silent"));
    EXPECT_FALSE(has("planner.silent-nudged"));
    EXPECT_FALSE(has("planner.silent-escalated"));
}

TEST_F(WatchdogTest, TheLimitedMarkerRoundTripsByteForByteAndReadsNoneWhenUnusable) {
    const nlohmann::ordered_json payload =
        nlohmann::ordered_json::parse(R"({"detected_at": 1.5, "reset_at": null, "resume_at": 2.0, "resumed_at": null})");
    _write_limited_marker(root(), "reviewer", "i1", payload);
    // The file has a space after each comma and colon, which dump() does not produce, so the file
    // is compared with literal text and the value read back is compared through dump(). The
    // ordered JSON type keeps the keys in the order given.
    EXPECT_EQ(read(session("reviewer.limited")),
              R"({"detected_at": 1.5, "reset_at": null, "resume_at": 2.0, "resumed_at": null})");
    const auto back = _read_limited_marker(root(), "reviewer", "i1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dump(), payload.dump());

    EXPECT_EQ(_read_limited_marker(root(), "planner", "i1"), std::nullopt);  // no file
    // In turn: an empty file, one cut off in the middle, valid JSON that is not an object (an
    // array and a string), and bytes that are not UTF-8. Each counts as no marker and none of them
    // throws.
    for (const std::string content : {"", "{\"detected_at\": 1", "[1, 2]", "\"text\"", "\xff\xfe"}) {
        write(session("planner.limited"), content);
        EXPECT_EQ(_read_limited_marker(root(), "planner", "i1"), std::nullopt) << content;
    }
    fs::remove(session("planner.limited"));
    ASSERT_EQ(::mkfifo(session("planner.limited").c_str(), 0600), 0);  // never opened: it would block
    EXPECT_EQ(_read_limited_marker(root(), "planner", "i1"), std::nullopt);
    fs::remove(session("planner.limited"));
    // An object is handed back unchanged even when its fields are unknown or have the wrong type,
    // so a returned marker does not promise that detected_at is a number.
    write(session("planner.limited"), R"({"odd": [1], "detected_at": "soon"})");
    EXPECT_EQ(_read_limited_marker(root(), "planner", "i1")->dump(), R"({"odd":[1],"detected_at":"soon"})");
}

// ---- usage limits ----------------------------------------------------------------------------

class UsageLimitTest : public WatchdogTest {
protected:
    // Calls the handler without any screen reading. The marker is read back from disk for each
    // call, so an episode continues from one call to the next through the file alone. With limited
    // false there is no limit at all and reset_at is ignored.
    void handle(std::optional<double> reset_at, bool limited = true, bool auto_resume = true, double resume_after = 0.0) {
        _handle_usage_limit(watch(), {.role = "implementer",
                                      .pane = backend.pane_of("implementer"),
                                      .limit = limited ? std::optional(agents::UsageLimit{.reset_at = reset_at, .raw = "limit"})
                                                       : std::nullopt,
                                      .marker = _read_limited_marker(root(), "implementer", "i1"),
                                      .now = clock.wall(),
                                      .auto_resume = auto_resume,
                                      .resume_after_seconds = resume_after,
                                      .auto_handoff = backend.auto_handoff});
    }
    // Dereferences the optional without a check, so it may be called only while the marker file
    // exists.
    nlohmann::ordered_json marker() const { return *_read_limited_marker(root(), "implementer", "i1"); }
    // Counts prompts that went through; a nudge that threw is not among them.
    std::size_t nudges() const { return backend.calls_starting("send_role_prompt implementer").size(); }

    void SetUp() override {
        WatchdogTest::SetUp();
        backend.add_pane("implementer");
        // Has to follow the base SetUp, which sets the wall clock to the real time and would
        // overwrite this. All times in these tests count from 1000.
        clock.set_wall(1000.0);
    }
};

TEST_F(UsageLimitTest, FirstSightingMarksAndNotifiesThenTheResetTimeNudgesOnceAndTheCooldownJudges) {
    testing::LogCapture log;
    // Seen at 1000 with a reset at 1500 and no extra delay, so resume_at is 1500 + 0. resumed_at
    // stays null until a nudge has gone out.
    handle(1500.0);
    EXPECT_EQ(read(session("implementer.limited")),
              R"({"detected_at": 1000.0, "reset_at": 1500.0, "resume_at": 1500.0, "resumed_at": null})");
    EXPECT_THAT(events(), ElementsAre("implementer usage_limited"));
    ASSERT_EQ(backend.notifications.size(), 1u);
    EXPECT_EQ(backend.notifications[0].title, "zembrel: usage limit");
    EXPECT_EQ(backend.notifications[0].message, "'implementer' pane in " + root() + " hit a usage limit; will resume automatically.");
    EXPECT_EQ(log.count("Pane 'implementer' in workspace '" + root() + "' looks usage-limited - resuming around "), 1u);
    EXPECT_EQ(nudges(), 0u);

    clock.set_wall(1499.0);
    handle(1500.0);
    EXPECT_EQ(nudges(), 0u);
    clock.set_wall(1500.0);  // due from the very moment
    handle(1500.0);
    EXPECT_THAT(backend.calls_starting("send_role_prompt"),
                ElementsAre("send_role_prompt implementer B submit " + std::string(NUDGE)));
    EXPECT_EQ(marker()["resumed_at"], 1500.0);
    clock.set_wall(1559.0);
    handle(1500.0);  // within the cooldown: nothing, and never a second nudge
    EXPECT_EQ(nudges(), 1u);

    // The nudge went out at 1500 and the cooldown lasts 60 s: at 1559 even a limit still on screen
    // changes nothing, at 1560 the outcome is judged. The limit is gone, so the marker is removed
    // with no further journal entry or notification.
    clock.set_wall(1560.0);
    handle(std::nullopt, /*limited=*/false);
    EXPECT_FALSE(has("implementer.limited"));
    EXPECT_THAT(events(), ElementsAre("implementer usage_limited"));
    EXPECT_EQ(backend.notifications.size(), 1u);
}

TEST_F(UsageLimitTest, WithoutAResetTimeTheResumeFallsAnHourLaterAndAStillLimitedPaneStartsAgain) {
    // With no reset time the resume falls at 1000 + 3600 = 4600. The 120 s given here are not
    // added, since they apply to a known reset time, as the next check shows with 2000 + 120 =
    // 2120.
    handle(std::nullopt, true, true, /*resume_after=*/120.0);
    EXPECT_EQ(read(session("implementer.limited")),
              R"({"detected_at": 1000.0, "reset_at": null, "resume_at": 4600.0, "resumed_at": null})");
    EXPECT_EQ(_compute_resume_at(1000.0, 2000.0, 120.0), 2120.0);
    // A reset time of zero is a time like any other. Treating it as absent would give 4600 here
    // instead of 0.
    EXPECT_EQ(_compute_resume_at(1000.0, 0.0, 0.0), 0.0);

    // At 4600 the nudge goes out. At 4660 the 60 s cooldown is over and the limit is still there,
    // so the marker is written afresh with detected_at 4660 and the new reset time. The user gets
    // a differently worded notice, but the journal keeps its single entry.
    clock.set_wall(4600.0);
    handle(std::nullopt);
    clock.set_wall(4660.0);
    handle(9000.0);  // the banner is still there a minute after the prompt
    EXPECT_EQ(read(session("implementer.limited")),
              R"({"detected_at": 4660.0, "reset_at": 9000.0, "resume_at": 9000.0, "resumed_at": null})");
    ASSERT_EQ(backend.notifications.size(), 2u);
    EXPECT_EQ(backend.notifications[1].message,
              "'implementer' pane in " + root() + " is still usage-limited after a resume attempt.");
    EXPECT_THAT(events(), ElementsAre("implementer usage_limited"));
}

TEST_F(UsageLimitTest, AFailedNudgeIsRetriedAndWithoutAutoResumeTheEpisodeEndsOnceTheLimitIsGone) {
    testing::LogCapture log;
    handle(1500.0);
    clock.set_wall(1600.0);
    // A failed prompt must leave resumed_at null, because that field is what holds back a second
    // nudge. The next call, still at 1600, therefore tries again, and one nudge is counted for two
    // attempts.
    backend.failing_prompts = true;
    handle(1500.0);
    EXPECT_EQ(log.count("Failed to send resume nudge to 'implementer' - will retry"), 1u);
    EXPECT_EQ(marker()["resumed_at"], nullptr);
    backend.failing_prompts = false;
    handle(1500.0);
    EXPECT_EQ(nudges(), 1u);

    // Removing the marker and setting the clock back to 1000 starts a new episode, this time
    // without auto resume. The nudge sent above stays in the recorded calls, so the count at the
    // end is still one.
    _clear_marker(root(), "implementer", "i1", LIMITED_SUFFIX);
    clock.set_wall(1000.0);
    handle(1500.0, true, /*auto_resume=*/false);
    clock.set_wall(1600.0);
    handle(1500.0, true, false);  // still on screen: the episode waits
    EXPECT_TRUE(has("implementer.limited"));
    // With auto resume off there is no nudge and no cooldown to wait for: the marker goes as soon
    // as the limit is no longer shown.
    handle(std::nullopt, false, false);
    EXPECT_FALSE(has("implementer.limited"));
    EXPECT_EQ(nudges(), 1u);
}

// ---- stalls ----------------------------------------------------------------------------------

TEST_F(WatchdogTest, AStallIsReportedOncePerEpisodeToTheDispatcherAndAPauseEndsTheEpisode) {
    // Matches the run id that handoff_event writes, so the dispatch just below belongs to the
    // current run and names the conductor as the one to tell.
    backend.run_id = "r1";
    handoff_event("implementer", "conductor", "done:docs/x.md");
    backend.add_pane("conductor");
    backend.add_pane("implementer");
    pause("conductor");
    backend.screens["implementer"] = BUSY_SCREEN;

    pass();
    // The first pass only records the screen. At 599 s the quiet is one second short of the 600 s
    // limit; at 600 it is reached, so the limit itself already counts as a stall.
    clock.advance(599);
    pass();
    EXPECT_FALSE(has("implementer.stalled"));
    clock.advance(1);
    pass();
    EXPECT_TRUE(has("implementer.stalled"));
    const std::string prompt =
        "send_role_prompt conductor B submit [supervision] 'implementer' looks stalled or has crashed - you dispatched "
        "this item to it. Check on it: ping it, bounce it formally, escalate to the user, or decide to wait.";
    EXPECT_THAT(backend.calls_starting("send_role_prompt"), ElementsAre(prompt));
    // The stalled marker keeps the episode from being reported again at 900 s. The conductor has a
    // pane, so the prompt goes there and no desktop notification is posted.
    clock.advance(300);
    pass();
    EXPECT_THAT(events(), ElementsAre("implementer handoff", "implementer stalled"));
    EXPECT_EQ(backend.calls_starting("send_role_prompt").size(), 1u);
    EXPECT_THAT(backend.notifications, IsEmpty());

    write(session("implementer.paused"), "");
    pass();
    EXPECT_FALSE(has("implementer.stalled"));
    // The clock does not move between lifting the pause and the next pass, so the quiet time
    // gathered earlier still counts and the report comes at once rather than after another 600 s.
    fs::remove(session("implementer.paused"));
    pass();  // the same frozen screen: a new episode, reported again
    EXPECT_THAT(events(), ElementsAre("implementer handoff", "implementer stalled", "implementer stalled"));
    EXPECT_EQ(backend.calls_starting("send_role_prompt").size(), 2u);
}

// An agent that exits after the build leaves its pane to a shell, which may draw the agent's
// glyph. The watchdog keeps no verdict of its own about it, whatever its record names (a process
// that ended, or a number handed on to another process): no turn record, no marker, no notice. It
// watches the pane by its screen as any other, and what it would type there is refused.
TEST_F(WatchdogTest, AnAgentThatExitedGetsNoVerdictOfItsOwnAndNothingIsTypedIntoItsPane) {
    backend.add_pane("implementer");
    backend.screens["implementer"] = "~/project on main\n\xe2\x9d\xaf ";
    backend.without_agent.insert("implementer");
    // Work handed over is what makes a quiet pane a candidate for the idle nudge. Without it,
    // finding nothing typed would prove little, since the watchdog would have no reason to type.
    handoff_event("implementer", "conductor", "done:docs/x.md");
    const std::string pid_path = backends::common::agent_pid_path(root(), "i1", "implementer");
    // The child ends at once through _exit, which skips the exit handlers and buffered output it
    // inherited from the test process. waitpid then collects it, so its number no longer names a
    // running process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The second value is the test process itself: certainly alive, and certainly not the agent.
    for (const pid_t recorded : {child, ::getpid()}) {
        SCOPED_TRACE(recorded == child ? "a process that ended" : "another live process");
        write(pid_path, std::to_string(recorded) + "\n");
        testing::LogCapture logs;
        // Passes 700 s apart, each gap longer than both limits, so that a stall, a nudge and a
        // later escalation would all have time to come due.
        for (int i = 0; i < 4; ++i) {
            pass();
            clock.advance(700);
        }
        EXPECT_EQ(state::panestate::read(root(), "i1", {.role = "implementer", .now = clock.wall()}).verdict, "unknown");
        EXPECT_FALSE(has("implementer.turn"));
        EXPECT_FALSE(has("implementer.not-running"));
        EXPECT_THAT(backend.notifications_titled("zembrel: agent exited"), IsEmpty());
        EXPECT_EQ(logs.count("has exited"), 0u);
        EXPECT_THAT(backend.calls_starting("send_role_prompt implementer"), IsEmpty());
    }
}

TEST_F(WatchdogTest, AStallWithoutDispatcherIsNotifiedAndABusyTurnRecordSilencesIt) {
    backend.add_pane("chief");
    backend.add_pane("planner");
    backend.screens["chief"] = BUSY_SCREEN;
    backend.screens["planner"] = BUSY_SCREEN;
    // Both panes show the same frozen screen and differ only in this record. It is 600 s old at
    // the second pass and still counts, so the planner is taken to be working while the chief is
    // reported.
    state::panestate::record(root(), "i1", {.role = "planner", .verdict = "busy"}, clock);

    pass();
    clock.advance(600);
    pass();
    EXPECT_TRUE(has("chief.stalled"));
    EXPECT_FALSE(has("planner.stalled"));
    EXPECT_THAT(events(), ElementsAre("chief stalled"));
    // Nobody dispatched work to the chief, so the notice goes to the user. It carries the root and
    // the instance as well as the text.
    ASSERT_EQ(backend.notifications.size(), 1u);
    EXPECT_EQ(backend.notifications[0].title, "zembrel: possible stall");
    EXPECT_EQ(backend.notifications[0].message, "'chief' pane in " + root() + " looks stalled or has crashed.");
    EXPECT_EQ(backend.notifications[0].marker, root());
    EXPECT_EQ(backend.notifications[0].instance, "i1");
}

// The agent programs keep their input line on screen while a turn runs and count its seconds on
// the busy line: such a turn is never idle, and one whose screen moves only by its counters stalls.
std::string running_turn(int seconds, const char* spinner) {
    // The seconds appear twice, on the tool line and on the busy line, and the spinner is the
    // third part that varies. Two screens built with other values but otherwise alike must count
    // as the same screen.
    return "Claude Code\n\n\xe2\x9d\xaf fix it\n\xe2\x97\x8f Bash(make test) \xc2\xb7 " + std::to_string(seconds) +
           "s\n" + spinner + " Harmonizing\xe2\x80\xa6 (" + std::to_string(seconds) +
           "s \xc2\xb7 \xe2\x86\x93 5 tokens)\n\xe2\x94\x80\xe2\x94\x80\n\xe2\x9d\xaf \n\xe2\x94\x80\xe2\x94\x80\n"
           "  \xe2\x8f\xb5\xe2\x8f\xb5 accept edits on \xc2\xb7 esc to interrupt\n";
}

TEST_F(WatchdogTest, AHungTurnIsStalledNeverIdleAndARunningOneNeither) {
    backend.run_id = "r1";
    handoff_event("implementer", "conductor", "done:docs/x.md");
    backend.add_pane("conductor");
    backend.add_pane("implementer");
    pause("conductor");

    backend.screens["implementer"] = running_turn(3, "\xe2\x9c\xbb");
    pass();
    clock.advance(700);
    // The same turn, 700 s on: only its counters and its spinner moved.
    backend.screens["implementer"] = running_turn(703, "\xc2\xb7");
    pass();
    EXPECT_TRUE(has("implementer.stalled"));
    EXPECT_FALSE(has("implementer.silent"));
    EXPECT_THAT(events(), ElementsAre("implementer handoff", "implementer stalled"));
    EXPECT_THAT(backend.calls_starting("send_role_prompt implementer"), IsEmpty());

    // A turn that shows new output is working: neither stalled nor idle.
    _clear_marker(root(), "implementer", "i1", STALLED_SUFFIX);
    // Dropping the marker alone would not be enough: the old observation in memory already holds
    // 700 s of quiet, so the second part starts with an empty memory.
    memory = {};
    // Passes fall at 0, 300, 600 and 900 s, and each shows a longer first line. The quiet time
    // starts over with each change and does not get past 300 s, although the turn as a whole runs
    // longer than the 600 s limit.
    for (int step = 0; step < 4; ++step) {
        backend.screens["implementer"] = "line " + std::string(static_cast<std::size_t>(step + 1), 'x') + "\n" +
                                         running_turn(800 + step * 300, "\xe2\x9c\xbb");
        pass();
        clock.advance(300);
    }
    EXPECT_FALSE(has("implementer.stalled"));
    EXPECT_FALSE(has("implementer.silent"));
    EXPECT_THAT(backend.calls_starting("send_role_prompt implementer"), IsEmpty());
}

TEST_F(WatchdogTest, APaneThatNeverHadATurnIsNoSilentCompletion) {
    backend.add_pane("implementer");
    backend.screens["implementer"] = READY_SCREEN;
    // Passes at 0, 700 and 1400 s: the pane is ready and quiet for well over the limit, yet with
    // no hand-off and no turn record there is no turn that could have ended.
    pass();
    clock.advance(700);
    pass();
    clock.advance(700);
    pass();
    EXPECT_FALSE(has("implementer.silent"));
    EXPECT_THAT(backend.calls_starting("send_role_prompt"), IsEmpty());

    // Once work was handed to it, the same quiet is a turn that ended without its marker.
    handoff_event("implementer", "planner", "done:docs/x.md");
    // Needs no further advance of the clock, because the 1400 s of quiet already observed count as
    // soon as the journal shows work for the role.
    pass();
    EXPECT_TRUE(has("implementer.silent"));
    EXPECT_THAT(backend.calls_starting("send_role_prompt"),
                ElementsAre("send_role_prompt implementer B submit " + std::string(IDLE_NUDGE)));

    // A turn its agent's hooks recorded counts too.
    backend.add_pane("researcher");
    // This pane is new to memory, so the next pass is its first observation and the clock must
    // pass 600 s again before it can count as silent.
    backend.screens["researcher"] = READY_SCREEN;
    state::panestate::record(root(), "i1", {.role = "researcher", .verdict = "idle", .detail = "Stop"}, clock);
    pass();
    clock.advance(700);
    pass();
    EXPECT_TRUE(has("researcher.silent"));
}

TEST_F(WatchdogTest, OnePaneThatFailsDoesNotBlindThePassToTheOthers) {
    testing::LogCapture log;
    backend.add_pane("implementer");
    backend.add_pane("chief");
    backend.screens["chief"] = BUSY_SCREEN;
    backend.failing_probes.insert("implementer");
    pass();
    clock.advance(600);
    pass();
    // One line for each of the two passes, both from the implementer. The chief needs its
    // observation from both passes to reach 600 s, so a failure that ended a pass early would lose
    // its stall.
    EXPECT_EQ(log.count("Watchdog poll failed - continuing"), 2u);
    EXPECT_TRUE(has("chief.stalled"));
}

TEST_F(WatchdogTest, TheLoopLogsWhatItWatchesSleepsOnItsClockAndOutlivesAFailedPass) {
    testing::LogCapture log;
    backend.add_pane("chief");
    backend.screens["chief"] = BUSY_SCREEN;
    backend.failing_probes.insert("chief");
    const double start = clock.monotonic();
    // The number of passes bounds the loop, which makes it testable. Only the stall limit is
    // given, and the log line shows that the silent-completion limit takes the same 90 s.
    run_watchdog(watch(), {.interval_seconds = 30, .stall_after_seconds = 90, .passes = 3});
    EXPECT_EQ(log.count("Watching '" + root() + "' every 30s (stall after 90s, silent completion after 90s)"), 1u);
    EXPECT_EQ(log.count("Watchdog poll failed - continuing"), 3u);
    // Three passes with 30 s each make 90, so the loop sleeps after the last pass too. Measured on
    // the monotonic clock, which setting the wall time is not meant to disturb.
    EXPECT_EQ(clock.monotonic() - start, 90.0);
}

// ---- silent completions ----------------------------------------------------------------------

TEST_F(WatchdogTest, SilentEpisodesNudgeThenEscalateThenOnlyJournal) {
    const backends::PanePtr pane = backend.add_pane("implementer");
    backend.add_pane("conductor");
    const Escalation escalation{.dispatcher = "conductor", .agents_by_role = {}, .auto_handoff = false};
    // The first call opens an episode and acts on it, and the second finds the silent marker and
    // does nothing. Removing only that marker ends the episode while the nudged and escalated
    // markers stay, and these decide what the next episode does.
    const auto episode = [&] {
        _handle_idle_completion(watch(), "implementer", pane, escalation);
        _handle_idle_completion(watch(), "implementer", pane, escalation);  // the same episode
        _clear_marker(root(), "implementer", "i1", SILENT_SUFFIX);
    };

    // Three episodes take three steps: the role itself is nudged, then the dispatcher is told,
    // then only the journal grows. With auto_handoff false both prompts are left unsubmitted.
    episode();
    EXPECT_THAT(backend.calls_starting("send_role_prompt"),
                ElementsAre("send_role_prompt implementer B prefill " + std::string(IDLE_NUDGE)));
    EXPECT_TRUE(has("implementer.silent-nudged"));
    episode();
    EXPECT_THAT(backend.calls_starting("send_role_prompt conductor"),
                ElementsAre("send_role_prompt conductor C prefill [supervision] 'implementer' finished and is idle with "
                            "no handoff - you dispatched this item to it. Check on it: ping it, bounce it formally, "
                            "escalate to the user, or decide to wait."));
    episode();
    EXPECT_EQ(backend.calls_starting("send_role_prompt").size(), 2u);
    EXPECT_THAT(backend.notifications, IsEmpty());
    EXPECT_THAT(events(), ElementsAre("implementer idle", "implementer idle", "implementer idle"));

    // No dispatcher pane: the user hears of the second episode.
    _clear_idle_escalation(root(), "implementer", "i1");
    episode();
    _handle_idle_completion(watch(), "implementer", pane, {.dispatcher = "chief"});
    ASSERT_EQ(backend.notifications.size(), 1u);
    EXPECT_EQ(backend.notifications[0].title, "zembrel: no handoff");
    EXPECT_EQ(backend.notifications[0].message, "'implementer' pane in " + root() +
                                                    " finished but handed nothing off - it may have skipped its "
                                                    "completion marker.");
}

TEST_F(WatchdogTest, ATurnHookStopWithoutMarkerIsNudgedOnTheFirstPassAndAMarkerEndsIt) {
    backend.add_pane("implementer");
    backend.screens["implementer"] = BUSY_SCREEN;
    // The record outweighs the busy screen: a turn that ended without a marker is known for
    // certain, so the nudge goes out on the first pass without waiting for 600 s of quiet.
    state::panestate::record(root(), "i1",
                             {.role = "implementer", .verdict = "idle", .detail = std::string(state::panestate::NO_MARKER)},
                             clock);
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt"),
                ElementsAre("send_role_prompt implementer B submit " + std::string(IDLE_NUDGE)));
    EXPECT_TRUE(has("implementer.silent"));

    write(state::done_marker_path(root(), "implementer", "i1"), "docs/x.md\n");
    // Marks the file just written, so it must follow the write. With the work handed off, both the
    // episode and its nudge are forgotten, and a later silent turn starts again with a nudge to
    // the role.
    handoff::_mark_handed_off(state::done_marker_path(root(), "implementer", "i1"));
    pass();
    EXPECT_FALSE(has("implementer.silent"));
    EXPECT_FALSE(has("implementer.silent-nudged"));
}

// ---- undelivered hand-offs -------------------------------------------------------------------

TEST_F(WatchdogTest, AnUndeliveredHandoffIsRetriedOncePerMarkerWrite) {
    testing::LogCapture log;
    backend.template_name.reset();  // no template: the reviewer's pane cannot be opened
    backend.add_pane("implementer");
    backend.screens["implementer"] = READY_SCREEN;
    const std::string done = state::done_marker_path(root(), "implementer", "i1");
    write(done, "docs/x.md\n");
    age(done, 700);

    pass();  // the retry delivers nothing
    EXPECT_TRUE(has("implementer.handoff-retried"));
    EXPECT_EQ(log.count("'implementer' in workspace '" + root() +
                        "' (instance 'i1') wrote a completion marker that was never handed off - retrying the handoff."),
              1u);
    ASSERT_EQ(backend.notifications_titled("zembrel: implementer handoff stalled").size(), 1u);
    EXPECT_EQ(backend.notifications_titled("zembrel: implementer handoff stalled")[0].message,
              "'implementer' in " + root() +
                  " wrote its completion marker, but the handoff never went out and retrying it failed. Nothing is "
                  "running this item - the run is stalled. Rebuild the workspace to restore its panes.");
    // The same marker write is neither retried nor reported again, however often the watchdog
    // comes by.
    pass();
    EXPECT_EQ(backend.notifications_titled("zembrel: implementer handoff stalled").size(), 1u);

    // The role writes its marker again and that hand-off gets stuck too: a new retry, a new report.
    write(done, "docs/y.md\n");
    // The first write was dated 700 s before the start; this one is dated 700 - 650 = 50 s after
    // it. It is thus a different write and still older than 600 s, and both are needed for a
    // second retry.
    clock.advance(700);
    age(done, 650);
    pass();
    EXPECT_EQ(backend.notifications_titled("zembrel: implementer handoff stalled").size(), 2u);
    EXPECT_EQ(log.count("retrying the handoff."), 2u);
}

// The retry waits on the hand-off lock behind a Stop hook, which delivers the marker meanwhile:
// nothing is stalled, and nothing is said or typed.
TEST_F(WatchdogTest, ARetryThatFindsTheMarkerHandedOffBehindTheLockSaysNothing) {
    const std::string done = stale_implementer_done();
    // Taken before the pass begins, so the retry finds the lock busy and has to wait for it.
    std::optional<files::FileLock> hook = files::FileLock::acquire(handoff::_handoff_lock_path(root(), "implementer", "i1"));
    ASSERT_TRUE(hook);
    testing::LogCapture log;
    // The hook delivers while the retry waits for its lock.
    testing::SteppingClock waiting;
    waiting.set_wall(clock.wall());
    waiting.on_sleep = [&](int) {
        // The wait may sleep more than once, and the delivery must happen only the first time.
        if (!hook) return;
        // Marked before the lock is let go. In the other order there would be a moment when the
        // lock is free and the marker still looks undelivered.
        handoff::_mark_handed_off(done);
        hook.reset();
    };
    // Does not use pass(), which would hand over the ordinary fake clock and so never reach
    // on_sleep.
    _check_once({.backend = backend, .root = root(), .instance = "i1", .clock = waiting}, memory, options);
    // The retry began, and waited on the lock.
    EXPECT_EQ(log.count("retrying the handoff."), 1u);
    EXPECT_FALSE(hook.has_value());
    EXPECT_TRUE(has("implementer.handoff-retried"));
    EXPECT_THAT(backend.calls_starting("send_role_prompt"), IsEmpty());
    EXPECT_THAT(backend.notifications_titled("zembrel: implementer handoff stalled"), IsEmpty());
    EXPECT_THAT(backend.calls_starting("notify"), IsEmpty());
}

// The retry obeys the hand-off's rule: a prompt that left the destination's input is never typed
// again. Its turn seen since, the hand-off is recorded; else the report says what happened and
// where to look (the turn record that cannot be read named), and the retry is not repeated.
TEST_F(WatchdogTest, TheRetryOfAPromptThatLeftTheInputTypesNothing) {
    for (const bool turn_since : {false, true}) {
        SCOPED_TRACE(turn_since ? "a turn since" : "no turn to be seen");
        // Both cases share one fixture, so markers, panes and recorded calls are cleared here.
        // Clearing the panes matters because stale_implementer_done adds them again. The clock and
        // the memory carry over.
        fs::remove_all(state::session_marker_dir(root(), "i1"));
        backend.role_panes.clear();
        backend.calls.clear();
        backend.notifications.clear();
        const std::string done = stale_implementer_done();
        struct stat info{};
        ASSERT_EQ(::stat(done.c_str(), &info), 0);
        // The modification time in nanoseconds tells which write of the marker the sent prompt
        // belongs to. It is read after age has changed it; a value taken earlier would name a
        // different write. The LL suffix keeps the product in 64 bits.
        const long long written_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
        // The prompt was sent 650 s ago, after the marker was written 700 s ago and before the
        // turn recorded now. That order is what makes the turn count as having started since the
        // prompt.
        handoff::_mark_prompt_left(done, written_ns, {.destination_role = "reviewer", .sent_at = clock.wall() - 650});
        const std::string turn = state::turn_marker_path(root(), "reviewer", "i1");
        if (turn_since) {
            state::panestate::record(root(), "i1", {.role = "reviewer", .verdict = "busy"}, clock);
        } else {
            // A directory in the place of the turn record makes reading it fail, even for a user
            // whom permission bits would not stop. The report has to quote that failure.
            fs::create_directories(turn);
        }

        pass();
        EXPECT_THAT(backend.calls_starting("send_role_prompt"), IsEmpty());
        EXPECT_TRUE(has("implementer.handoff-retried"));
        EXPECT_EQ(handoff::_marker_present_and_handed(done), turn_since);
        const auto stalled = backend.notifications_titled("zembrel: implementer handoff stalled");
        if (turn_since) {
            EXPECT_THAT(stalled, IsEmpty());
            continue;
        }
        ASSERT_EQ(stalled.size(), 1u);
        EXPECT_EQ(stalled[0].message, "'implementer' in " + root() +
                                          " wrote its completion marker, and its prompt left the input of 'reviewer', "
                                          "but no turn was seen starting there (its turn record cannot be read: "
                                          "Refusing to read '" + turn + "': it is a directory, not a regular file). It is not typed "
                                          "again: look at that pane, and re-send the prompt by hand if it is idle.");
        pass();
        EXPECT_THAT(backend.calls_starting("send_role_prompt"), IsEmpty());
        EXPECT_EQ(backend.notifications_titled("zembrel: implementer handoff stalled").size(), 1u);
    }
}

// A hand-off lost to an interrupt the hand-off itself sent (a clear that reached the pane whose
// Stop hook carried it) leaves Claude Code's "Interrupted" line on screen. That is no user's
// interrupt: the marker is still retried. An interrupt with no such record, or after a turn the
// pane started since, is the user's, and the pane is left alone.
TEST_F(WatchdogTest, AnInterruptTheHandOffSentDoesNotStopTheRetryOfTheHandOffItCost) {
    const std::string interrupted = "Claude Code\n\n  \u23bf  Interrupted \u00b7 What should Claude do instead?\n\u276f \n";
    backend.add_pane("conductor");
    backend.add_pane("implementer");
    backend.screens["conductor"] = interrupted;
    // Gives _record_tool_interrupt the same backend, root, instance and clock as the passes, so
    // the record it leaves is one they will find.
    const handoff::Context tool{.backend = backend, .root = root(), .instance = "i1", .clock = clock};
    struct Case {
        const char* name;
        bool tool_interrupt;
        bool turn_since;
        bool retried;
    };
    for (const Case& c : {Case{"the tool's interrupt", true, false, true}, Case{"the user's interrupt", false, false, false},
                          Case{"the user's, in a turn after the tool's", true, true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state::session_marker_dir(root(), "i1"));
        // Repeated for each case, because clearing the session directory just above also removed
        // the pause.
        pause("implementer");
        backend.calls.clear();
        state::panestate::record(root(), "i1", {.role = "conductor", .verdict = "idle", .detail = "Stop"}, clock);
        // The steps of one second put the events in a strict order: the turn's end, then the
        // tool's interrupt, then a new turn if there is one. With equal times it would not be
        // clear which interrupt the screen shows.
        clock.advance(1);
        if (c.tool_interrupt) handoff::_record_tool_interrupt(tool, "conductor");
        clock.advance(1);
        if (c.turn_since) state::panestate::record(root(), "i1", {.role = "conductor", .verdict = "busy"}, clock);
        const std::string done = state::done_marker_path(root(), "conductor", "i1");
        // The route line names where the conductor's work goes, so a retry that succeeds types one
        // prompt to the implementer and marks the file as handed off.
        write(done, "route: implementer\ndocs/planning/a.md\n");
        age(done, 700);

        pass();
        EXPECT_EQ(has("conductor.handoff-retried"), c.retried);
        EXPECT_EQ(handoff::_marker_present_and_handed(done), c.retried);
        EXPECT_EQ(backend.calls_starting("send_role_prompt").size(), c.retried ? 1u : 0u);
    }
}

// ---- run-complete backstop -------------------------------------------------------------------

TEST_F(WatchdogTest, AnIdleReviewerAfterAResolvedRunGetsTheMissingRunCompleteMarker) {
    backend.add_pane("chief");
    backend.add_pane("reviewer");
    backend.screens["chief"] = READY_SCREEN;
    backend.screens["reviewer"] = READY_SCREEN;
    // The entry is appended and then resolved through the id it was given, so the run has recorded
    // deferred work and none of it is open.
    const std::string id = state::deferrals::append_entry(
        root(), "i1", {.role = "implementer", .kind = "deferred", .summary = "later", .pointer = "docs/x.md"}, clock);
    state::deferrals::resolve_entry(root(), "i1", id, clock);

    pass();
    EXPECT_FALSE(has("run.complete"));  // not idle long enough yet
    // Exactly 600 s after the first observation is enough. The marker is written and marked as
    // notified, and the chief gets one prompt that is left unsubmitted even though auto_handoff is
    // on. Another 600 s later it is not told again.
    clock.advance(600);
    pass();
    EXPECT_EQ(read(session("run.complete")), "(watchdog backstop - reviewer forgot to write this marker)\n");
    EXPECT_TRUE(handoff::_already_notified(session("run.complete")));
    EXPECT_THAT(backend.calls_starting("send_role_prompt chief B prefill [run complete]"), ::testing::SizeIs(1));
    clock.advance(600);
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt chief"), ::testing::SizeIs(1));

    // A conductor-led run is the conductor's to finish.
    fs::remove(session("run.complete"));
    // Removing run.complete puts the reviewer back where the backstop acted before. The
    // conductor-run marker alone changes the finishing role, so the reviewer's long quiet no
    // longer completes the run.
    write(session("conductor-run"), "");
    pass();
    EXPECT_FALSE(has("run.complete"));
    EXPECT_EQ(_run_complete_finishing_role(root(), "i1"), "conductor");
}

// ---- item supervision ------------------------------------------------------------------------

TEST(WatchdogSupervision, ItemKeysAndExpectations) {
    // The key becomes part of the file names that record which notices were sent. If its form
    // changed, notices already recorded would look unsent.
    EXPECT_EQ(_item_key("abc"), "a9993e364706816a");
    // A bare number means seconds, the unit may be in either case, and spaces around the number
    // and the unit are ignored. Refused are two units together, a sign, a dot without digits on
    // both sides, an unknown unit word and an exponent. "0" is a valid expectation of zero, which
    // differs from having none.
    const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases{
        {"90", 90.0},     {"10m", 600.0}, {"0.5m", 30.0},  {"1h", 3600.0},      {" 2 M ", 120.0},
        {"1d", 86400.0},  {"0", 0.0},     {"1h30m", {}},   {"-5m", {}},         {".5h", {}},
        {"5.", {}},       {"5 min", {}},  {"1e3", {}},     {"", {}},            {std::nullopt, {}},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_expect_seconds(text), seconds) << text.value_or("none");
}

TEST_F(WatchdogTest, TheBounceBreakerTellsTheChiefOncePerCountAndTheOverrunTheDispatcherOncePerDispatch) {
    backend.run_id = "r1";
    backend.add_pane("chief");
    backend.add_pane("conductor");
    pause("chief");
    pause("conductor");
    // Only this first dispatch states an expectation. The later ones bring the item back without
    // one, and the 10 minutes still apply to it. The item stays docs/x.md throughout, whatever
    // path the detail names.
    handoff_event("implementer", "conductor", "done:docs/x.md expect=10m");
    handoff_event("reviewer", "implementer", "done:docs/impl.md");
    handoff_event("implementer", "reviewer", "blocked:docs/r1.md");
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt"), IsEmpty());

    // The second "blocked:" brings the count to the threshold of 2. The second pass stays silent
    // because the file holds the count last told, "2"; a third bounce no longer matches it and is
    // told again.
    handoff_event("implementer", "reviewer", "blocked:docs/r2.md");
    pass();
    pass();
    const std::string breaker =
        "send_role_prompt chief B submit [supervision] item currently held by 'implementer' has bounced 2 time(s) "
        "between roles without landing (breaker threshold 2). Route it to analyst at the max tier with the full bounce "
        "history attached, or escalate to the user.";
    EXPECT_THAT(backend.calls_starting("send_role_prompt"), ElementsAre(breaker));
    EXPECT_EQ(read(_breaker_notified_path(root(), "i1", "docs/x.md")), "2");
    handoff_event("implementer", "reviewer", "blocked:docs/r3.md");
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt chief")[1], HasSubstr("has bounced 3 time(s)"));

    backend.calls.clear();
    // The journal entries were all written at the same fake time, so their age is now exactly the
    // 600 s of "10m". The comparison is strict, unlike the stall limit, and the overrun is told
    // one second later.
    clock.advance(600);  // exactly the expectation: not over it yet
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt"), IsEmpty());
    clock.advance(1);
    pass();
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt"),
                ElementsAre("send_role_prompt conductor C submit [supervision] item held by 'implementer' has exceeded "
                            "its expected 10m. Check on it: ping the role, demand an answer, bounce it formally, "
                            "escalate to the user, or decide to wait."));

    // A finished run is not supervised.
    write(session("run.complete"), "docs/review.md\n");
    // A fourth bounce would be news to the breaker if the run were still supervised. The final
    // check looks only for supervision prompts, because the chief may be told other things about a
    // finished run.
    handoff_event("implementer", "reviewer", "blocked:docs/r4.md");
    backend.calls.clear();
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt chief B submit [supervision]"), IsEmpty());
}

TEST_F(WatchdogTest, ARunWithoutAnItemIsKeyedByItsRunId) {
    backend.run_id = "r1";
    backend.add_pane("chief");
    pause("chief");
    handoff_event("planner", "chief", "done:", std::nullopt);
    // With no item, the bounces are gathered under "run:" and the run id. The two "blocked:"
    // entries reach the threshold of 2, and the chief is told once.
    handoff_event("planner", "principal", "blocked:", std::nullopt);
    handoff_event("planner", "principal", "blocked:", std::nullopt);
    pass();
    EXPECT_EQ(read(_breaker_notified_path(root(), "i1", "run:r1")), "2");
    EXPECT_EQ(backend.calls_starting("send_role_prompt chief").size(), 1u);
}

// ---- lane drift ------------------------------------------------------------------------------

TEST_F(WatchdogTest, LaneDriftIsLeftUnsubmittedForTheConductorOncePerSession) {
    backend.add_pane("conductor");
    // Blank lines, text that is not JSON, a JSON array and an empty role are skipped, and spaces
    // around an object do no harm. That leaves three denials for the implementer and one for the
    // reviewer.
    write(session("guard-denials.jsonl"),
          "{\"role\": \"implementer\"}\n\n  {\"role\": \"implementer\", \"path\": \"a\"}  \nnot json\n[1]\n"
          "{\"role\": \"\"}\n{\"role\": \"implementer\"}\n{\"role\": \"reviewer\"}\n");
    // Three question files count for their asker. The reply names the same asker but is not a
    // question, so the total stays at three.
    for (int i = 0; i < 3; ++i) write(session("asks/q" + std::to_string(i) + ".question"), R"({"asker": "reviewer"})");
    write(session("asks/q9.reply"), R"({"asker": "reviewer"})");
    ASSERT_EQ(::mkfifo(session("asks/q8.question").c_str(), 0600), 0);  // skipped, not waited on
    EXPECT_EQ(lane_drift_summary(root(), "i1"),
              "Possible lane drift this run: implementer (3 guard denial(s), 0 ask(s)); reviewer (1 guard denial(s), "
              "3 ask(s)).");
    pass();
    // The second pass finds the notified marker and types nothing. The note is left unsubmitted
    // although auto_handoff is on.
    pass();
    EXPECT_THAT(backend.calls_starting("send_role_prompt"),
                ElementsAre("send_role_prompt conductor B prefill " + *lane_drift_summary(root(), "i1")));
    EXPECT_TRUE(has("lane-drift.notified"));
}

// ---- a pane another writer keeps -------------------------------------------------------------

// Another of the tool's writers kept the pane past the lock's wait: the notice was not typed, so
// it is not recorded as done. A notice with a fallback for a missing pane takes that fallback;
// one without is typed on a later pass once the pane is free, and then counts as done.
TEST_F(WatchdogTest, ANoticeThePaneWasTooBusyForIsNotRecordedDone) {
    struct Case {
        const char* name;
        std::string held_role;
        std::function<void()> setup;
        std::function<void()> act;
        std::string typed;        // the notice, once the pane is free
        std::string done_marker;  // what records it done ("" for a fallback)
        std::string fallback;     // the notification posted while the pane was kept
    };
    // Added in this order because the expected prompts name the panes: the implementer is B, the
    // conductor C and the chief D.
    const backends::PanePtr implementer = backend.add_pane("implementer");
    backend.add_pane("conductor");
    backend.add_pane("chief");
    const Escalation to_conductor{.dispatcher = "conductor"};
    // The cases run in this order in one session directory, and what an earlier case leaves there
    // stays. The lambdas capture by reference, so each acts on the state at the time it is called.
    const Case cases[] = {
        {"the idle nudge", "implementer", [] {},
         [&] { _handle_idle_completion(watch(), "implementer", implementer, to_conductor); },
         "send_role_prompt implementer B submit " + std::string(IDLE_NUDGE), "implementer.silent-nudged", ""},
        {"a stall's escalation", "conductor", [] {},
         [&] { _handle_stall(watch(), "implementer", to_conductor); }, "", "", "zembrel: possible stall"},
        {"the lane-drift note", "conductor",
         [&] {
             write(session("guard-denials.jsonl"),
                   "{\"role\": \"reviewer\"}\n{\"role\": \"reviewer\"}\n{\"role\": \"reviewer\"}\n");
         },
         [&] { _check_lane_drift(watch()); },
         "send_role_prompt conductor C prefill Possible lane drift this run: reviewer (3 guard denial(s), 0 ask(s)).",
         "lane-drift.notified", ""},
        {"the bounce breaker", "chief", [] {},
         [&] {
             // The item state is built by hand: two bounces meet the threshold, and with no item
             // path given the notice is recorded under the run's key.
             state::journal::ItemState item{};
             item.bounces = 2;
             item.holder = "implementer";
             _check_bounce_breaker(watch(), {.state = item, .run_id = "r1"}, {}, true);
         },
         "send_role_prompt chief D submit [supervision] item currently held by 'implementer' has bounced 2 time(s) "
         "between roles without landing (breaker threshold 2). Route it to analyst at the max tier with the full "
         "bounce history attached, or escalate to the user.",
         "supervision/" + _item_key("run:r1") + ".breaker-notified", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        backend.calls.clear();
        backend.notifications.clear();
        // Holds the pane of the role that should receive the notice, which in the stall case is
        // the dispatcher and not the stalled role. It goes out of scope with the case, so the next
        // one starts with its panes free.
        testing::PaneHeldElsewhere other(root(), "i1", c.held_role);
        ASSERT_TRUE(other.held());
        c.act();
        EXPECT_THAT(backend.calls_starting("send_role_prompt"), IsEmpty());
        if (!c.done_marker.empty()) {
            EXPECT_FALSE(has(c.done_marker));
        }
        std::vector<std::string> titles;
        for (const auto& notification : backend.notifications) titles.push_back(notification.title);
        EXPECT_EQ(titles, c.fallback.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fallback});
        // A case with a fallback ends here: the user has been told, so nothing remains to be typed
        // later.
        if (c.typed.empty()) continue;
        other.release();
        // For the idle nudge this is a second call within the same episode. Such a call does
        // nothing after a nudge that was typed, but here it must type, since the first attempt did
        // not get through.
        c.act();
        EXPECT_THAT(backend.calls_starting("send_role_prompt"), ElementsAre(c.typed));
        EXPECT_TRUE(has(c.done_marker));
        c.act();  // done now: not typed again
        EXPECT_EQ(backend.calls_starting("send_role_prompt").size(), 1u);
    }
}

}  // namespace
}  // namespace zembrel::watchdog
