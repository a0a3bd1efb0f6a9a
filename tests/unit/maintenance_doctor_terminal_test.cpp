// The doctor's terminal checks: Homebrew's lookup and the cmux installation through it, the
// application lookup (bundle paths, then Spotlight), and which terminal setups are usable, on
// macOS and elsewhere. `brew` and `mdfind` are the recording stand-in; `cmux` a small script.
#include "zembrel/maintenance/doctor_terminal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace zembrel::maintenance::environment {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeCall;
using testing::LogCapture;
using testing::SandboxTest;

// Both queries are compared with the arguments recorded for mdfind, where each is one argument and
// the identifier has no quotes around it.
const std::string GHOSTTY_QUERY = "kMDItemCFBundleIdentifier == com.mitchellh.ghostty";
const std::string CMUX_QUERY = "kMDItemCFBundleIdentifier == com.cmuxterm.app";

// Fixed Homebrew locations are passed in as paths below the sandbox's root, so a Homebrew
// installed on the machine at its usual place does not affect the result.
class DoctorTerminalTest : public SandboxTest {
protected:
    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }

    // Questions at a terminal answered by `answer`.
    static Questions at_terminal(std::optional<std::string> answer) {
        // The answer is copied into the callback and no fixture state is used, so this helper can
        // be static and the prompt is dropped.
        return {.stdin_is_terminal = [] { return true; },
                .read_line = [answer](std::string_view) { return answer; }};
    }
    void brew_on_path() { sandbox.install_fake("brew"); }
    void no_brew_anywhere() { sandbox.hide_program("brew"); }
    // The fixed locations of these tests: none exists unless a test makes it.
    std::vector<std::string> locations() const { return {path("opt/brew"), path("usr-local/brew")}; }
};

TEST_F(DoctorTerminalTest, HomebrewIsFoundOnPathElseAtTheFirstFixedFile) {
    no_brew_anywhere();
    EXPECT_FALSE(is_brew_available(locations()));
    fs::create_directories(path("opt/brew"));  // a directory is no program
    EXPECT_FALSE(is_brew_available(locations()));
    sandbox.write_file("usr-local/brew", "");  // not even executable: still taken
    EXPECT_TRUE(is_brew_available(locations()));
    // The first location is still a directory, so the search goes on to the second.
    EXPECT_EQ(_brew(locations()), path("usr-local/brew"));
    brew_on_path();
    // The file at the fixed location still exists here, which shows that PATH is consulted first.
    EXPECT_EQ(_brew(locations()), (sandbox.bin_dir() / "brew").string());
}

// Both forms of consent are given, yes and a terminal answering "y", but the missing Homebrew ends
// the call before either counts.
TEST_F(DoctorTerminalTest, WithoutHomebrewNothingIsAskedOrRunEvenWithYes) {
    no_brew_anywhere();
    LogCapture log;
    EXPECT_FALSE(install_cmux_via_brew(true, at_terminal("y"), locations()));
    EXPECT_THAT(log.lines, ElementsAre("cmux is not installed and Homebrew is not available. Install cmux manually "
                                       "(see cmux.dev) and re-run."));
}

TEST_F(DoctorTerminalTest, HomebrewInstallsTheCaskWhenAllowed) {
    brew_on_path();
    {
        LogCapture log;
        EXPECT_TRUE(install_cmux_via_brew(true, {}, locations()));  // --yes needs no terminal
        EXPECT_THAT(log.lines, ElementsAre("Installing cmux via 'brew install --cask cmux'..."));
    }
    // Checked before the failing run below, while the record holds just the one call.
    EXPECT_THAT(sandbox.fake_calls("brew"), ElementsAre(FakeCall{"brew", {"install", "--cask", "cmux"}}));

    ::setenv("ZEMBREL_FAKE_BREW_EXIT", "1", 1);
    LogCapture log;
    EXPECT_FALSE(install_cmux_via_brew(true, {}, locations()));
    // The announcement comes first in the log, so the failure is looked for at the end.
    EXPECT_EQ(log.lines.back(), "Homebrew install failed. Install cmux manually (see cmux.dev).");
}

TEST_F(DoctorTerminalTest, WithoutYesTheUserDecidesAndWithoutATerminalNothingRuns) {
    brew_on_path();
    {
        LogCapture log;
        // Without yes and without a terminal there is no one to decide, so the call only explains
        // how to proceed and returns false.
        EXPECT_FALSE(install_cmux_via_brew(false, {}, locations()));
        EXPECT_THAT(log.lines, ElementsAre("cmux is not installed. Re-run with 'zembrel doctor --yes' to install it "
                                           "automatically, or install it from cmux.dev."));
    }
    EXPECT_THAT(sandbox.fake_calls("brew"), IsEmpty());
    struct Case {
        std::optional<std::string> answer;
        bool installs;
    };
    // Blanks are trimmed and letter case is ignored, then the answer must be exactly "y" or "yes":
    // "  yes " passes, "ye" and "yeah" do not. An empty answer and end of input both count as no.
    const std::vector<Case> cases{{"Y", true},  {"YES", true},  {"  yes ", true}, {"", false},
                                  {"n", false}, {"no", false},  {"ye", false},    {"yeah", false},
                                  {std::nullopt, false}};
    std::size_t installs = 0;
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(install_cmux_via_brew(false, at_terminal(c.answer), locations()), c.installs);
        if (c.installs) ++installs;
        if (!c.installs) {
            EXPECT_THAT(log.lines, ElementsAre("cmux is required. Install it from cmux.dev and re-run."));
        }
    }
    EXPECT_EQ(sandbox.fake_calls("brew").size(), installs);
}

TEST_F(DoctorTerminalTest, SpotlightIsAskedOnlyOnMacosAndOnlyWhenNoBundlePathExists) {
    sandbox.install_fake("mdfind");
    // mdfind runs here but prints nothing; the printed text decides whether an application is
    // found.
    EXPECT_FALSE(_app_installed("com.mitchellh.ghostty", {}, true));  // Spotlight printed nothing
    ::setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "/Applications/Ghostty.app\n", 1);
    EXPECT_TRUE(_app_installed("com.mitchellh.ghostty", {}, true));
    // Two lookups of the same application give two queries, so the first result is not remembered.
    EXPECT_THAT(sandbox.fake_calls("mdfind"),
                ElementsAre(FakeCall{"mdfind", {GHOSTTY_QUERY}}, FakeCall{"mdfind", {GHOSTTY_QUERY}}));

    EXPECT_FALSE(_app_installed("com.mitchellh.ghostty", {}, false));
    // iTerm2 in the home's Applications folder; a plain file there does not count.
    sandbox.write_file("home/Applications/iTerm.app", "");
    ::setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "", 1);
    EXPECT_FALSE(is_iterm_installed(true));
    // A directory cannot be created where a file of that name exists, so the file has to go first.
    fs::remove(sandbox.home() / "Applications/iTerm.app");
    fs::create_directories(sandbox.home() / "Applications/iTerm.app");
    EXPECT_TRUE(is_iterm_installed(true));
    // Two queries came from the Ghostty lookups and one from the plain file; neither the lookup
    // off macOS nor the one that found the directory added any.
    EXPECT_EQ(sandbox.fake_calls("mdfind").size(), 3u);  // once, for the plain file

    sandbox.hide_program("mdfind");
    ::setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "/Applications/cmux.app\n", 1);
    EXPECT_FALSE(is_cmux_installed(true));  // Spotlight missing finds nothing
}

TEST_F(DoctorTerminalTest, TheViewerNameMustBeAKnownOneAsWritten) {
    sandbox.install_fake("mdfind");
    ::setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "/Applications/Some.app\n", 1);
    EXPECT_TRUE(_viewer_installed("ghostty", true));
    EXPECT_TRUE(_viewer_installed("iterm2", true));
    // Taken as a baseline and not as a fixed number, because a viewer found at a bundle path needs
    // no query.
    const std::size_t asked = sandbox.fake_calls("mdfind").size();
    // Spotlight would have said yes to these names too; the unchanged count below shows that they
    // are refused before it is asked.
    EXPECT_FALSE(_viewer_installed("Ghostty", true));
    EXPECT_FALSE(_viewer_installed("alacritty", true));
    EXPECT_EQ(sandbox.fake_calls("mdfind").size(), asked);
}

TEST_F(DoctorTerminalTest, OffMacosTmuxAloneIsAUsableSetupAndNothingIsLookedUp) {
    sandbox.install_fake("mdfind");
    ::setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "/Applications/Some.app\n", 1);
    // This text does not parse. The viewer setting plays no part off macOS, so even a broken file
    // must leave tmux usable.
    sandbox.write_file("home/.config/zembrel/config.toml", "not [valid toml");
    EXPECT_THAT(detect_usable_backends(false), ElementsAre("tmux"));
    EXPECT_FALSE(is_cmux_installed(false));
    sandbox.hide_program("tmux");
    // With tmux gone nothing takes its place: cmux is not offered off macOS.
    EXPECT_THAT(detect_usable_backends(false), IsEmpty());
    EXPECT_THAT(sandbox.fake_calls("mdfind"), IsEmpty());
}

TEST_F(DoctorTerminalTest, OnMacosTmuxNeedsItsViewerAndCmuxMustAnswer) {
    sandbox.install_fake("mdfind");
    // The script prints FAKE_PING for "ping" and exits with 0 in any case, so a refusal and a PONG
    // differ only in their text, not in the exit status.
    sandbox.write_file("cmux-fake/cmux", "#!/bin/sh\n[ \"$1\" = ping ] && printf '%s' \"$FAKE_PING\"\nexit 0\n");
    // The file is written as plain text and needs execute permission before it can be run as a
    // program.
    fs::permissions(sandbox.root() / "cmux-fake/cmux", fs::perms(0755));
    sandbox.install_program("cmux", sandbox.root() / "cmux-fake/cmux");
    ::setenv("FAKE_PING", "Access denied - only processes started inside cmux can connect", 1);

    // Spotlight knows nothing: neither the viewer nor cmux, and the socket is never probed.
    EXPECT_THAT(detect_usable_backends(true), IsEmpty());
    // Without a config.toml the viewer asked for is Ghostty, and its query comes before the one
    // for cmux.
    EXPECT_THAT(sandbox.fake_calls("mdfind"),
                ElementsAre(FakeCall{"mdfind", {GHOSTTY_QUERY}}, FakeCall{"mdfind", {CMUX_QUERY}}));
    // Both applications found; cmux refuses the tool, so only tmux is usable, until it answers.
    ::setenv("ZEMBREL_FAKE_MDFIND_STDOUT", "/Applications/Found.app\n", 1);
    EXPECT_THAT(detect_usable_backends(true), ElementsAre("tmux"));
    ::setenv("FAKE_PING", "PONG", 1);
    // Only the reply has changed since the previous call, so the reply is what makes cmux usable.
    EXPECT_THAT(detect_usable_backends(true), ElementsAre("tmux", "cmux"));
    // A viewer of another letter case makes tmux unusable.
    sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\nviewer = \"Ghostty\"\n");
    // Spotlight still reports every application as found; tmux drops out only because "Ghostty" is
    // not a known viewer name as written. cmux does not depend on that setting and stays.
    EXPECT_THAT(detect_usable_backends(true), ElementsAre("cmux"));
}

}  // namespace
}  // namespace zembrel::maintenance::environment
