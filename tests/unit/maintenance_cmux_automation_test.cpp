// cmux's automation socket: the probe's reading of `cmux ping`, and the repair that launches cmux
// and widens automation.socketControlMode in cmux.json. A small cmux stand-in written by the
// fixture answers "PONG" once a reload has read a cmux.json that allows automation clients.
#include "zembrel/maintenance/cmux_automation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/platform/os.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::maintenance::cmux_automation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::SandboxTest;

// The words by which the probe tells a refused client from other failures of ping. They are
// matched inside longer output too, as the "error: " case shows.
constexpr const char* REFUSAL = "Access denied - only processes started inside cmux can connect";
constexpr const char* PROMPT =
    "cmux's automation socket needs 'automation.socketControlMode' widened in ~/.config/cmux/cmux.json. Apply this "
    "fix now? [y/N] ";

// Joins a fake cmux program, a fake clock and scripted answers. The program's state lives in files
// and environment variables, because each probe is a new process. The state of the application and
// the user's answers live in the members below and are read through the callbacks in
// RepairOptions.
class CmuxAutomationTest : public SandboxTest {
protected:
    // The file `loaded` is written by reload-config alone, so an edited cmux.json has no effect on
    // ping until a reload succeeds. Once `loaded` allows automation, it overrides whatever answer
    // the test has set for ping.
    void SetUp() override {
        // Each call is logged; `reload-config` takes in the file as cmux would, and `ping` answers
        // PONG once what it took in allows automation clients, else as FAKE_CMUX_PING_* say.
        sandbox.write_file("cmux-fake/cmux", R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_CMUX_DIR/calls"
config="${XDG_CONFIG_HOME:-$HOME/.config}/cmux/cmux.json"
case "$1" in
ping)
  if grep -q '"socketControlMode": "automation"' "$FAKE_CMUX_DIR/loaded" 2>/dev/null; then echo PONG; exit 0; fi
  printf '%s' "${FAKE_CMUX_PING_OUT-}"
  printf '%s' "${FAKE_CMUX_PING_ERR-}" >&2
  exit "${FAKE_CMUX_PING_EXIT:-0}";;
reload-config)
  [ "${FAKE_CMUX_RELOAD_EXIT:-0}" = 0 ] || exit "$FAKE_CMUX_RELOAD_EXIT"
  cp "$config" "$FAKE_CMUX_DIR/loaded";;
esac
)");
        fs::permissions(sandbox.root() / "cmux-fake/cmux", fs::perms(0755));
        sandbox.install_program("cmux", sandbox.root() / "cmux-fake/cmux");
        ::setenv("FAKE_CMUX_DIR", (sandbox.root() / "cmux-fake").c_str(), 1);
    }

    // Sets variables in the test's own process, which the fake program inherits at its next call.
    // A test can therefore change the answer halfway through, even from inside a launch callback.
    static void ping_answers(const std::string& out, const std::string& err, int status) {
        ::setenv("FAKE_CMUX_PING_OUT", out.c_str(), 1);
        ::setenv("FAKE_CMUX_PING_ERR", err.c_str(), 1);
        ::setenv("FAKE_CMUX_PING_EXIT", std::to_string(status).c_str(), 1);
    }
    static void refuse() { ping_answers(REFUSAL, "", 1); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        // The program creates the log at its first call, so a missing file means it was never run.
        if (!fs::exists(sandbox.root() / "cmux-fake/calls")) return lines;
        std::string text = sandbox.read_file("cmux-fake/calls");
        // Relies on the newline the script puts after each call. Without a final one, `find` would
        // return npos and `end + 1` would wrap to 0, starting over from the beginning.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    fs::path config() const { return sandbox.home() / ".config/cmux/cmux.json"; }
    // The sandbox helpers take paths relative to its root, hence the conversion from the absolute
    // path.
    std::string config_text() const { return sandbox.read_file(fs::relative(config(), sandbox.root())); }
    void write_config(const std::string& text) const { sandbox.write_file(fs::relative(config(), sandbox.root()), text); }

    // A repair with cmux running, a fake clock, and scripted answers when `answers` is given.
    RepairOptions options(bool assume_yes, std::optional<std::vector<std::optional<std::string>>> answers = {}) {
        // The callback reads `running` when it is called, so a test may flip the member after
        // making the options. The callbacks and the clock pointer refer to this fixture, so the
        // options must not outlive it.
        RepairOptions repair{.assume_yes = assume_yes, .clock = &clock, .is_cmux_running = [this] { return running; }};
        // Counts the launch but leaves `running` alone. Tests that need the application to come up
        // replace this callback.
        repair.launch_cmux = [this] { ++launches; };
        if (answers) {
            // Copied into a member because `read_line` runs after this function has returned, when
            // the parameter is gone.
            scripted = *answers;
            repair.questions.stdin_is_terminal = [] { return true; };
            repair.questions.read_line = [this](std::string_view prompt) -> std::optional<std::string> {
                prompts.emplace_back(prompt);
                // Running out of answers looks like end of input, so one question too many is
                // declined and does not hang.
                if (scripted.empty()) return std::nullopt;
                std::optional<std::string> answer = scripted.front();
                scripted.erase(scripted.begin());
                return answer;
            };
        }
        return repair;
    }

    // Waits are measured on this clock, so a wait of about ten seconds can be checked without
    // spending that time.
    clock::FakeClock clock;
    bool running = true;
    int launches = 0;
    std::vector<std::optional<std::string>> scripted;
    // Collects the questions of all repairs in one test, so the number asked can be checked at the
    // end.
    std::vector<std::string> prompts;
};

const std::string HELP(CMUX_SOCKET_CONTROL_MODE_HELP);
const std::string NOT_RUNNING(CMUX_NOT_RUNNING_HELP);
// Has to stay below HELP: strings at namespace scope are built in the order of their definitions
// in a file, and this one copies HELP.
const std::string RESTART = HELP + std::string(RESTART_HINT);

TEST_F(CmuxAutomationTest, TheProbeReadsPingsStatusAndWords) {
    struct Case {
        std::string out, err;
        int status;
        Reachability expected;
    };
    // Output is trimmed before it is judged or passed on, so "  socket gone \n" is reported as
    // "socket gone". A refusal is replaced by the help text on whichever stream it comes, and
    // silence on both gets a fixed sentence.
    const std::vector<Case> cases{
        {"PONG\n", "", 0, {true, std::nullopt}},
        {"pong\n", "", 0, {false, "pong"}},            // only the word in capitals answers
        {"PONG\n", "", 1, {false, "PONG"}},            // and only with status 0
        {REFUSAL, "", 1, {false, HELP}},               // the refusal on standard output
        {"", std::string("error: ") + REFUSAL, 1, {false, HELP}},
        {REFUSAL, "  socket gone \n", 1, {false, "socket gone"}},  // standard error speaks first
        {"", "", 1, {false, "'cmux ping' failed for an unknown reason"}},
    };
    for (const Case& c : cases) {
        ping_answers(c.out, c.err, c.status);
        EXPECT_EQ(is_cmux_reachable(), c.expected) << c.out << "|" << c.err;
    }
    EXPECT_TRUE(_is_cmux_only_refusal(HELP));
    // RESTART begins with the same words as HELP, so the check has to compare the whole text and
    // not its start. A repair that still needs a restart is thus not mistaken for a fresh refusal.
    EXPECT_FALSE(_is_cmux_only_refusal(RESTART));

    // Now the program cannot be started at all. Errno 2 is "no such file", and it is reported as a
    // failed probe, not thrown.
    sandbox.hide_program("cmux");
    const Reachability missing = is_cmux_reachable();
    EXPECT_FALSE(missing.first);
    EXPECT_THAT(missing.second.value_or(""), StartsWith("Could not run 'cmux ping': [Errno 2]"));
}

TEST_F(CmuxAutomationTest, TheConfigurationLiesUnderXdgConfigHomeUnlessItIsEmpty) {
    ::setenv("XDG_CONFIG_HOME", "/elsewhere/conf", 1);
    EXPECT_EQ(_cmux_config_path(), "/elsewhere/conf/cmux/cmux.json");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    // An empty variable counts as unset. Otherwise the path would begin at the file system root.
    EXPECT_EQ(_cmux_config_path(), config().string());
}

TEST_F(CmuxAutomationTest, ARefusalWithYesCreatesTheFileReloadsAndAnswers) {
    refuse();
    LogCapture log;
    EXPECT_EQ(ensure_cmux_automation_enabled(options(true)), (Reachability{true, std::nullopt}));
    // The missing file is created with just the one setting, indented by two spaces and closed
    // with a newline.
    EXPECT_EQ(config_text(), "{\n  \"automation\": {\n    \"socketControlMode\": \"automation\"\n  }\n}\n");
    EXPECT_FALSE(fs::exists(config().string() + ".bak"));  // nothing to keep
    EXPECT_FALSE(fs::exists(config().string() + ".tmp"));
    // The refusal starts the repair, the reload makes cmux take in the new file, and the second
    // ping supplies the returned answer.
    EXPECT_THAT(calls(), ElementsAre("ping", "reload-config", "ping"));
    EXPECT_THAT(log.lines, IsEmpty());
    EXPECT_THAT(prompts, IsEmpty());
}

TEST_F(CmuxAutomationTest, AnExistingFileKeepsItsMembersAndModeWithOneBackupOfItsBytes) {
    refuse();
    ::setenv("FAKE_CMUX_RELOAD_EXIT", "1", 1);
    // Carries an unrelated member, a sibling inside "automation", an escaped key and uneven
    // spacing, so that anything lost or altered in the rewrite shows up.
    const std::string old_text =
        "{\"theme\": \"dark\", \"automation\": {\"socketControlMode\": \"cmuxOnly\", \"port\": 7},\n \"\\u00e9t\\u00e9\": [1, 2.5]}";
    write_config(old_text);
    fs::permissions(config(), fs::perms(0600));
    // Set back by 30 hours so that a backup stamped with the time of the repair would differ.
    const auto old_time = fs::last_write_time(config()) - std::chrono::hours(30);
    fs::last_write_time(config(), old_time);
    sandbox.write_file(fs::relative(config(), sandbox.root()).string() + ".bak", "an older backup");

    // The reload fails, yet the edit stays on disk. The result is the help text with the hint that
    // a restart is needed.
    EXPECT_EQ(ensure_cmux_automation_enabled(options(true)), (Reachability{false, RESTART}));
    // Members keep their order and values, and the escaped key is still escaped. The layout is not
    // kept, though: the short array now takes several lines, which is why the backup holds the
    // original bytes.
    EXPECT_EQ(config_text(),
              "{\n  \"theme\": \"dark\",\n  \"automation\": {\n    \"socketControlMode\": \"automation\",\n"
              "    \"port\": 7\n  },\n  \"\\u00e9t\\u00e9\": [\n    1,\n    2.5\n  ]\n}\n");
    const std::string backup = config().string() + ".bak";
    EXPECT_EQ(sandbox.read_file(fs::relative(backup, sandbox.root())), old_text);
    EXPECT_EQ(fs::status(config()).permissions() & fs::perms::mask, fs::perms(0600));
    // The backup is as private as the file it copies, so a 0600 configuration does not become
    // readable through it.
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(fs::last_write_time(backup), old_time);

    // A second repair replaces the one backup with the file as it then was.
    const std::string repaired = config_text();
    ::setenv("FAKE_CMUX_RELOAD_EXIT", "0", 1);
    // The file already allows automation, but no reload has succeeded and ping still refuses. The
    // repair therefore runs in full again, and this time the reload works.
    EXPECT_EQ(ensure_cmux_automation_enabled(options(true)), (Reachability{true, std::nullopt}));
    EXPECT_EQ(sandbox.read_file(fs::relative(backup, sandbox.root())), repaired);
}

TEST_F(CmuxAutomationTest, AFileItCannotSafelyEditIsLeftUntouched) {
    refuse();
    struct Case {
        std::string text;
        std::string error;  // after the file's path in quotes
    };
    // The parser takes strict JSON: a comment, a trailing comma, a byte order mark and an empty
    // file are all rejected. A null under "automation" is not treated as missing, since replacing
    // it would discard something the file states.
    const std::vector<Case> cases{
        {"{\"automation\": null}", "has a non-object 'automation' key; leaving it untouched."},
        {"{\"automation\": \"automation\"}", "has a non-object 'automation' key; leaving it untouched."},
        {"[1, 2]", "does not contain a JSON object; leaving it untouched."},
        {"", "is not valid JSON; leaving it untouched."},
        {"{\"a\": 1, // mine\n}", "is not valid JSON; leaving it untouched."},
        {"{\"a\": 1,}", "is not valid JSON; leaving it untouched."},
        {"\xEF\xBB\xBF{}", "is not valid JSON; leaving it untouched."},
    };
    for (const Case& c : cases) {
        write_config(c.text);
        LogCapture log;
        EXPECT_EQ(ensure_cmux_automation_enabled(options(true)), (Reachability{false, HELP})) << c.text;
        EXPECT_THAT(log.lines, ElementsAre("'" + config().string() + "' " + c.error)) << c.text;
        EXPECT_EQ(config_text(), c.text);
        // The checks come before the backup, so a rejected file leaves nothing beside it.
        EXPECT_FALSE(fs::exists(config().string() + ".bak")) << c.text;
    }
    // The call log grows over the whole loop, so a total equal to the number of cases means one
    // call for each.
    EXPECT_EQ(calls().size(), cases.size());  // one probe each; never a reload
}

TEST_F(CmuxAutomationTest, ALinkAtTheFileIsReplacedNotWrittenThrough) {
    refuse();
    const fs::path target = sandbox.write_file("dotfiles/cmux.json", "{\"theme\": \"light\"}");
    fs::create_directories(config().parent_path());
    fs::create_symlink(target, config());
    // The new text is put in place of the link. The linked file keeps its content, and the backup
    // holds that content as a regular read through the link would give it.
    EXPECT_TRUE(ensure_cmux_automation_enabled(options(true)).first);
    EXPECT_FALSE(fs::is_symlink(config()));
    EXPECT_EQ(sandbox.read_file("dotfiles/cmux.json"), "{\"theme\": \"light\"}");
    EXPECT_EQ(sandbox.read_file(fs::relative(config().string() + ".bak", sandbox.root())), "{\"theme\": \"light\"}");
    EXPECT_THAT(config_text(), HasSubstr("\"socketControlMode\": \"automation\""));
}

TEST_F(CmuxAutomationTest, TheQuestionDecidesAndWithoutATerminalNothingIsAsked) {
    refuse();
    {
        LogCapture log;
        // With neither the yes option nor a terminal to ask on, the repair logs how to proceed and
        // returns the refusal unchanged.
        EXPECT_EQ(ensure_cmux_automation_enabled(options(false)), (Reachability{false, HELP}));
        EXPECT_THAT(log.lines, ElementsAre("cmux's automation socket refused the connection. Re-run with 'zembrel "
                                           "doctor --yes' to fix it automatically, or apply the fix manually."));
        EXPECT_FALSE(fs::exists(config()));
    }
    struct Case {
        std::optional<std::string> answer;
        bool applied;
    };
    // The answer is trimmed and its case ignored, so " YES " agrees. An empty line and end of
    // input both decline, matching the capital N in the prompt.
    const std::vector<Case> cases{{" YES ", true}, {"y", true}, {"", false}, {"n", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        fs::remove(config());
        // An accepted case leaves `loaded` allowing automation. If it stayed, the next ping would
        // answer PONG, no question would be asked and a declined case would come back as true.
        fs::remove(sandbox.root() / "cmux-fake/loaded");
        LogCapture log;
        const Reachability result = ensure_cmux_automation_enabled(options(false, {{c.answer}}));
        EXPECT_EQ(result.first, c.applied) << c.answer.value_or("<end of input>");
        EXPECT_EQ(fs::exists(config()), c.applied);
        EXPECT_THAT(log.lines, IsEmpty());
    }
    // One question for each case and none from the part without a terminal, as `prompts` covers
    // the whole test.
    EXPECT_EQ(prompts, std::vector<std::string>(cases.size(), PROMPT));
}

TEST_F(CmuxAutomationTest, SkippingTheSyncOrNotLaunchingLeavesCmuxAndItsFileAlone) {
    refuse();
    ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "1", 1);
    // With the variable set, the refusal is reported but not repaired, even though the yes option
    // is on.
    EXPECT_EQ(ensure_cmux_automation_enabled(options(true)), (Reachability{false, HELP}));
    running = false;
    // Now cmux is not running either, and the same variable also holds back the launch.
    EXPECT_EQ(ensure_cmux_automation_enabled(options(true)), (Reachability{false, NOT_RUNNING}));
    ::unsetenv("ZEMBREL_SKIP_ASSET_SYNC");
    RepairOptions no_launch = options(true);
    no_launch.launch = false;
    // The variable is gone, so it is the launch option alone that prevents the start here.
    EXPECT_EQ(ensure_cmux_automation_enabled(no_launch), (Reachability{false, NOT_RUNNING}));
    EXPECT_EQ(launches, 0);
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(CmuxAutomationTest, ALaunchThatFailsOrNeverShowsCmuxSaysItIsNotRunning) {
    // These words are not the refusal, so the configuration file is not at issue and the repair
    // turns to whether cmux is running.
    ping_answers("", "connection refused", 1);
    running = false;
    {
        RepairOptions failing = options(true);
        failing.launch_cmux = [] { throw std::runtime_error("no application with that bundle identifier"); };
        LogCapture log;
        const double start = clock.monotonic();
        EXPECT_EQ(ensure_cmux_automation_enabled(failing), (Reachability{false, NOT_RUNNING}));
        EXPECT_THAT(log.lines, ElementsAre("cmux is not running; launching it...",
                                           "Could not launch cmux: no application with that bundle identifier"));
        // The socket is waited for all the same, about ten seconds.
        EXPECT_GE(clock.monotonic() - start, REACHABLE_WAIT_SECONDS);
        // A wait made of polls may overrun its limit by part of a step, so less than two poll
        // intervals of excess is allowed.
        EXPECT_LT(clock.monotonic() - start, REACHABLE_WAIT_SECONDS + 2 * REACHABLE_POLL_SECONDS);
    }
    {
        // A failed request whose application came up all the same goes on as any launch.
        RepairOptions failing = options(true);
        // The exception comes after cmux is already up. The result follows from the later probe,
        // so it is a success in spite of the failed request.
        failing.launch_cmux = [this] {
            running = true;
            ping_answers("PONG", "", 0);
            throw std::runtime_error("open timed out");
        };
        EXPECT_EQ(ensure_cmux_automation_enabled(failing), (Reachability{true, std::nullopt}));
        // Puts back the state of a stopped cmux for the next part, which shares the fixture.
        running = false;
        ping_answers("", "connection refused", 1);
    }
    // Started, but its socket keeps failing: the wait's last answer, after about ten seconds.
    RepairOptions starting = options(true);
    starting.launch_cmux = [this] { running = true; };
    const double start = clock.monotonic();
    // cmux is now seen as running, so the text is ping's own last complaint and not the one about
    // cmux not running.
    EXPECT_EQ(ensure_cmux_automation_enabled(starting), (Reachability{false, "connection refused"}));
    EXPECT_GE(clock.monotonic() - start, REACHABLE_WAIT_SECONDS);
    EXPECT_LT(clock.monotonic() - start, REACHABLE_WAIT_SECONDS + 2 * REACHABLE_POLL_SECONDS);

    // Started and answering.
    running = false;
    // Replaces just the launch callback. The options are used again as they are, since they read
    // `running` afresh on each call.
    starting.launch_cmux = [this] {
        running = true;
        ping_answers("PONG", "", 0);
    };
    LogCapture log;
    EXPECT_EQ(ensure_cmux_automation_enabled(starting), (Reachability{true, std::nullopt}));
    EXPECT_THAT(log.lines, ElementsAre("cmux is not running; launching it..."));
}

// cmux's command-line tool on a system where its application cannot run: the run says it starts
// nothing and does not wait for an application that never comes.
TEST_F(CmuxAutomationTest, OffMacosItNeitherLaunchesNorWaits) {
    if (platform::ON_MACOS) GTEST_SKIP() << "macOS starts the application";
    // Records any attempt to start an application through `open`, so the check at the end can show
    // that none was made.
    sandbox.install_fake("open");
    ping_answers("", "connection refused", 1);
    running = false;
    RepairOptions repair = options(true);
    // Removes the fixture's counting callback, so the repair falls back on its own way of
    // launching, which is the one that depends on the platform.
    repair.launch_cmux = nullptr;
    LogCapture log;
    const double start = clock.monotonic();
    EXPECT_EQ(ensure_cmux_automation_enabled(repair), (Reachability{false, NOT_RUNNING}));
    // Exact equality is meant: not even one poll interval may pass on the fake clock.
    EXPECT_EQ(clock.monotonic(), start);
    EXPECT_THAT(log.lines, ElementsAre("Not starting cmux: the cmux application runs only on macOS"));
    EXPECT_TRUE(sandbox.fake_calls("open").empty());
}

TEST_F(CmuxAutomationTest, AnAnsweringSocketCostsOnePingAndNothingElse) {
    ping_answers("PONG", "", 0);
    RepairOptions repair = options(false);
    // Throws if it is ever asked, so the test fails unless a successful first ping ends the work
    // at once.
    repair.is_cmux_running = []() -> bool { throw std::logic_error("asked whether cmux runs"); };
    EXPECT_EQ(ensure_cmux_automation_enabled(repair), (Reachability{true, std::nullopt}));
    EXPECT_THAT(calls(), ElementsAre("ping"));
}

}  // namespace
}  // namespace zembrel::maintenance::cmux_automation
