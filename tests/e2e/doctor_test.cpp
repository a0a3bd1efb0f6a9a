// `zembrel doctor` as the user runs it: the built executable with the fake agent programs on
// PATH (or the real `claude`), a real tmux, standard input not a terminal. This machine is not a
// Mac: tmux alone is a usable terminal setup and neither Spotlight nor Homebrew is consulted.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/real_claude.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Arranges a sandboxed home by installing fake agents, hiding tmux or writing config files, then
// runs the doctor and judges it by exit status, standard error and the config file left behind.
// The cases go from a ready machine, through the choice and recording of a default agent, to
// failures in which the doctor must name the problem. Log lines carry level and logger name, so
// the expected texts often include both. The ready sentence is looked for only at the end of the
// last line, since it must be the doctor's closing word.
constexpr const char* READY_LINE = "zembrel is ready. Run 'zembrel' in any project folder.";

class DoctorE2eTest : public SandboxTest {
protected:
    void SetUp() override {
        // The sync has tests of its own; these read the doctor's lines alone.
        ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "1", 1);
    }
    // run_exe passes its words to the executable, whose first argument is the dispatch token. So
    // "zembrel" here selects the main command and "doctor" its subcommand; doctor({"--yes"}) ends
    // up as `zembrel doctor --yes`.
    RunResult doctor(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), {"zembrel", "doctor"});
        return sandbox.run_exe(args);
    }
    std::string config() const { return sandbox.read_file("home/.config/zembrel/config.toml"); }
    void write_config(const std::string& text) const { sandbox.write_file("home/.config/zembrel/config.toml", text); }
    // Gives an empty string for empty output, so a run that printed nothing fails the comparison
    // instead of reading past the end.
    static std::string last_line(const std::string& text) {
        const std::vector<std::string> lines = pyfmt::splitlines(text);
        return lines.empty() ? "" : lines.back();
    }
    // Keeps the lines in output order, so front() is the first error reported and back() the last.
    // The spaces around the level keep out words that merely contain it; the level is padded to
    // eight columns ("ERROR" and three spaces), so a space follows it.
    static std::vector<std::string> errors(const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& line : pyfmt::splitlines(text)) {
            if (line.find(" ERROR ") != std::string::npos) found.push_back(line);
        }
        return found;
    }
};

TEST_F(DoctorE2eTest, WithClaudeAndTmuxTheDoctorEndsReady) {
    sandbox.install_fake("claude");
    const RunResult r = doctor({"--no-launch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(last_line(r.err), EndsWith(std::string("INFO    zembrel.cli: ") + READY_LINE));
    EXPECT_THAT(r.err, HasSubstr("zembrel.environment: Default agent: claude (only one detected, recorded automatically)"));
    EXPECT_THAT(r.err, HasSubstr("zembrel.environment: Found usable terminal setup(s): tmux"));
    EXPECT_THAT(r.err, HasSubstr("zembrel.environment: zembrel's MCP server answers (hub live view available)."));
    EXPECT_THAT(errors(r.err), IsEmpty());
    // The whole file is compared: the sandbox had no recorded default, and the doctor must write
    // this entry and nothing else.
    EXPECT_EQ(config(), "[agent]\ndefault = \"claude\"\n");
    EXPECT_THAT(sandbox.fake_calls(), IsEmpty());  // no Spotlight, no Homebrew off macOS

    // A second run finds the default recorded and asks nothing again.
    const RunResult again = doctor();
    EXPECT_EQ(again.status, 0) << again.err;
    // The newline is part of the check. The first run's line goes on with "(only one detected,
    // recorded automatically)", so this text matches only when the default was read back from the
    // config.
    EXPECT_THAT(again.err, HasSubstr("zembrel.environment: Default agent: claude\n"));
}

TEST_F(DoctorE2eTest, TheAgentsHooksAreLeftToTheSync) {
    // The agent came after the version's sync, or its hooks were taken out: the doctor neither
    // looks for them nor puts them in, even when told to repair what it can.
    sandbox.install_fake("claude");
    const RunResult r = doctor({"--yes", "--no-launch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(last_line(r.err), EndsWith(READY_LINE));
    EXPECT_THAT(r.err, Not(HasSubstr("hooks")));
    // SetUp turned the sync off, so a settings file here would point to the doctor itself.
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".claude/settings.json"));
}

TEST_F(DoctorE2eTest, TheRealClaudeOnThisMachineIsReadyWithoutAViewer) {
    // The skip has to come before real_claude_program() is dereferenced below.
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    ::unsetenv("ZEMBREL_SKIP_ASSET_SYNC");  // the user's first run: the sync, then the doctor
    sandbox.install_program("claude", *real_claude_program());
    const RunResult r = doctor();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(last_line(r.err), EndsWith(READY_LINE));
    EXPECT_THAT(errors(r.err), IsEmpty());
    EXPECT_THAT(r.err, HasSubstr("tmux backend: vendored resurrect/continuum plugins found at "));
}

TEST_F(DoctorE2eTest, OnlyCursorsAgentIsRecordedAndAMissingClaudeSaysHowToInstallIt) {
    sandbox.install_fake("cursor-agent");
    const RunResult r = doctor({"--yes", "--no-launch"});
    EXPECT_EQ(r.status, 1);
    // The default is recorded although the run ends with status 1: Cursor's agent is a valid
    // choice, and the failure is about the missing `claude`.
    EXPECT_EQ(config(), "[agent]\ndefault = \"cursor\"\n");
    ASSERT_FALSE(errors(r.err).empty());
    EXPECT_THAT(errors(r.err).front(), HasSubstr("The 'claude' CLI was not found on PATH. Install Claude Code (https://"));
    EXPECT_THAT(r.err, HasSubstr("Default agent: cursor (only one detected, recorded automatically)\n"));
    EXPECT_THAT(r.err, HasSubstr("zembrel.environment:   cursor: persona is prefilled into the first message"));
    EXPECT_THAT(last_line(r.err), Not(HasSubstr(READY_LINE)));
}

// With standard input not a terminal there is nobody to ask, so the doctor picks by priority, says
// which agent it took and how to change it, and records the result. With claude and codex both
// found, claude is written.
TEST_F(DoctorE2eTest, SeveralAgentsWithoutATerminalRecordThePriorityOrder) {
    sandbox.install_fake("claude");
    sandbox.install_fake("codex");
    const RunResult r = doctor();
    EXPECT_THAT(r.err, HasSubstr("Multiple agents detected (claude, codex); using priority order (claude). Change with "
                                 "'zembrel config set agent.default <name>'."));
    EXPECT_THAT(r.err, HasSubstr("Default agent: claude\n"));
    EXPECT_EQ(config(), "[agent]\ndefault = \"claude\"\n");
}

// A recorded choice outranks detection. Although claude is the one agent found, the doctor must
// report the mismatch and leave "codex" in the file, not switch the user's default.
TEST_F(DoctorE2eTest, ARecordedAgentThatIsNotInstalledFailsAndChangesNothing) {
    sandbox.install_fake("claude");
    write_config("[agent]\ndefault = \"codex\"\n");
    const RunResult r = doctor();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR   zembrel.environment: 'codex' is configured as the default agent but is not "
                                 "installed (detected: claude)."));
    EXPECT_EQ(config(), "[agent]\ndefault = \"codex\"\n");
}

TEST_F(DoctorE2eTest, ATemplatePinnedToAMissingAgentFailsTheDoctorAndTheBuild) {
    sandbox.install_fake("claude");
    sandbox.install_zembrel();
    write_config("[agent]\ndefault = \"claude\"\n[terminal.tmux]\npersist = false\n");
    // Only the reviewer is pinned; the researcher has no pin and so gives no error while the
    // default, claude, is installed. The doctor doesn't complain about the layout name "x" either,
    // as the single expected error below shows.
    sandbox.write_file("home/.config/zembrel/templates.toml",
                       "[templates.mine]\nlayout = \"x\"\nroles = [\"researcher\", \"reviewer\"]\n"
                       "agents = { reviewer = \"cursor\" }\n");
    // One text serves both runs, so the doctor and the build must word the refusal alike, down to
    // the full path of the templates file.
    const std::string pin_error = "Template 'mine' pins role 'reviewer' to agent 'cursor', which is not installed "
                                  "(installed: claude). Install 'cursor', or edit the pin in " +
                                  (sandbox.home() / ".config/zembrel/templates.toml").string() + ".";
    const RunResult r = doctor();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(errors(r.err), ::testing::ElementsAre(EndsWith(pin_error)));

    const std::filesystem::path project = sandbox.root() / "project";
    std::filesystem::create_directories(project);
    const RunResult build = sandbox.run_exe({"zembrel", "--tmux", "--template", "mine", "--root", project.string()});
    EXPECT_EQ(build.status, 1);
    EXPECT_THAT(build.err, HasSubstr(pin_error));
    // The build has to refuse before it creates a tmux session, or a half-built workspace would
    // stay behind.
    EXPECT_THAT(session_names(), IsEmpty());
}

TEST_F(DoctorE2eTest, AnUnknownAgentInTheEnvironmentIsAnErrorLineNotACrash) {
    sandbox.install_fake("claude");
    ::setenv("ZEMBREL_AGENT", "bogus", 1);
    const RunResult r = doctor();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR   zembrel.environment: The agent check could not finish: Unknown agent "
                                 "'bogus'. Known agents: claude, cursor, codex"));
    // An uncaught exception would end the program with the C++ runtime's "terminate called"
    // message; the bad name must come out as an ordinary log line instead.
    EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
    EXPECT_THAT(r.err, Not(HasSubstr("terminate called")));
    EXPECT_THAT(r.err, HasSubstr("zembrel's MCP server answers"));  // the later steps ran
}

// A missing tmux ends the run, unlike the unknown agent above, after which the later steps still
// report. The warning names the lack of a terminal setup, and the last error then tells how to
// install tmux.
TEST_F(DoctorE2eTest, WithoutTmuxTheDoctorSaysHowToInstallItAndStops) {
    sandbox.install_fake("claude");
    sandbox.hide_program("tmux");
    const RunResult r = doctor();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("WARNING zembrel.environment: No supported terminal setup found (tmux, which shows "
                                 "the workspace in this terminal)."));
    EXPECT_THAT(errors(r.err).back(), HasSubstr("zembrel.environment: tmux is not installed. Install it with "));
    // The MCP server check reports in the runs that get past the terminal step, so its absence
    // shows that the doctor stopped here.
    EXPECT_THAT(r.err, Not(HasSubstr("MCP server")));
    EXPECT_THAT(r.err, Not(HasSubstr("Homebrew")));
}

}  // namespace
}  // namespace zembrel::testing
