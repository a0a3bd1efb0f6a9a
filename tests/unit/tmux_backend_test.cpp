/*
 * Tests the tmux backend from its pure helpers (session names, row matching, help texts) up to
 * calls against a tmux server started inside a sandbox. The fixture tags panes with user options,
 * and the backend finds workspaces and roles again through those tags alone. Fake tmux programs
 * stand in where a start must be refused, and a fake clock lets the wait for a restored layout run
 * its full length without real delay. Where a real shell has to draw something, the tests poll the
 * captured screen before they go on.
 */
#include "zembrel/backends/tmux/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/platform/desktop.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/sha1.hpp"

namespace zembrel::backends::tmux {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::SandboxTest;

// Only the first eight characters, 3f2a9c1e, end up in a session name.
constexpr const char* INSTANCE = "3f2a9c1e-0b7d-4c11-9e2a-5d6f7a8b9c0d";

TEST(TmuxSessionNames, AreThePrefixOfTheMarkersDigestAndTheInstancesFirstEight) {
    const std::string name = _session_name("/w", INSTANCE);
    EXPECT_EQ(name, "zb-" + sha1::sha1_hex("/w").substr(0, 8) + "-3f2a9c1e");
    // Three characters for "zb-", eight of the digest, a dash and eight of the instance make 20.
    EXPECT_EQ(name.size(), 20u);
    const std::string other = _session_name("/w", "0123abcd-ffff-4fff-8fff-000000000000");
    // The first twelve characters, up to and including the dash, depend on the marker alone, so
    // two instances of one workspace share them.
    EXPECT_EQ(name.substr(0, 12), other.substr(0, 12));
    EXPECT_NE(name, other);
    // An instance shorter than eight characters is used whole, and an empty one leaves the name
    // ending in the dash.
    EXPECT_EQ(_session_name("/w", "abc"), name.substr(0, 12) + "abc");
    EXPECT_EQ(_session_name("/w", ""), name.substr(0, 12));
    // Renaming after the run keeps the prefix.
    EXPECT_EQ(_session_prefix(name), name.substr(0, 11));
    // The prefix is eleven characters, without the dash, so it survives a rename that replaces the
    // instance part.
    EXPECT_EQ(_session_prefix(name.substr(0, 11) + "-add-oauth"), name.substr(0, 11));
}

TEST(TmuxRows, MatchTheMarkerExactlyAndTheInstanceOnlyWhenOneIsGiven) {
    const Row full{{"pane_id", "%1"}, {"@zb_workspace", "/p"}, {"@zb_instance", "i1"}, {"@zb_role", "planner"}};
    const Row no_instance{{"pane_id", "%2"}, {"@zb_workspace", "/p"}};
    const Row untagged{{"pane_id", "%3"}};
    // Points at the rows above instead of copying them; they outlive the table.
    struct Case {
        const Row* row;
        std::string marker;
        std::optional<std::string> instance;
        bool matches;
    };
    // No instance given matches whatever the row holds, but an empty instance is a real value that
    // matches just a row without one. A missing option reads as empty, which is why the untagged
    // row matches the empty marker. Markers are compared as plain text, so "/p/" is not "/p".
    const Case cases[] = {
        {&full, "/p", std::nullopt, true},   {&full, "/p", "i1", true},        {&full, "/p", "i2", false},
        {&full, "/p/", std::nullopt, false}, {&full, "/p", "", false},         {&no_instance, "/p", "", true},
        {&no_instance, "/p", "i1", false},   {&untagged, "", std::nullopt, true}, {&untagged, "/p", std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(row_matches(*c.row, c.marker, c.instance), c.matches)
            << c.marker << " " << c.instance.value_or("<none>") << " " << row_value(*c.row, "pane_id");
    }
}

TEST(TmuxVersionHelp, QuotesWhatTmuxSaidAndNamesTheMinimum) {
    const std::string head =
        "tmux 'tmux 2.9a' is older than the version the tmux backend needs (>= 3.0, for pane-scoped user "
        "options and capture-pane). ";
    // On macOS the advice is to upgrade through brew, though the platform facts carry the install
    // command, and switching to the other backend is offered as well.
    EXPECT_EQ(_version_too_old_help("tmux 2.9a", {.macos = true, .install_tmux = "brew install tmux"}),
              head + "Upgrade tmux (brew upgrade tmux) or set terminal.backend = \"cmux\".");
    EXPECT_EQ(_version_too_old_help("tmux 2.9a", {.macos = false, .install_tmux = "sudo apt-get install tmux"}),
              head + "Upgrade tmux with the system's package manager: sudo apt-get install tmux");
    // With no known install command the sentence ends in a full stop instead of a colon and a
    // command.
    EXPECT_EQ(_version_too_old_help("tmux 2.9a", {.macos = false, .install_tmux = std::nullopt}),
              head + "Upgrade tmux with the system's package manager.");
}

TEST(TmuxMissingHelp, AdvisesThePlatformsPackageManager) {
    // The ready-made constant is the macOS wording; elsewhere the text is built from the
    // platform's own install command.
    EXPECT_EQ(tmux_not_found_help({.macos = true, .install_tmux = "brew install tmux"}), TMUX_NOT_FOUND_HELP);
    EXPECT_EQ(tmux_not_found_help({.macos = false, .install_tmux = "sudo apt-get install tmux"}),
              "tmux is required for the tmux backend and was not found on PATH.\n"
              "Install it with the system's package manager: sudo apt-get install tmux");
    EXPECT_EQ(tmux_not_found_help({.macos = false, .install_tmux = std::nullopt}),
              "tmux is required for the tmux backend and was not found on PATH.\n"
              "Install it with the system's package manager.");
}

TEST(TmuxTemplates, RepeatedRolesAreListedOnceEachSorted) {
    config::Template template_{.layout = "l",
                                     .panes = {},
                                     .entry_role = "chief"};
    for (const char* role : {"reviewer", "planner", "reviewer", "planner", "chief"}) {
        template_.panes.push_back({.role = role, .command = "claude"});
    }
    // Chief occurs once and is left out. Planner comes first because of the sorting, although a
    // reviewer was added before it.
    EXPECT_THAT(repeated_roles(template_), ElementsAre("planner", "reviewer"));
}

// Gives each test a sandbox, a clock it controls and a backend with persistence off, so that
// backend writes no configuration and waits for no restore. Tests that need persistence build
// their own backend, most of them on the same clock.
class TmuxBackendTest : public SandboxTest {
protected:
    // Reads 1000.0 at the start, which is the base for the later time checks. Declared before the
    // backend, which keeps a pointer to it.
    clock::FakeClock clock;
    TmuxBackend backend{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15}, {.clock = &clock}};

    // A tagged pane in a new session of the dedicated server (running a shell).
    std::string tagged_pane(const std::string& session, const std::map<std::string, std::string>& options) {
        // The options are set on the pane, not on the session, so panes of one session can carry
        // different roles.
        const std::string pane = tmux::cli::new_session(session);
        for (const auto& [key, value] : options) tmux::cli::set_pane_option(pane, key, value);
        return pane;
    }
    // What a restore needs: the resurrect plugin's entry file and the saved pane tags.
    void restorable() const {
        const tmux::persist::DataHome& home = tmux::persist::paths();
        // The sandbox takes paths relative to its root, while the data home gives full ones.
        sandbox.write_file(fs::relative(home.resurrect_entry, sandbox.root()), "");
        sandbox.write_file(fs::relative(home.last_tags_path, sandbox.root()), "{}\n");
    }
    std::string split(const std::string& pane, const std::map<std::string, std::string>& options) {
        // The new pane joins the same session and is tagged with the given options, so a test can
        // leave out the role on purpose.
        const std::string id = tmux::cli::split_window(pane, {.vertical = false});
        for (const auto& [key, value] : options) tmux::cli::set_pane_option(id, key, value);
        return id;
    }
};

TEST_F(TmuxBackendTest, RunRefusesWithoutTmuxOnPathAndWritesNoConfiguration) {
    sandbox.hide_program("tmux");
    LogCapture log;
    // Default settings leave persistence on, so the missing configuration file at the end is due
    // to the refusal and not to the settings.
    TmuxBackend persisting;
    bool entered = false;
    try {
        persisting.run([&](TerminalBackend&) { entered = true; });
        FAIL() << "run returned";
    } catch (const ExitRequest& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_FALSE(entered);
    EXPECT_THAT(log.lines, ElementsAre(tmux_not_found_help()));
    // The search for tmux comes before the configuration is written, so a refused start leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(tmux::persist::paths().conf_path));
}

TEST_F(TmuxBackendTest, RunRefusesATmuxOlderThanThreeAfterWritingTheConfiguration) {
    const fs::path fake = sandbox.write_file("old/tmux", "#!/bin/sh\necho 'tmux 2.9a'\n");
    ::chmod(fake.c_str(), 0755);
    sandbox.install_program("tmux", fake);
    LogCapture log;
    TmuxBackend persisting;
    EXPECT_THROW(persisting.run([](TerminalBackend&) { FAIL() << "entered"; }), ExitRequest);
    EXPECT_THAT(log.lines, ElementsAre(_version_too_old_help("tmux 2.9a")));
    // The configuration is written before the version is asked for, so here the file exists
    // although the start is refused.
    EXPECT_TRUE(fs::is_regular_file(tmux::persist::paths().conf_path));
}

TEST_F(TmuxBackendTest, RunRefusesATmuxWhoseVersionQueryFailsOrHangs) {
    sandbox.install_fake("tmux");
    ::setenv("ZEMBREL_FAKE_TMUX_WHEN", "-V", 1);
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        const char* stderr_text;
        // A tmux that fails answers at once, but on a loaded machine its start alone can take
        // longer than the hurried time-out: only the hanging one is held to it.
        double timeout_seconds;
        std::string logged;
    };
    // The first row shows that tmux's error text is trimmed before it is logged. With no error
    // text the message just ends after the colon. The last row delays the answer by 30 seconds
    // against a limit of a quarter second.
    const std::vector<Case> cases{
        {"fails", "ZEMBREL_FAKE_TMUX_EXIT", "1", "  lost server\n", 60, "Could not run 'tmux -V': lost server"},
        {"fails silently", "ZEMBREL_FAKE_TMUX_EXIT", "1", "", 60, "Could not run 'tmux -V': "},
        // A tmux that never answers, given up on when the start's time-out runs out.
        {"hangs", "ZEMBREL_FAKE_TMUX_DELAY", "30", "", 0.25,
         "tmux preflight timed out: " + tmux::cli::timeout_message({"-V"}, 0.25)},
    };
    // Each round removes its variable again; otherwise the forced exit status would carry over
    // into the hanging case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv(c.variable, c.value, 1);
        ::setenv("ZEMBREL_FAKE_TMUX_STDERR", c.stderr_text, 1);
        // The time-out is a setting, so each case needs a backend of its own.
        TmuxBackend hurried{{.persist = false, .version_timeout_seconds = c.timeout_seconds}, {.clock = &clock}};
        LogCapture log;
        bool entered = false;
        try {
            hurried.run([&](TerminalBackend&) { entered = true; });
            ADD_FAILURE() << "run returned";
        } catch (const ExitRequest& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_FALSE(entered);
        EXPECT_THAT(log.lines, ElementsAre(c.logged));
        ::unsetenv(c.variable);
    }
    // The default limit is checked through the message text, so the test need not wait five
    // seconds.
    EXPECT_EQ(tmux::cli::timeout_message({"-V"}, TmuxSettings{}.version_timeout_seconds),
              "tmux command timed out after 5.0s: tmux -V");
}

TEST_F(TmuxBackendTest, RunHandsItselfToTheEntryAndLetsItsErrorsThrough) {
    TerminalBackend* entered = nullptr;
    backend.run([&](TerminalBackend& given) { entered = &given; });
    // Comparing addresses shows that the callback gets this very backend and not a copy.
    EXPECT_EQ(entered, &backend);
    EXPECT_FALSE(fs::exists(tmux::persist::paths().conf_path));
    // An error raised inside the callback keeps its type and is not turned into an exit request.
    EXPECT_THROW(backend.run([](TerminalBackend&) { throw InvalidValue("inside"); }), InvalidValue);
}

TEST_F(TmuxBackendTest, FindsAWorkspaceAndItsRolePanesByMarkerOnly) {
    // The setup holds two planner panes and one pane without a role in the same workspace, a
    // session whose marker differs by a trailing slash, and a session with no tags at all.
    const std::string first = tagged_pane("zb-one", {{"@zb_workspace", "/p"}, {"@zb_instance", "i1"}, {"@zb_role", "planner"}});
    const std::string bare = split(first, {{"@zb_workspace", "/p"}, {"@zb_instance", "i1"}});
    const std::string second = split(first, {{"@zb_workspace", "/p"}, {"@zb_instance", "i1"}, {"@zb_role", "planner"}});
    tagged_pane("zb-other", {{"@zb_workspace", "/p/"}, {"@zb_role", "chief"}});
    tagged_pane("plain", {});

    const WindowPtr window = backend.find_workspace("/p");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(as_tmux_window(window), TmuxWindow("zb-one", "i1"));
    EXPECT_EQ(backend.find_workspace("/q"), nullptr);

    const std::vector<RolePane> panes = backend.each_pane({.marker = "/p"});
    ASSERT_EQ(panes.size(), 2u);  // the pane without a role is no role pane
    EXPECT_EQ(panes[0].role, "planner");
    EXPECT_EQ(panes[1].role, "planner");
    // The ids are compared as a set because the order in which tmux lists split panes is not what
    // is being tested.
    std::set<std::string> ids{as_tmux_pane(panes[0].pane).pane_id, as_tmux_pane(panes[1].pane).pane_id};
    EXPECT_EQ(ids, (std::set<std::string>{first, second}));
    const PanePtr found = backend.find_role_pane({.marker = "/p", .role = "planner", .instance = "i1"});
    // With two planners present, the lookup returns the first one listed.
    EXPECT_EQ(as_tmux_pane(found), as_tmux_pane(panes[0].pane));
    // An empty instance asks for panes without one, and both planners carry i1.
    EXPECT_EQ(backend.find_role_pane({.marker = "/p", .role = "planner", .instance = ""}), nullptr);
    // The chief's pane belongs to "/p/", which is another marker.
    EXPECT_EQ(backend.find_role_pane({.marker = "/p", .role = "chief"}), nullptr);
    (void)bare;

    // Workspaces live on the server but none is enumerated, and no session is ever closed, not
    // even one without a workspace pane: it ends with its last pane.
    EXPECT_TRUE(backend.list_windows().empty());
    backend.close_window_if_empty(std::make_shared<const TmuxWindow>("plain", ""));
    EXPECT_TRUE(tmux::cli::has_session("plain"));

    const std::vector<WorkspaceListing> listing = backend.list_all_workspaces();
    ASSERT_EQ(listing.size(), 2u);
    // Roles are listed once per pane, so two planners appear twice. The pane without a role adds
    // nothing, and the untagged session is not listed.
    EXPECT_EQ(listing[0], (WorkspaceListing{.session = "zb-one", .workspace = "/p", .instance = "i1",
                                            .roles = {"planner", "planner"}}));
    EXPECT_EQ(listing[1], (WorkspaceListing{.session = "zb-other", .workspace = "/p/", .instance = "", .roles = {"chief"}}));
}

TEST_F(TmuxBackendTest, WithoutAServerLookupsFindNothingAndStartNone) {
    EXPECT_EQ(backend.find_workspace("/p"), nullptr);
    EXPECT_TRUE(backend.each_pane({.marker = "/p"}).empty());
    EXPECT_TRUE(backend.list_all_workspaces().empty());
    // Asking must not start a server as a side effect, and the unchanged clock shows that no wait
    // took place.
    EXPECT_FALSE(tmux::cli::server_running());
    EXPECT_EQ(clock.monotonic(), 1000.0);
}

TEST_F(TmuxBackendTest, AutorestoreWaitBootsTheServerWaitsForTheMarkerAndRemovesTheProbe) {
    // Default settings turn persistence on, and with it the wait for a restore.
    TmuxBackend persisting{{}, {.clock = &clock}};
    restorable();
    // The plugin is not loaded here, so nothing rewrites the marker: the wait runs its full length.
    EXPECT_EQ(persisting.find_workspace("/p"), nullptr);
    // The wait passes on the fake clock, so its exact length can be checked.
    EXPECT_DOUBLE_EQ(clock.monotonic(), 1000.0 + AUTORESTORE_WAIT_SECONDS);
    // The session that was opened just to boot the server must be gone afterwards, or it would
    // show up among the real ones.
    for (const Row& row : tmux::cli::list_panes_all({"pane_id", "session_name"})) {
        EXPECT_THAT(row_value(row, "session_name"), ::testing::Not(HasSubstr("zb-probe-")));
    }

    // A running server means no restore is pending: no probe, no wait.
    tagged_pane("zb-live", {{"@zb_workspace", "/p"}, {"@zb_instance", "i1"}});
    EXPECT_NE(persisting.find_workspace("/p"), nullptr);
    // The clock still shows a single wait, so the second lookup added none.
    EXPECT_DOUBLE_EQ(clock.monotonic(), 1000.0 + AUTORESTORE_WAIT_SECONDS);
}

TEST_F(TmuxBackendTest, AutorestoreWaitOnlyWhenTheResurrectPluginAndASavedLayoutAreThere) {
    const tmux::persist::DataHome& home = tmux::persist::paths();
    for (const bool plugin : {false, true}) {
        for (const bool saved : {false, true}) {
            // The case with both files present is left to the end, because there a restore is
            // possible and a lookup would wait.
            if (plugin && saved) continue;
            // Removes what the previous combination wrote, so each round starts with its own files
            // alone.
            fs::remove_all(home.data_home);
            if (plugin) sandbox.write_file(fs::relative(home.resurrect_entry, sandbox.root()), "");
            if (saved) sandbox.write_file(fs::relative(home.last_tags_path, sandbox.root()), "{}\n");
            EXPECT_FALSE(tmux::persist::restore_possible()) << plugin << saved;
            // A new backend each round keeps an earlier lookup from influencing this one.
            TmuxBackend persisting{{}, {.clock = &clock}};
            EXPECT_EQ(persisting.find_workspace("/p"), nullptr);
            EXPECT_TRUE(persisting.list_all_workspaces().empty());
            EXPECT_FALSE(tmux::cli::server_running()) << plugin << saved;
            EXPECT_EQ(clock.monotonic(), 1000.0) << plugin << saved;
        }
    }
    restorable();
    EXPECT_TRUE(tmux::persist::restore_possible());
}

TEST_F(TmuxBackendTest, AutorestoreWaitEndsWhenTheRehydrationMarkerChanges) {
    // A stand-in plugin that "restores" by writing the marker as the server starts.
    const std::string marker = tmux::persist::paths().rehydrated_marker;
    // The script creates the marker's directory first, since touch would fail without it.
    sandbox.write_file("restore.sh", "#!/bin/sh\nmkdir -p \"$(dirname '" + marker + "')\"\ntouch '" + marker + "'\n");
    const std::string script = (sandbox.root() / "restore.sh").string();
    fs::create_directories(fs::path(tmux::persist::paths().conf_path).parent_path());
    // tmux runs this line as the server reads its configuration. The test calls the wait directly
    // and not through run, so the hand-written file is not replaced by the generated one.
    std::ofstream(tmux::persist::paths().conf_path) << "run-shell 'sh " << script << "'\n";
    TmuxBackend persisting{{}, {.clock = &clock}};
    restorable();
    persisting._await_autorestore_if_needed();
    EXPECT_TRUE(fs::exists(marker));
    // The wait ends when the marker appears, short of the full length that the earlier test
    // measured.
    EXPECT_LT(clock.monotonic(), 1000.0 + AUTORESTORE_WAIT_SECONDS);
}

TEST_F(TmuxBackendTest, RunFactsWrittenThroughTheBackendCannotForgeRows) {
    tagged_pane("zb-f", {{"@zb_workspace", "/p"}, {"@zb_instance", "i1"}, {"@zb_role", "planner"}});
    // Written to a row-based listing unchanged, the newline would start a second row and the
    // separators would give it a pane id, session, marker and instance that look real.
    const std::string forged = std::string("doc.md\n%0") + tmux::text::FIELD_SEPARATOR + "zb-x" +
                               tmux::text::FIELD_SEPARATOR + "/p" + tmux::text::FIELD_SEPARATOR + "i1";
    backend.set_run_doc({.marker = "/p"}, forged, 12.5);
    backend.set_run_id({.marker = "/p", .instance = "i1"}, std::string("r1\n%0"));
    // Still one row and one role pane, so the planted text was not read as a pane of its own.
    EXPECT_EQ(_matching_rows("/p", std::nullopt).size(), 1u);
    EXPECT_EQ(backend.each_pane({.marker = "/p"}).size(), 1u);
    EXPECT_EQ(backend.get_run_doc({.marker = "/p"}).started_at, 12.5);
    // The newline is removed and the rest is kept, so "r1", a newline and "%0" come back as
    // "r1%0".
    EXPECT_EQ(backend.get_run_id({.marker = "/p"}), "r1%0");
}

TEST_F(TmuxBackendTest, StallCheckReportsAnUnchangedScreenWithoutThePromptAfterTheStallTime) {
    const std::string pane = tagged_pane("zb-st", {});
    // Replacing the shell with sleep keeps a prompt from coming back, so the screen stays at
    // "working".
    tmux::cli::send_keys_literal(pane, "clear; echo working; exec sleep 600");
    tmux::cli::send_enter(pane);
    // Up to 500 tries with a pause of 10 ms, about five seconds, for the shell to draw the text.
    // The check must start from a settled screen, or the later text would count as a change.
    for (int i = 0; i < 500 && tmux::cli::capture_pane(pane) != "working"; ++i) ::usleep(10000);
    const PanePtr handle = make_pane(pane, "zb-st");
    std::optional<StallRecord> previous;
    std::vector<bool> stalled;
    // The times are passed in, so nothing really waits. The first check has no earlier record, at
    // 300 the screen has been unchanged for too short a time, and at 600 the limit is reached
    // exactly, which counts as stalled.
    for (const double now : {0.0, 300.0, 600.0}) {
        const StallCheck check = backend.check_pane_stall(
            handle, {.role = "implementer", .previous = previous, .now = now, .stall_after_seconds = 600});
        // The returned record goes into the next check. An unchanged screen keeps its first time;
        // restarting at 300 would leave just 300 seconds at the last check.
        previous = check.state;
        stalled.push_back(check.stalled);
    }
    EXPECT_THAT(stalled, ElementsAre(false, false, true));
}

TEST_F(TmuxBackendTest, SplitAndRunShellActOnTheGivenPane) {
    const std::string pane = tagged_pane("zb-s", {});
    const PanePtr below = backend.split_pane(make_pane(pane, "zb-s"), {.vertical = false});
    EXPECT_EQ(as_tmux_pane(below).session, "zb-s");
    EXPECT_NE(as_tmux_pane(below).pane_id, pane);
    // The sum makes the output differ from the typed command: the screen shows "Enter 42" only
    // once the shell has run it. The word Enter must arrive as text and not as a key press.
    backend.run_shell(below, "echo Enter $((6*7))");
    for (int i = 0; i < 500 && tmux::cli::capture_pane(as_tmux_pane(below).pane_id).find("Enter 42") == std::string::npos; ++i) {
        ::usleep(10000);
    }
    EXPECT_THAT(tmux::cli::capture_pane(as_tmux_pane(below).pane_id), HasSubstr("Enter 42"));
    backend.activate_pane(below);
    // Asked about a session, tmux answers with its active pane, which must now be the lower one.
    EXPECT_EQ(tmux::cli::run({"display-message", "-p", "-t", "zb-s", "#{pane_id}"}), as_tmux_pane(below).pane_id);
    // A pane that does not exist raises an error instead of being ignored.
    EXPECT_THROW(backend.activate_pane(make_pane("%999", "zb-s")), tmux::cli::TmuxCommandError);
}

TEST_F(TmuxBackendTest, ActivateWindowLaunchesNoViewerWhileAClientIsAttachedAndLogsTheAttachHintOtherwise) {
    if (!platform::ON_MACOS) GTEST_SKIP() << "viewer applications exist only on macOS";
    tagged_pane("zb-w", {});
    LogCapture log;
    backend.activate_window(std::make_shared<const TmuxWindow>("zb-w", "i1"));
    ASSERT_EQ(log.lines.size(), 1u);
    // The reason in parentheses depends on the machine, so the text before and after it is matched
    // separately.
    EXPECT_THAT(log.lines[0], HasSubstr("Could not launch viewer 'ghostty' for tmux session 'zb-w' ("));
    EXPECT_THAT(log.lines[0], HasSubstr("). The workspace is still running, detached - reattach with: tmux -L zembrel "
                                        "attach -t zb-w\nChange the viewer via [terminal.tmux] viewer in "
                                        "~/.config/zembrel/config.toml."));
}

TEST_F(TmuxBackendTest, ActivateWindowOffMacosWithoutATerminalLogsTheAttachCommandAtInfo) {
    if (platform::ON_MACOS) GTEST_SKIP() << "macOS opens a viewer application";
    sandbox.install_fake("open");
    // The space in the session name makes the logged command need quotes, so that it can be pasted
    // into a shell as it is.
    tagged_pane("zb-w x", {});
    LogCapture log;
    // Under the test runner standard input and output are no terminals.
    ASSERT_FALSE(platform::stdio_is_terminal());
    backend.activate_window(std::make_shared<const TmuxWindow>("zb-w x", "i1"));
    EXPECT_THAT(log.lines, ElementsAre("Attach to the workspace with: tmux -L zembrel -u attach -t 'zb-w x'"));
    EXPECT_TRUE(sandbox.fake_calls().empty());
    // The hint is logged in place of attaching, so the session has no client afterwards.
    EXPECT_THAT(tmux::cli::list_clients("zb-w x"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zembrel::backends::tmux
