/*
 * Checks the tmux command layer from both sides: the exact words it passes to tmux, and the effect
 * those words have on a live server. Tests of the first kind install a fake tmux that records its
 * arguments and can be told through environment variables what to print, how to exit and how long
 * to hang. Tests of the second kind create sessions on the sandbox's server, often with a sink
 * program in the pane that logs pasted and typed input as JSON lines. Input travels through tmux
 * and the pane asynchronously, so these tests poll with eventually() before they compare.
 * Variables for the fake are set before the call they shape, and a log capture is created before
 * the action whose warnings it counts.
 */
#include "zembrel/backends/tmux/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::backends::tmux::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using testing::FakeCall;
using testing::LogCapture;
using testing::SandboxTest;

// Fixture for the tests that run a tmux, fake or real. The helpers share the sandbox: start_sink()
// hands the sink a log path, and sink_records() and pastes() read that same file back, so a test
// can have one sink at a time.
class TmuxCliTest : public SandboxTest {
protected:
    // The words of every tmux call the recording wrapper saw, without the "-u" every call
    // carries (checked here: the tool reads tmux's output as UTF-8 whatever the locale).
    std::vector<std::vector<std::string>> tmux_words() const {
        std::vector<std::vector<std::string>> calls;
        // Taken by value, since the "-u" is erased from the copy. A call without it is reported
        // but still added unchanged, so the caller's own comparison runs as well.
        for (FakeCall call : sandbox.fake_calls("tmux")) {
            EXPECT_TRUE(call.args.size() > 2 && call.args[2] == "-u") << ::testing::PrintToString(call.args);
            if (call.args.size() > 2 && call.args[2] == "-u") call.args.erase(call.args.begin() + 2);
            calls.push_back(call.args);
        }
        return calls;
    }

    // Starts a session whose pane runs the paste sink; returns the pane id once it listens.
    std::string start_sink() {
        const std::string sink = std::string(ZEMBREL_FAKES_BUILD_DIR) + "/paste_sink";
        const std::string pane = run({"new-session", "-d", "-s", "sink", "-x", "200", "-y", "50", "-P", "-F",
                                      "#{pane_id}", sink, sink_log().string()});
        // Input must wait for this text: tmux brackets a paste only once the program in the pane
        // has asked for it. EXPECT is used because a function that returns a value cannot use
        // ASSERT.
        EXPECT_TRUE(eventually([&] { return capture_pane(pane).find("SINK READY") != std::string::npos; }));
        return pane;
    }
    fs::path sink_log() const { return sandbox.root() / "sink.jsonl"; }
    // What the sink received so far, one {"paste": ...} or {"typed": ...} per record.
    std::vector<nlohmann::json> sink_records() const {
        // Reads the log from the start on each call, so it can be polled; a log that does not
        // exist yet gives no records. A last line without its line feed is parsed too, and half a
        // record would throw, so a test with very long input first waits for the complete line.
        std::vector<nlohmann::json> records;
        std::ifstream in(sink_log());
        std::string line;
        while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line));
        return records;
    }
    // Keeps the order of arrival and leaves typed records out, so a test can count pastes whatever
    // was typed between them.
    std::vector<std::string> pastes() const {
        std::vector<std::string> texts;
        for (const auto& record : sink_records()) {
            if (record.contains("paste")) texts.push_back(record["paste"]);
        }
        return texts;
    }
};

// ---- versions and messages ------------------------------------------------------------------

TEST(TmuxCliVersion, ParsesEveryFormOfVersionLine) {
    // A version is a list of numbers compared element by element. At most two dotted parts count,
    // so "3.4.1" gives {3, 4}, and the digits within a part are joined: "2-rc2" becomes 22. A line
    // without digits gives {0}, a missing minor number is left out instead of becoming 0, and a
    // number too large for long long stops at its maximum.
    const std::vector<std::pair<std::string, Version>> cases{
        {"tmux 3.4", {3, 4}},    {"tmux 3.4a", {3, 4}},       {"tmux 3.0a", {3, 0}}, {"tmux next-3.5", {3, 5}},
        {"tmux 3.2-rc2", {3, 22}}, {"tmux 3.4.1", {3, 4}},    {"tmux 10.1", {10, 1}}, {"tmux 2.9a", {2, 9}},
        {"tmux 3", {3}},         {"tmux master", {0}},        {"", {0}},
        {"tmux 3.99999999999999999999999", {3, std::numeric_limits<long long>::max()}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(parse_version(line), expected) << line;
}

// The comparison is by number, not by text: 10.1 passes although "10" would sort before "3" as a
// string.
TEST(TmuxCliVersion, AcceptsThreePointZeroAndLaterOnly) {
    EXPECT_TRUE(version_supported({3, 0}));
    EXPECT_TRUE(version_supported({3, 4}));
    EXPECT_TRUE(version_supported({10, 1}));
    EXPECT_FALSE(version_supported({3}));  // a proper prefix is the smaller version
    EXPECT_FALSE(version_supported({2, 9}));
    EXPECT_FALSE(version_supported({0}));
}

// The seconds are shown with one decimal, and the words are joined by blanks without quoting, so
// "/a b" reads like two words. The "-L zembrel -u" that the runner puts in front does not appear
// in the message.
TEST(TmuxCliRun, TimeOutMessageNamesTheSecondsAndTheCallersWords) {
    EXPECT_EQ(timeout_message({"list-sessions"}, TMUX_TIMEOUT_SECONDS),
              "tmux command timed out after 5.0s: tmux list-sessions");
    EXPECT_EQ(timeout_message({"new-session", "-d", "-s", "zb-1", "-c", "/a b"}, NEW_SESSION_TIMEOUT_SECONDS),
              "tmux command timed out after 15.0s: tmux new-session -d -s zb-1 -c /a b");
    EXPECT_EQ(timeout_message({"capture-pane", "-p"}, 2.5), "tmux command timed out after 2.5s: tmux capture-pane -p");
}

// ---- the runner against a recording and a misbehaving tmux -----------------------------------

TEST_F(TmuxCliTest, AddsTheGeneratedConfigurationOnlyWhileItIsARegularFile) {
    // The three calls are alike except for what lies at the configuration path, so the path must
    // be looked at on each call and not remembered from the first.
    sandbox.install_fake("tmux");
    const std::string conf = tmux::persist::paths().conf_path;
    EXPECT_FALSE(server_running());
    fs::create_directories(conf);  // a directory at the path counts as no configuration
    EXPECT_FALSE(server_running());
    // The directory has to go first, because a regular file cannot take its place.
    fs::remove(conf);
    files::atomic_write(conf, "set -g @loaded yes\n");
    EXPECT_FALSE(server_running());
    EXPECT_THAT(tmux_words(), ElementsAre(ElementsAre("-L", "zembrel", "list-sessions"),
                                          ElementsAre("-L", "zembrel", "list-sessions"),
                                          ElementsAre("-L", "zembrel", "-f", conf, "list-sessions")));
}

TEST_F(TmuxCliTest, HangingTmuxIsKilledAndReapedAndRaisesBackendUnavailable) {
    sandbox.install_fake("tmux");
    // The fake hangs far longer than the 0.3 second limit, so a return within the 5 seconds
    // checked below means that the wait was cut short.
    setenv("ZEMBREL_FAKE_TMUX_DELAY", "60", 1);
    const auto start = std::chrono::steady_clock::now();
    // The handlers are tried in order, so the command error comes first: it is told apart from a
    // time-out even if the two types share a base.
    try {
        run({"list-sessions"}, 0.3);
        FAIL() << "no time-out";
    } catch (const TmuxCommandError&) {
        FAIL() << "a time-out is not a command error";
    } catch (const BackendUnavailableError& error) {
        EXPECT_STREQ(error.what(), "tmux command timed out after 0.3s: tmux list-sessions");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Nothing of ours is left running or unreaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // Together with the -1 this means that the process has no child at all. A child still running
    // would have given 0, and one that ended without being reaped its pid.
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(TmuxCliTest, NonZeroExitRaisesTheCommandErrorWithTrimmedStandardError) {
    sandbox.install_fake("tmux");
    // One failing run: the exit status and standard error the fake produces, and the message
    // expected in the exception.
    struct Case {
        const char* exit;
        const char* err;
        const char* text;
    };
    // Blanks and line feeds go from both ends of the message. Empty standard error leaves the
    // message empty, so the exit status can be learned only from returncode().
    for (const Case& c : {Case{"1", "boom\n", "boom"}, Case{"3", "", ""}, Case{"1", "  no server running\n\n", "no server running"}}) {
        setenv("ZEMBREL_FAKE_TMUX_EXIT", c.exit, 1);
        setenv("ZEMBREL_FAKE_TMUX_STDERR", c.err, 1);
        try {
            run({"list-sessions"});
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no error for exit " << c.exit;
        } catch (const TmuxCommandError& error) {
            EXPECT_STREQ(error.what(), c.text);
            EXPECT_EQ(error.returncode(), std::atoi(c.exit));
        }
    }
}

TEST_F(TmuxCliTest, OutputIsDecodedWithReplacementAndTrimmedAtBothEnds) {
    sandbox.install_fake("tmux");
    setenv("ZEMBREL_FAKE_TMUX_EXIT", "0", 1);
    // The separator \x1f counts as white space at the ends but is kept inside: the fourth case
    // loses the two after "b" and keeps the two after "a". A byte that is not valid UTF-8, here
    // \xff, becomes U+FFFD. The literals are split after \x1f because a hex escape takes in every
    // hex digit that follows, and "a" and "b" are hex digits.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"%3\n", "%3"},
        {"", ""},
        {"\n\n  screen line\n\n inner\n\n\n", "screen line\n\n inner"},
        {"%1\x1f" "a\x1f\x1f\n%2\x1f" "b\x1f\x1f\n", "%1\x1f" "a\x1f\x1f\n%2\x1f" "b"},
        {"caf\xc3\xa9 \xff!", "caf\xc3\xa9 \xef\xbf\xbd!"},
    };
    for (const auto& [raw, expected] : cases) {
        setenv("ZEMBREL_FAKE_TMUX_STDOUT", raw.c_str(), 1);
        EXPECT_EQ(run({"anything"}), expected);
    }
}

TEST_F(TmuxCliTest, MissingTmuxFailsToStartWithTheOperatingSystemError) {
    // A program that cannot be started is a third kind of failure, apart from a non-zero exit and
    // a time-out: the error number of the failed start reaches the caller, here ENOENT.
    sandbox.hide_program("tmux");
    EXPECT_FALSE(is_tmux_available());
    try {
        run({"list-sessions"});
        FAIL() << "no error";
    } catch (const TmuxCommandError&) {
        FAIL() << "not a command error";
    } catch (const BackendUnavailableError&) {
        FAIL() << "not a time-out";
    } catch (const OsError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
}

// ---- sessions on a real server --------------------------------------------------------------

TEST_F(TmuxCliTest, SessionsAreCreatedFoundRenamedAndKilledOnTheDedicatedServer) {
    EXPECT_FALSE(server_running());
    // Asking for the version needs no server; rfind with position 0 tests for a prefix.
    EXPECT_EQ(version().rfind("tmux ", 0), 0u);
    const std::string pane = new_session("one", sandbox.root().string());
    EXPECT_TRUE(tmux::text::is_pane_id(pane)) << pane;
    EXPECT_TRUE(server_running());
    EXPECT_TRUE(has_session("one"));
    EXPECT_FALSE(has_session("nope"));
    EXPECT_EQ(run({"display-message", "-p", "-t", pane, "#{pane_current_path}"}), sandbox.root().string());
    // A name already in use throws here, while rename_session() below reports the same clash by
    // returning false.
    EXPECT_THROW(new_session("one"), TmuxCommandError);

    new_session("two");
    EXPECT_FALSE(rename_session("one", "two"));  // taken
    EXPECT_FALSE(rename_session("gone", "three"));
    EXPECT_TRUE(rename_session("one", "three"));
    EXPECT_TRUE(has_session("three"));
    kill_session("three");
    kill_session("three");  // already gone: no error
    EXPECT_FALSE(has_session("three"));
}

// A folder or role name reaches tmux where it reads formats (new-session -s/-c, rename-session,
// select-pane -T): "#(...)" there would run a command in the tmux server.
TEST_F(TmuxCliTest, NamesFoldersAndTitlesReachTmuxAsThemselvesAndRunNothing) {
    ASSERT_EQ(::chdir(sandbox.root().c_str()), 0);  // where a relative "touch X" would land
    // The relative X and the absolute path used in the title below name this one file, so a single
    // check at the end covers the session name, the folder, the title and the new name.
    const fs::path marker = sandbox.root() / "X";
    // If tmux expanded this as a format, "#{pane_id}" would turn into an id and "##" into a single
    // "#", so comparing the whole name also finds an expansion that ran no command.
    const fs::path folder = sandbox.root() / "f1#(touch X)#{pane_id}##[fg=red]";
    fs::create_directories(folder);

    // Session names may hold no "." (tmux would change it), so these touch the relative X.
    const std::string session = "n#(touch X)#{pane_id}";
    const std::string pane = new_session(session, folder.string());
    EXPECT_EQ(run({"display-message", "-p", "-t", pane, "#{pane_start_path}"}), folder.string());
    EXPECT_EQ(run({"display-message", "-p", "-t", pane, "#{session_name}"}), session);

    // A title may hold dots and slashes, so it can carry the absolute path.
    const std::string title = "rev#(touch " + marker.string() + ") #{session_name} #[fg=red]";
    pane_border_title(pane, title);
    EXPECT_EQ(run({"display-message", "-p", "-t", pane, "#{pane_title}"}), title);

    const std::string renamed = "r#(touch X)";
    // The leading "=" asks tmux for an exact match of the session name instead of a prefix or
    // pattern match.
    EXPECT_TRUE(rename_session("=" + session, renamed));
    EXPECT_EQ(run({"display-message", "-p", "-t", pane, "#{session_name}"}), renamed);

    // Jobs started by a format run at once; one more command gives them time to have done so.
    run({"run-shell", "true"});
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TmuxCliTest, SessionCommandsSendExactlyTheirWords) {
    sandbox.install_fake("tmux");
    new_session("a");
    new_session("b", "");
    new_session("c", "/some dir");
    // Renaming a session to the name it has counts as success without asking tmux, so it succeeds
    // even though "a" might not exist.
    EXPECT_TRUE(rename_session("a", "a"));
    const std::vector<std::string> head{"-L", "zembrel", "new-session", "-d", "-s"};
    const auto calls = tmux_words();
    ASSERT_EQ(calls.size(), 3u);  // the equal rename ran no tmux at all
    EXPECT_THAT(calls[0], ElementsAre("-L", "zembrel", "new-session", "-d", "-s", "a", "-x", "220", "-y", "50", "-P",
                                      "-F", "#{pane_id}"));
    // Thirteen words, as many as for "a" above: an empty folder adds no "-c".
    EXPECT_EQ(calls[1].size(), 13u);
    EXPECT_THAT(calls[2], ElementsAre("-L", "zembrel", "new-session", "-d", "-s", "c", "-x", "220", "-y", "50", "-P",
                                      "-F", "#{pane_id}", "-c", "/some dir"));
}

// ---- pane input, options, capture -----------------------------------------------------------

TEST_F(TmuxCliTest, PasteArrivesWholeAsOneBracketedPasteAndLeavesNoBuffer) {
    const std::string pane = start_sink();
    // The "%" of the pane id becomes "_" after the prefix "zb_", so pane %5 uses the buffer
    // "zb__5".
    EXPECT_EQ(paste_buffer_name(pane), "zb__" + pane.substr(1));
    // The text starts with "-" so that it would be taken for an option if it were passed where
    // tmux parses flags; the typed text below does the same with "-l".
    send_text_paste(pane, "-x\ny");
    ASSERT_TRUE(eventually([&] { return !pastes().empty(); }));
    // tmux hands a pasted line feed on as the carriage return a terminal sends.
    EXPECT_THAT(pastes(), ElementsAre("-x\ry"));
    // The buffer belongs to the server and would outlive the paste, so an empty list shows that it
    // was removed.
    EXPECT_EQ(run({"list-buffers"}), "");

    send_keys_literal(pane, "-l typed");
    send_enter(pane);
    ASSERT_TRUE(eventually([&] { return sink_records().size() == 2; }));
    EXPECT_EQ(sink_records().back(), nlohmann::json({{"typed", "-l typed"}}));
}

// One argument may not pass 128 KiB; the text goes to tmux on standard input instead.
TEST_F(TmuxCliTest, ATextLongerThanTheArgumentLimitIsPastedWhole) {
    const std::string pane = start_sink();
    std::string text;
    // Builds a little over 200 KiB without a line feed, so what arrives can be compared with the
    // text as it stands. The running number makes a lost or repeated piece visible.
    for (int i = 0; text.size() < 200 * 1024; ++i) text += "part " + std::to_string(i) + " of a long prompt, ";
    send_text_paste(pane, text);
    // A record this long reaches the log in more than one piece: read it once it is whole.
    ASSERT_TRUE(eventually([&] {
        const std::string log = files::read_text(sink_log().string()).value_or("");
        // The record wraps the text in JSON, so a complete log is longer than the text, and the
        // line feed closes the record.
        return log.size() > text.size() && log.ends_with("\n");
    }, 30));
    ASSERT_EQ(pastes().size(), 1u);
    EXPECT_EQ(pastes().front().size(), text.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both long texts.
    EXPECT_TRUE(pastes().front() == text);
    EXPECT_EQ(run({"list-buffers"}), "");
}

TEST_F(TmuxCliTest, PaneProcessTellsTheShellTheForegroundProgramAndTheRole) {
    const std::string pane = run({"new-session", "-d", "-s", "shell", "-P", "-F", "#{pane_id}"});
    // The pane exists before its shell has taken over, so the name of the foreground program is
    // polled. The dereferences further down rely on this wait having succeeded.
    ASSERT_TRUE(eventually([&] {
        const std::optional<PaneProcess> process = pane_process(pane);
        return process && process->current_command == "bash";
    }));
    EXPECT_GT(pane_process(pane)->pid, 0);
    EXPECT_EQ(pane_process(pane)->role, "");
    set_pane_option(pane, "@zb_role", "reviewer");
    // The role is read from the pane option "@zb_role"; an option that is not set reads as the
    // empty string above.
    EXPECT_EQ(pane_process(pane)->role, "reviewer");
    send_keys_literal(pane, "sleep 600");
    send_enter(pane);
    ASSERT_TRUE(eventually([&] { return pane_process(pane)->current_command == "sleep"; }));
    // A pane that does not exist gives no value instead of an exception, and pane_view() at the
    // end does the same.
    EXPECT_FALSE(pane_process("%9999"));

    // Read with the screen by one client: the same process, and the screen as a capture gives it.
    const std::optional<PaneView> view = pane_view(pane);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->process, pane_process(pane));
    EXPECT_EQ(view->screen, capture_pane(pane));
    EXPECT_NE(view->screen.find("sleep 600"), std::string::npos);
    run({"send-keys", "-t", pane, "C-c"});
    send_keys_literal(pane, "clear");
    send_enter(pane);
    // Cleared once the earlier command line is gone (the prompt may show a folder named "...clear").
    ASSERT_TRUE(eventually([&] { return capture_pane(pane).find("sleep 600") == std::string::npos; }));
    // The empty PS1 leaves no prompt, and exec puts sleep in the shell's place so that no prompt
    // can come back. This keeps the screen blank while the process line still has to be told apart
    // from it.
    send_keys_literal(pane, "PS1=; clear; exec sleep 600");
    send_enter(pane);
    // A blank screen: the whole answer is the process line.
    ASSERT_TRUE(eventually([&] {
        const std::optional<PaneView> blank = pane_view(pane);
        return blank && blank->screen.empty() && blank->process && blank->process->current_command == "sleep";
    }));
    EXPECT_FALSE(pane_view("%9999"));
}

// A program that ended leaves its words above the shell's prompt, which sits on the cursor's row:
// what lies above it is the program's alone, whatever the prompt looks like.
TEST_F(TmuxCliTest, AboveTheCursorIsWhatTheProgramLeftBeforeTheShellsPrompt) {
    const std::string pane = run({"new-session", "-d", "-s", "work", "-x", "80", "-y", "20", "-P", "-F", "#{pane_id}",
                                  "/bin/sh"});
    // The doubled backslashes make the shell receive \n as two characters. The typed command line
    // therefore cannot match the wait below, which looks for a real line feed between the message
    // and the prompt.
    send_keys_literal(pane, "PS1='user@host:~/p$ '; clear; printf 'Error: no settings\\nsee the log\\n'");
    send_enter(pane);
    ASSERT_TRUE(eventually([&] {
        const std::string screen = capture_pane(pane);
        return screen.find("see the log\nuser@host:~/p$") != std::string::npos && screen.find("clear") == std::string::npos;
    }));
    EXPECT_EQ(capture_above_cursor(pane), "Error: no settings\nsee the log");
    EXPECT_EQ(pane_session(pane), "work");
    // A blank screen above a prompt on the first row holds nothing.
    send_keys_literal(pane, "clear");
    send_enter(pane);
    ASSERT_TRUE(eventually([&] { return capture_pane(pane).find("see the log") == std::string::npos; }));
    // An existing pane with nothing above the cursor gives an empty string, while a missing pane
    // gives no value; callers can tell the two apart.
    EXPECT_EQ(capture_above_cursor(pane), "");
    EXPECT_FALSE(capture_above_cursor("%9999"));
    EXPECT_FALSE(pane_session("%9999"));
}

// Typed text is acted on key by key: a Ctrl-U from a folder name would erase the line typed so
// far and leave the rest of the name to run as a command.
TEST_F(TmuxCliTest, TypingRefusesEveryControlCharacterAndTypesNothing) {
    const std::string pane = start_sink();
    // Covers the C0 range with Ctrl-U, Ctrl-C, line feed, tab and ESC, and the C1 range with
    // U+009B, which is the two bytes c2 9b in UTF-8. The tab is refused here although a paste
    // keeps it, because a typed tab acts as a key.
    for (const std::string& text : {std::string(". '/p/f2\x15touch PWNED #'"), std::string("a\x03"),
                                    std::string("line\nfeed"), std::string("tab\t"), std::string("esc\x1b[2J"),
                                    std::string("c1\xc2\x9b")}) {
        try {
            send_keys_literal(pane, text);
            ADD_FAILURE() << "typed " << text;
        } catch (const InvalidValue& error) {
            EXPECT_THAT(error.what(), HasSubstr("Refusing to type control characters into pane " + pane)) << text;
        }
    }
    // Quotes, "#(" and letters outside ASCII are no control characters and are typed as they
    // stand.
    send_keys_literal(pane, ". '/p/f1#(x) caf\xc3\xa9'");
    send_enter(pane);
    ASSERT_TRUE(eventually([&] { return !sink_records().empty(); }));
    // Exactly one record with exactly this text: anything typed from the refused strings before
    // they were refused would stand in front of it.
    EXPECT_THAT(sink_records(), ElementsAre(nlohmann::json({{"typed", ". '/p/f1#(x) caf\xc3\xa9'"}})));
}

// tmux ends a command at any argument ending in ";": such a value must still arrive whole, and the
// words after it must never become a command of their own.
TEST_F(TmuxCliTest, ValuesEndingInASemicolonArriveAsThemselves) {
    const std::string pane = start_sink();
    // The third text already has a backslash before its semicolon; both characters must arrive, so
    // an escape added for tmux must not be confused with one in the value.
    const std::vector<std::string> texts{";", "a;", "b\\;", "c;;"};
    for (const std::string& text : texts) {
        send_keys_literal(pane, text);
        send_enter(pane);
    }
    ASSERT_TRUE(eventually([&] { return sink_records().size() == texts.size(); }));
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(sink_records()[i], nlohmann::json({{"typed", texts[i]}}));
    set_pane_option(pane, "@zb_run_doc", "docs/x.md;");
    EXPECT_EQ(show_pane_option(pane, "@zb_run_doc"), "docs/x.md;");

    new_session("proj;");
    EXPECT_TRUE(has_session("=proj;"));
    // The new name is chosen to be a tmux command. If the ";" of "=proj;" ended the rename, the
    // next word would run as kill-server, and the check that the server is still running would
    // fail.
    EXPECT_TRUE(rename_session("=proj;", "kill-server"));
    EXPECT_TRUE(server_running());
    EXPECT_TRUE(has_session("=kill-server"));
}

// What agents write is pasted: an ESC in it could end the bracketed paste early and make the rest
// keystrokes, a carriage return submit it. Line breaks stay part of the one paste.
TEST_F(TmuxCliTest, PasteDropsControlCharactersButKeepsItsLineBreaks) {
    const LogCapture capture{log::Level::info};
    // A reference to the capture's own list, so lines logged after this point show up in it.
    const std::vector<std::string>& records = capture.lines;
    const std::string pane = start_sink();
    // ESC and \x03 vanish and the harmless-looking rest "[201~" stays as plain text. The tab is
    // kept, and the final "\r\n" arrives as one carriage return, like the single line feed before
    // "second". However many characters are dropped, one warning is logged.
    send_text_paste(pane, "first\x1b[201~echo PWNED\x03\nsecond\tline\r\n");
    ASSERT_TRUE(eventually([&] { return !sink_records().empty(); }));
    EXPECT_THAT(sink_records(), ElementsAre(nlohmann::json({{"paste", "first[201~echo PWNED\rsecond\tline\r"}})));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], HasSubstr("Dropped control characters from the text pasted into " + pane));
}

TEST_F(TmuxCliTest, PasteBufferNameReplacesEveryNonAlphanumericCharacter) {
    // The result is always "zb_" followed by the target with its replacements. Letters outside
    // ASCII count as alphanumeric and stay, as the last case shows.
    EXPECT_EQ(paste_buffer_name("%12"), "zb__12");
    EXPECT_EQ(paste_buffer_name("sess:1.2"), "zb_sess_1_2");
    EXPECT_EQ(paste_buffer_name("é-ß"), "zb_é_ß");
}

TEST_F(TmuxCliTest, TwoProcessesPastingIntoOnePaneNeitherSwapNorLosePrompts) {
    const std::string pane = start_sink();
    constexpr int kEach = 100;
    std::vector<pid_t> children;
    for (const char* who : {"A", "B"}) {
        // Real processes are needed here, since both must compete for the lock and for the buffer
        // named after the pane.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                // Back to back, one process may hold the pane's lock for its whole run; the bounded
                // wait is not what this test is about.
                for (int i = 0; i < kEach; ++i) {
                    send_text_paste(pane, std::string(who) + "-" + std::to_string(i) + " line\ntwo", {.lock_wait = 300});
                }
            } catch (...) {
                status = 1;
            }
            // The child leaves with _exit so that it runs neither the fixture's teardown nor the
            // remaining tests. Its result travels in the exit status, because a failed expectation
            // in a child would not reach the parent.
            _exit(status);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a paste failed";
    }
    // With ">=" a surplus paste also ends the wait and is then found by the comparison below.
    ASSERT_TRUE(eventually([&] { return pastes().size() >= 2 * kEach; }, 30));
    std::vector<std::string> expected;
    for (const char* who : {"A", "B"}) {
        for (int i = 0; i < kEach; ++i) expected.push_back(std::string(who) + "-" + std::to_string(i) + " line\rtwo");
    }
    std::vector<std::string> got = pastes();
    // How the two processes interleave is not fixed, so both lists are sorted before comparing. If
    // one process pasted the other's buffer, one text would appear twice and another would be
    // missing.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

TEST_F(TmuxCliTest, PasteGoesAheadWithAWarningWhenThePaneStaysLocked) {
    const LogCapture capture{log::Level::info};
    const std::vector<std::string>& records = capture.lines;
    const std::string pane = start_sink();
    files::make_dirs(fs::path(paste_lock_path(pane)).parent_path());
    // Held until the test ends, so the paste cannot get the lock at any point of its wait.
    auto held = files::FileLock::acquire(paste_lock_path(pane));
    ASSERT_TRUE(held);
    // The wait is measured on this clock, which lets the test check the full 3.0 seconds without
    // depending on real time.
    clock::FakeClock clock;
    const double before = clock.monotonic();
    send_text_paste(pane, "still delivered", {.lock_wait = 3.0, .clock = &clock});
    EXPECT_GE(clock.monotonic() - before, 3.0);
    ASSERT_TRUE(eventually([&] { return !pastes().empty(); }));
    EXPECT_THAT(pastes(), ElementsAre("still delivered"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], HasSubstr("pasting anyway (non-fatal)"));
}

TEST_F(TmuxCliTest, OptionsReadUnsetAndEmptyAsNoneAndKeepOtherValues) {
    const std::string pane = new_session("s");
    EXPECT_EQ(show_pane_option(pane, "@zb_role"), std::nullopt);
    // An option set to the empty string cannot be told from one never set, nor from one on a
    // missing pane; "0" is a value like others and is returned.
    set_pane_option(pane, "@zb_role", "");
    EXPECT_EQ(show_pane_option(pane, "@zb_role"), std::nullopt);
    set_pane_option(pane, "@zb_lazy", "0");
    EXPECT_EQ(show_pane_option(pane, "@zb_lazy"), "0");
    set_pane_option(pane, "@zb_run_doc", "docs/plan with blanks.md");
    EXPECT_EQ(show_pane_option(pane, "@zb_run_doc"), "docs/plan with blanks.md");
    EXPECT_EQ(show_pane_option("%999", "@zb_role"), std::nullopt);

    set_session_option("s", "mouse", "on");
    EXPECT_EQ(run({"show-options", "-v", "-t", "s", "mouse"}), "on");
    set_session_option("gone", "mouse", "on");  // ignored
    // A missing target is treated differently by each command: setting a session option ignores
    // it, setting a pane option throws, and capturing gives an empty string.
    EXPECT_THROW(set_pane_option("%999", "@zb_role", "x"), TmuxCommandError);
    EXPECT_EQ(capture_pane("%999"), "");
}

TEST_F(TmuxCliTest, WorkspaceOptionValuesLoseControlCharactersSoTheyCannotForgeRows) {
    const LogCapture capture{log::Level::info};
    const std::vector<std::string>& records = capture.lines;
    const std::string pane = new_session("s");
    set_pane_option(pane, "@zb_workspace", "/victim");
    // The listing below prints a line per pane with its fields separated by \x1f. Stored
    // unchanged, this value would add a line that reads as pane %0 with the document "other" and
    // the workspace "/victim".
    set_pane_option(pane, "@zb_run_doc", "docs/x.md\n%0\x1fother\x1f/victim");
    EXPECT_EQ(show_pane_option(pane, "@zb_run_doc"), "docs/x.md%0other/victim");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], HasSubstr("@zb_run_doc"));
    // One pane, one row.
    EXPECT_EQ(list_panes_all({"pane_id", "@zb_run_doc", "@zb_workspace"}).size(), 1u);

    set_pane_option(pane, "@other", "keeps\ttabs");  // not the tool's own option: stored as given
    EXPECT_EQ(show_pane_option(pane, "@other"), "keeps\ttabs");
}

TEST_F(TmuxCliTest, KeysAreTitleCasedAndCaptureShowsTheScreen) {
    const std::string pane = start_sink();
    // Installed after the sink has started, so the calls that set it up are not recorded. With no
    // canned exit status set, calls still reach the real tmux, which is why the capture at the end
    // shows the sink's screen.
    sandbox.install_fake("tmux");
    send_key(pane, "escape");
    send_key(pane, "ENTER");
    // Taken before capture_pane(), which would add a third call.
    const auto calls = tmux_words();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0], ElementsAre("-L", "zembrel", "send-keys", "-t", pane, "Escape"));
    EXPECT_THAT(calls[1], ElementsAre("-L", "zembrel", "send-keys", "-t", pane, "Enter"));
    EXPECT_EQ(capture_pane(pane), "SINK READY");
}

// ---- listings and geometry ------------------------------------------------------------------

TEST_F(TmuxCliTest, ListingsReturnRowsOfEveryPaneOrNothingWithoutAServer) {
    // Without a server the listings are empty instead of throwing, so a caller need not check
    // server_running() first.
    EXPECT_TRUE(list_panes_all({"pane_id", "session_name"}).empty());
    EXPECT_TRUE(list_panes("s", {"pane_id"}).empty());
    EXPECT_TRUE(list_clients("s").empty());

    const std::string a = new_session("alpha");
    const std::string b = new_session("beta");
    const std::string a2 = split_window(a, {.vertical = true});
    set_pane_option(a, "@zb_role", "planner");
    const std::vector<std::string> fields{"pane_id", "session_name", "@zb_role"};
    const auto rows = list_panes_all(fields);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Row{{"pane_id", a}, {"session_name", "alpha"}, {"@zb_role", "planner"}}));
    // This empty role is kept because more output follows it; compare the last row, where the key
    // is missing altogether.
    EXPECT_EQ(rows[1], (Row{{"pane_id", a2}, {"session_name", "alpha"}, {"@zb_role", ""}}));
    // The last line's empty fields went with the trimmed output.
    EXPECT_EQ(rows[2], (Row{{"pane_id", b}, {"session_name", "beta"}}));
    EXPECT_EQ(list_panes("alpha", {"pane_id"}).size(), 2u);
    // Sessions are created detached, so no client is attached.
    EXPECT_TRUE(list_clients("alpha").empty());
}

TEST_F(TmuxCliTest, GeometryCommandsSplitResizeAndMeasurePanes) {
    const std::string left = new_session("g");
    EXPECT_EQ(window_dims("g"), (Dims{220, 50}));
    const std::string right = split_window(left, {.vertical = true});
    const std::string below = split_window(right, {.vertical = false});
    EXPECT_TRUE(tmux::text::is_pane_id(below));
    resize_pane(left, {.width = 120, .height = 50});
    EXPECT_EQ(pane_dims(left), (Dims{120, 50}));
    // The border between the panes takes one column: 220 - 120 - 1 = 99.
    EXPECT_EQ(pane_dims(right).width, 99);
    select_pane(right);
    select_window("g");
    select_layout_even(left);
    pane_border_title(left, "zb · planner");
    EXPECT_EQ(run({"display-message", "-p", "-t", left, "#{pane_title}"}), "zb · planner");
    // A title for a missing pane is dropped quietly, while selecting a missing pane is an error.
    pane_border_title("%999", "ignored");
    EXPECT_THROW(select_pane("%999"), TmuxCommandError);
}

TEST_F(TmuxCliTest, GeometryCommandsSendExactlyTheirWordsAndReadSizes) {
    sandbox.install_fake("tmux");
    setenv("ZEMBREL_FAKE_TMUX_EXIT", "0", 1);
    setenv("ZEMBREL_FAKE_TMUX_STDOUT", "%7\n", 1);
    // A vertical split is tmux's "-h": the dividing line is vertical and the panes lie side by
    // side. "-v" puts one above the other.
    EXPECT_EQ(split_window("%1", {.vertical = true}), "%7");
    EXPECT_EQ(split_window("%1", {.vertical = false}), "%7");
    resize_pane("%1", {.width = 120, .height = 40});
    const auto calls = tmux_words();
    EXPECT_THAT(calls[0], ElementsAre("-L", "zembrel", "split-window", "-h", "-t", "%1", "-P", "-F", "#{pane_id}"));
    EXPECT_THAT(calls[1], ElementsAre("-L", "zembrel", "split-window", "-v", "-t", "%1", "-P", "-F", "#{pane_id}"));
    EXPECT_THAT(calls[2], ElementsAre("-L", "zembrel", "resize-pane", "-t", "%1", "-x", "120", "-y", "40"));

    // A pane size must be exactly two numbers joined by "x"; a third part, a missing part or a
    // letter throws InvalidValue instead of giving a partial size.
    const std::vector<std::pair<std::string, std::optional<Dims>>> answers{
        {"80x24", Dims{80, 24}}, {"80x24x3", std::nullopt}, {"80", std::nullopt}, {"", std::nullopt}, {"ax24", std::nullopt},
    };
    for (const auto& [answer, dims] : answers) {
        setenv("ZEMBREL_FAKE_TMUX_STDOUT", answer.c_str(), 1);
        if (dims) {
            EXPECT_EQ(pane_dims("%1"), *dims) << answer;
        } else {
            EXPECT_THROW(pane_dims("%1"), InvalidValue) << answer;
        }
    }
    // Window sizes are read with a blank between the numbers, not with the "x" used for panes.
    setenv("ZEMBREL_FAKE_TMUX_STDOUT", "220 50", 1);
    EXPECT_EQ(window_dims("%1"), (Dims{220, 50}));
}

}  // namespace
}  // namespace zembrel::backends::tmux::cli
