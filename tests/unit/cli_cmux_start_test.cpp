// The cmux backend as the main command builds it: its start runs the automation socket's repair,
// against the stand-in cmux (whose socket refuses callers until cmux.json widens its access and
// cmux reloads it) with the application running (pgrep finds it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_console.hpp"
#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/maintenance/cmux_automation.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::SandboxTest;
using testing::ScriptedConsole;

// Taken from the repair's own constant, so the expected log lines follow its wording.
const std::string HELP(maintenance::cmux_automation::CMUX_SOCKET_CONTROL_MODE_HELP);
constexpr const char* QUESTION =
    "cmux's automation socket needs 'automation.socketControlMode' widened in ~/.config/cmux/cmux.json. Apply this "
    "fix now? [y/N] ";
constexpr const char* NO_TERMINAL =
    "cmux's automation socket refused the connection. Re-run with 'zembrel doctor --yes' to fix it automatically, "
    "or apply the fix manually.";

// Each test sets up the fake's environment and the console's answers first, then calls start() and
// checks the outcome through the recorded program calls, the log and the prompts.
class CmuxStartTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("cmux");
        // With pgrep replaced, what runs on the test machine has no say in whether the repair goes
        // ahead.
        sandbox.install_program("pgrep", fs::path(ZEMBREL_FAKES_BUILD_DIR) / "recorder");
    }

    // The start of a cmux backend from the main command's factory: the exit status it ended
    // with, none when it handed over to the entry.
    std::optional<int> start() {
        // Each start makes its own backend, while the console and the record of fake calls carry
        // over from one start to the next.
        const std::unique_ptr<backends::TerminalBackend> backend = command_backend_factory(console).make_cmux();
        try {
            backend->run([this](backends::TerminalBackend&) { entered = true; });
        } catch (const ExitRequest& exit) {
            return exit.status;
        }
        return std::nullopt;
    }
    // The first argument of each recorded call, in the order of the record, which is enough to
    // follow the repair's steps.
    std::vector<std::string> cmux_verbs() const {
        std::vector<std::string> verbs;
        for (const testing::FakeCall& call : sandbox.fake_calls("cmux")) verbs.push_back(call.args.at(0));
        return verbs;
    }
    fs::path cmux_json() const { return sandbox.home() / ".config/cmux/cmux.json"; }

    ScriptedConsole console;
    // start() only ever sets this to true. After a start that entered, a later one in the same
    // test could not show that it did not.
    bool entered = false;
};

TEST_F(CmuxStartTest, AHealthySocketCostsOnePingAndNothingElse) {
    LogCapture logs;
    EXPECT_EQ(start(), std::nullopt);
    EXPECT_TRUE(entered);
    EXPECT_THAT(cmux_verbs(), ElementsAre("ping"));
    EXPECT_THAT(sandbox.fake_calls("pgrep"), IsEmpty());
    EXPECT_THAT(logs.lines, IsEmpty());
    EXPECT_THAT(console.prompts, IsEmpty());
}

TEST_F(CmuxStartTest, ARefusedSocketAsksAtATerminalAndWidensItsAccessOnYes) {
    ::setenv("ZEMBREL_FAKE_CMUX_SOCKET_MODE", "cmuxOnly", 1);
    // The existing member shows that the repair adds to the file instead of replacing it. The
    // sandbox takes names relative to its root, hence fs::relative.
    sandbox.write_file(fs::relative(cmux_json(), sandbox.root()), "{\"theme\": \"dark\"}\n");
    console.terminal = true;
    console.answers = {"y"};
    LogCapture logs;
    EXPECT_EQ(start(), std::nullopt);
    EXPECT_TRUE(entered);
    EXPECT_THAT(console.prompts, ElementsAre(QUESTION));
    EXPECT_EQ(sandbox.read_file(fs::relative(cmux_json(), sandbox.root())),
              "{\n  \"theme\": \"dark\",\n  \"automation\": {\n    \"socketControlMode\": \"automation\"\n  }\n}\n");
    // The first ping is refused, the reload makes cmux take up the rewritten file, and the second
    // ping confirms that the socket now answers.
    EXPECT_THAT(cmux_verbs(), ElementsAre("ping", "reload-config", "ping"));
    EXPECT_THAT(logs.lines, IsEmpty());
}

TEST_F(CmuxStartTest, ARefusedSocketIsNotRepairedWithoutYesAndEndsTheRunWithTheFix) {
    ::setenv("ZEMBREL_FAKE_CMUX_SOCKET_MODE", "cmuxOnly", 1);
    struct Case {
        const char* name;
        bool terminal;
        std::optional<std::string> answer;
        std::vector<std::string> logged;
    };
    // Without a terminal nobody can be asked, so the advice to re-run comes first and the reason
    // for ending second. After a "n" only the reason is logged.
    const std::vector<Case> cases{
        {"no terminal", false, std::nullopt, {NO_TERMINAL, "cmux is not reachable: " + HELP}},
        {"declined", true, "n", {"cmux is not reachable: " + HELP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new console drops the prompts of the case before, which the count below relies on.
        console = ScriptedConsole{};
        console.terminal = c.terminal;
        console.answers = {c.answer};
        LogCapture logs;
        EXPECT_EQ(start(), 1);
        EXPECT_FALSE(entered);
        EXPECT_EQ(console.prompts.size(), c.terminal ? 1u : 0u);
        EXPECT_EQ(logs.lines, c.logged);
        // Neither case may leave a configuration file behind.
        EXPECT_FALSE(fs::exists(cmux_json()));
    }
    // The record spans both cases: one ping each, and no reload.
    EXPECT_THAT(cmux_verbs(), ElementsAre("ping", "ping"));
}

TEST_F(CmuxStartTest, OnlyAnUpperCasePongIsAnAnswer) {
    ::setenv("ZEMBREL_FAKE_CMUX_WHEN", "ping", 1);
    ::setenv("ZEMBREL_FAKE_CMUX_STDOUT", "pong", 1);
    // A terminal is present, so the lack of a prompt below comes from the kind of answer and not
    // from having nobody to ask.
    console.terminal = true;
    LogCapture logs;
    EXPECT_EQ(start(), 1);
    EXPECT_FALSE(entered);
    EXPECT_THAT(logs.lines, ElementsAre("cmux is not reachable: pong"));
    EXPECT_THAT(cmux_verbs(), ElementsAre("ping"));  // no repair for what is no refusal
    EXPECT_THAT(console.prompts, IsEmpty());

    // Processes that hand in no repair (the hooks in cmux's panes) read the answer the same way.
    backends::cmux::CmuxBackend plain;
    // Called without start(), so the ExitRequest itself is what the test sees.
    EXPECT_THROW(plain.run([this](backends::TerminalBackend&) { entered = true; }), ExitRequest);
    EXPECT_FALSE(entered);
}

}  // namespace
}  // namespace zembrel::cli
