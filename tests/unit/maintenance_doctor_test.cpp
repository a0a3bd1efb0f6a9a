// The doctor's sequence: each step once, in order; what fails the verdict and what only warns;
// the one failure that ends it early (no terminal setup); errors of the services it calls
// reported, never thrown. The macOS road runs here with the stand-ins for Spotlight and Homebrew.
#include "zembrel/maintenance/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/maintenance/cmux_automation.hpp"
#include "zembrel/tiers/models.hpp"

namespace zembrel::maintenance::environment {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeCall;
using testing::LogCapture;
using testing::SandboxTest;

// Expected closing line of a run that got through to the MCP step. Tests compare it whole with
// log.lines.back(), so a line logged after it, or a reworded message, fails them too.
constexpr const char* MCP_ANSWERS = "zembrel's MCP server answers (hub live view available).";

class DoctorTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("mdfind");
        // Hides a real brew on PATH; mac() covers the fixed locations. Both are needed for "no
        // Homebrew" to hold on a developer's Mac.
        sandbox.hide_program("brew");
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal]\nbackend = \"tmux\"\n");
    }
    // A macOS run with the MCP self-test answering and no Homebrew at its fixed places.
    DoctorOptions mac(bool assume_yes = false) const {
        // The brew location lies under the sandbox root and is not created here, so only a brew
        // put on PATH by a test can be found. verify_server stands in for the real self-test:
        // first says whether the server answered, second carries the version, or the reason when
        // it did not.
        return {.assume_yes = assume_yes,
                .launch = false,
                .macos = true,
                .brew_locations = {(sandbox.root() / "no-brew").string()},
                .verify_server = [] { return std::pair<bool, std::string>{true, "1.0.10"}; }};
    }
    // Gives one path as the answer whatever application is searched for, so a test need not know
    // which ones the doctor asks about.
    static void spotlight_finds_everything() { ::setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "/Applications/Found.app\n", 1); }
    // Gives the index of the first line containing the needle, or lines.size() when there is none.
    // The order checks rely on that end value.
    static std::size_t index_of(const std::vector<std::string>& lines, const std::string& needle) {
        return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                                            return line.find(needle) != std::string::npos;
                                        }) - lines.begin());
    }
};

TEST_F(DoctorTest, EverythingInPlacePassesWithTheSetupFoundAndTheServerAnswering) {
    sandbox.install_fake("claude");
    spotlight_finds_everything();
    LogCapture log;
    EXPECT_TRUE(run_doctor_checks(mac()));
    EXPECT_THAT(log.lines, Contains("Found usable terminal setup(s): tmux"));
    EXPECT_EQ(log.lines.back(), MCP_ANSWERS);
    // The configured backend is tmux: cmux's socket is not looked at although cmux is installed.
    EXPECT_EQ(log.count("cmux"), 0u);
}

// Puts several troubles into one run: no claude, an unreadable models file and a silent MCP
// server. Codex is installed and set as default, so the agent step still has something to report.
TEST_F(DoctorTest, AMissingClaudeFailsTheVerdictAndEveryLaterStepStillRuns) {
    sandbox.install_fake("codex");
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal]\nbackend = \"tmux\"\n[agent]\ndefault = \"codex\"\n");
    // The bracket is never closed, so TOML parsing fails; the doctor must name the file as ignored
    // and carry on.
    sandbox.write_file("home/.config/zembrel/models.toml", "this is [not toml");
    spotlight_finds_everything();
    LogCapture log;
    DoctorOptions options = mac();
    options.verify_server = [] { return std::pair<bool, std::string>{false, "no response within 10s"}; };
    EXPECT_FALSE(run_doctor_checks(options));
    const std::size_t claude = index_of(log.lines, "The 'claude' CLI was not found on PATH. Install Claude Code (");
    const std::size_t agent = index_of(log.lines, "Default agent: codex");
    const std::size_t manifest = index_of(log.lines, tiers::models::user_models_path() + " is being ignored: ");
    const std::size_t terminal = index_of(log.lines, "Found usable terminal setup(s): tmux");
    const std::size_t mcp = index_of(log.lines, "zembrel's MCP server did not start (no response within 10s). Hub "
                                                "workspaces will still run");
    // The strict chain proves order and presence together. If the manifest line were missing,
    // manifest would equal lines.size() and could not be less than terminal.
    EXPECT_LT(claude, agent);
    EXPECT_LT(agent, manifest);
    EXPECT_LT(manifest, terminal);
    EXPECT_LT(terminal, mcp);
    // Closes the chain: the largest index lies inside the log, so all five lines were found.
    EXPECT_LT(mcp, log.lines.size());
}

TEST_F(DoctorTest, NoTerminalSetupAndNoHomebrewEndsTheRunAtOnce) {
    sandbox.install_fake("claude");
    LogCapture log;
    // With assume_yes set, the run cannot be ending because an install question was declined; what
    // is missing is Homebrew itself.
    EXPECT_FALSE(run_doctor_checks(mac(true)));
    EXPECT_THAT(std::vector<std::string>(log.lines.end() - 2, log.lines.end()),
                ElementsAre("No supported terminal setup found (cmux, or tmux + its viewer).",
                            "cmux is not installed and Homebrew is not available. Install cmux manually (see cmux.dev) "
                            "and re-run."));
    // The MCP step comes after the terminal step, so its silence shows the run stopped there.
    EXPECT_EQ(log.count("MCP"), 0u);
}

TEST_F(DoctorTest, HomebrewInstallsCmuxAndTheRunGoesOnWithoutAFoundLine) {
    sandbox.install_fake("claude");
    sandbox.install_fake("brew");
    LogCapture log;
    EXPECT_TRUE(run_doctor_checks(mac(true)));
    // ElementsAre fixes the whole list: one brew call, and no query before or after it.
    EXPECT_THAT(sandbox.fake_calls("brew"), ElementsAre(FakeCall{"brew", {"install", "--cask", "cmux"}}));
    EXPECT_EQ(log.count("Found usable terminal setup(s)"), 0u);
    EXPECT_EQ(log.lines.back(), MCP_ANSWERS);
}

TEST_F(DoctorTest, ACmuxSocketThatDoesNotAnswerIsOneWarningAndNoFailure) {
    sandbox.install_fake("claude");
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal]\nbackend = \"cmux\"\n");
    // Fails on whatever arguments it gets, like a cmux whose socket refuses the connection.
    sandbox.write_file("cmux-fake/cmux", "#!/bin/sh\necho 'connection refused' >&2\nexit 1\n");
    fs::permissions(sandbox.root() / "cmux-fake/cmux", fs::perms(0755));
    sandbox.install_program("cmux", sandbox.root() / "cmux-fake/cmux");
    spotlight_finds_everything();
    LogCapture log;
    EXPECT_TRUE(run_doctor_checks(mac()));  // cmux is not running here, and --no-launch
    // The count guards against a repeated warning; Contains below compares the whole line, so
    // nothing may be added around the help text.
    EXPECT_EQ(log.count(std::string(cmux_automation::CMUX_NOT_RUNNING_HELP)), 1u);
    EXPECT_THAT(log.lines, Contains(std::string(cmux_automation::CMUX_NOT_RUNNING_HELP)));
}

TEST_F(DoctorTest, OffMacosMissingTmuxNamesWhatThisPlatformNeeds) {
    sandbox.install_fake("claude");
    sandbox.hide_program("tmux");
    LogCapture log;
    DoctorOptions options = mac();
    options.macos = false;
    EXPECT_FALSE(run_doctor_checks(options));
    EXPECT_THAT(log.lines, Contains("No supported terminal setup found (tmux, which shows the workspace in this "
                                    "terminal)."));
    EXPECT_THAT(log.lines.back(), StartsWith("tmux is not installed. Install it with "));
    EXPECT_THAT(log.lines.back(), Not(HasSubstr("brew")));
    EXPECT_THAT(sandbox.fake_calls(), IsEmpty());  // neither Spotlight nor Homebrew
}

TEST_F(DoctorTest, AnErrorOfAServiceIsReportedAndTheRunGoesOn) {
    sandbox.install_fake("claude");
    spotlight_finds_everything();
    ::setenv("ZEMBREL_AGENT", "bogus", 1);
    LogCapture log;
    EXPECT_FALSE(run_doctor_checks(mac()));
    // At least one, because more than one step may need the agent and report the same error; the
    // exact number is left open.
    EXPECT_GE(log.count("could not finish: Unknown agent 'bogus'. Known agents: claude, cursor, codex"), 1u);
    EXPECT_EQ(log.lines.back(), MCP_ANSWERS);
}

// Makes a repair as easy as possible, with a terminal present and "y" to whatever is asked, then
// checks that no question, log line or settings file results.
TEST_F(DoctorTest, AnAgentWithoutTheToolsHooksIsNeitherReportedNorRepaired) {
    // Installed after the version's sync: its settings hold none of the tool's hooks.
    sandbox.install_fake("claude");
    spotlight_finds_everything();
    std::vector<std::string> asked;
    DoctorOptions options = mac();
    // assume_yes stays false here, so an offer would have to go through read_line and land in
    // asked.
    options.questions = {.stdin_is_terminal = [] { return true; },
                         .read_line = [&](std::string_view prompt) -> std::optional<std::string> {
                             asked.emplace_back(prompt);
                             return "y";
                         }};
    LogCapture log;
    EXPECT_TRUE(run_doctor_checks(options));
    EXPECT_THAT(asked, IsEmpty());
    EXPECT_EQ(log.count("hooks"), 0u);
    EXPECT_FALSE(fs::exists(sandbox.home() / ".claude/settings.json"));
}

}  // namespace
}  // namespace zembrel::maintenance::environment
