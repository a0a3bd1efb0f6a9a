// The self-update against recording stand-ins for npm, git and pipx (never the real ones: they
// would install into this machine).
#include "zembrel/maintenance/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::maintenance::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeCall;
using testing::LogCapture;
using testing::SandboxTest;

// Keeps the update away from the real package tools and the real temporary directory. A tool
// exists for a test only after install(), and its calls are then read back through
// sandbox.fake_calls().
class UpdateTest : public SandboxTest {
protected:
    void SetUp() override {
        // Hidden first, so a test that forgets install() meets a missing tool instead of changing
        // the machine.
        for (const char* name : {"npm", "git", "pipx"}) sandbox.hide_program(name);
        ::setenv("TMPDIR", (sandbox.root() / "tmp").c_str(), 1);
        // TMPDIR points here, and the directory must exist before a temporary clone can be made in
        // it. It starts empty, which temp_dirs_left() depends on.
        fs::create_directories(sandbox.root() / "tmp");
    }
    // Puts the same recorder program on PATH under the given name; the name tells the calls apart
    // in the log and picks the variable that sets its exit status, such as ZEMBREL_FAKE_NPM_EXIT.
    void install(const std::string& name) {
        sandbox.install_program(name, fs::path(ZEMBREL_FAKES_BUILD_DIR) / "recorder");
    }
    // The status the update ended the process with; 0 when it returned.
    static int status_of(const std::function<void()>& step) {
        // The update ends a failed run by throwing ExitRequest, so the status can be checked
        // without ending the test process. Other exceptions pass through and fail the test.
        try {
            step();
            return 0;
        } catch (const ExitRequest& request) {
            return request.status;
        }
    }
    // True when anything remains under the sandbox's TMPDIR. fs::is_empty throws on a missing
    // path, so the directory itself has to stay.
    bool temp_dirs_left() const { return !fs::is_empty(sandbox.root() / "tmp"); }
    // An executable "zembrel-exec" at `relative` (under the sandbox root), its path.
    std::string executable(const std::string& relative) const {
        const fs::path file = sandbox.write_file(relative, "#!/bin/sh\n");
        fs::permissions(file, fs::perms(0755));
        return file.string();
    }
    // A clone of the repository at `relative`, its path.
    std::string clone(const std::string& relative) const {
        // Lays down an empty .git directory and an executable scripts/run; no git command is run,
        // so this works while git is hidden.
        fs::create_directories(sandbox.root() / relative / ".git");
        executable(relative + "/scripts/run");
        return (sandbox.root() / relative).string();
    }
    // The copy npm installed: its executable in the global package tree, built elsewhere.
    Copy npm_copy() const {
        // The build source is a path outside the sandbox, so the executable's place under
        // node_modules has to be what marks this copy as npm's.
        return {.executable = executable("npm/lib/node_modules/@kestrune/zembrel/bin/zembrel-exec"),
                .build_source = "/home/runner/work/zembrel"};
    }
};

TEST_F(UpdateTest, TheNpmChannelInstallsTheLatestPublishedPackage) {
    install("npm");
    LogCapture log;
    EXPECT_EQ(status_of([&] { run_update(npm_copy()); }), 0);
    EXPECT_THAT(sandbox.fake_calls(), ElementsAre(FakeCall{"npm", {"install", "-g", "@kestrune/zembrel@latest"}}));
    EXPECT_THAT(log.lines, ElementsAre("Updating @kestrune/zembrel via npm...", "zembrel is up to date."));
}

TEST_F(UpdateTest, AMissingOrFailingNpmEndsWithStatusOne) {
    {
        // npm is still hidden here. The single expected line shows that the tool is looked for
        // before "Updating..." is announced.
        LogCapture log;
        EXPECT_EQ(status_of([&] { run_update(npm_copy()); }), 1);
        EXPECT_THAT(log.lines, ElementsAre("'npm' is required to update zembrel. npm is required to update an "
                                           "npm-installed zembrel. Install Node.js (https://nodejs.org/) and re-run."));
    }
    install("npm");
    ::setenv("ZEMBREL_FAKE_NPM_EXIT", "1", 1);
    LogCapture log;
    EXPECT_EQ(status_of([&] { run_update(npm_copy()); }), 1);
    EXPECT_THAT(log.lines, ElementsAre("Updating @kestrune/zembrel via npm...",
                                       "'npm install -g @kestrune/zembrel@latest' failed - see output above."));
}

// Runs a table of copies through run_update. npm is installed throughout, so an empty call list
// means the update declined to use it, not that it was missing.
TEST_F(UpdateTest, OnlyACopyNpmInstalledUpdatesThroughNpm) {
    // The clone a build was configured from, and where its build tree or installation may lie.
    const std::string source = clone("src/zembrel");
    const std::string source_real = fs::canonical(source).string();  // as the build recorded it, resolved
    const std::string other = clone("src/other");
    const fs::path npm_tree = sandbox.root() / "npm/lib/node_modules/@kestrune/zembrel/bin";
    fs::create_directories(sandbox.root() / "npm/bin");
    // Mimics the link npm puts in its global bin directory. The copy is named by that link in the
    // last case, so the link must be followed to reach node_modules.
    fs::create_symlink(executable("npm/lib/node_modules/@kestrune/zembrel/bin/zembrel-exec"),
                       sandbox.root() / "npm/bin/zembrel-exec");
    const std::string clone_says = "This zembrel was built from the clone in %s, which npm did not install";
    const std::string foreign_says = "This zembrel (%s) was not installed by npm, so there is nothing for npm to "
                                     "update. Install the new version the way you installed this one.";
    // One copy and the outcome expected for it. An empty said means the npm install must run;
    // otherwise the run ends with status 1 and one message.
    struct Case {
        std::string what;
        Copy copy;
        std::string said;  // "" for the npm update; %s: the clone, or the executable
        std::string where;
    };
    // Place decides before build source: a copy in npm's tree updates even if its clone still
    // exists. Elsewhere, an existing source clone is named wherever the executable lies; with that
    // clone gone, a clone around the executable is named, and failing that the executable or
    // "location unknown".
    const std::vector<Case> cases{
        {"built in the clone", {executable("src/zembrel/build/release/bin/zembrel-exec"), source}, clone_says, source_real},
        {"built outside the clone", {executable("builds/zembrel/bin/zembrel-exec"), source}, clone_says, source_real},
        {"installed to a prefix", {executable("opt/zembrel/bin/zembrel-exec"), source}, clone_says, source_real},
        {"its clone gone, built in another", {executable("src/other/build/zembrel-exec"), "/gone"}, clone_says, other},
        {"its clone gone, a copy of its own", {executable("opt/copy/bin/zembrel-exec"), "/gone"}, foreign_says,
         (sandbox.root() / "opt/copy/bin/zembrel-exec").string()},
        {"not known where", {std::nullopt, "/gone"}, foreign_says, "location unknown"},
        {"npm's, built from a clone still here", {(npm_tree / "zembrel-exec").string(), source}, "", ""},
        {"npm's, through npm's link", {(sandbox.root() / "npm/bin/zembrel-exec").string(), "/gone"}, "", ""},
    };
    install("npm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the calls of the case before. fs::remove accepts a missing file, which is what a
        // case without calls may leave.
        fs::remove(sandbox.fake_log());
        LogCapture log;
        const int status = status_of([&] { run_update(c.copy); });
        if (c.said.empty()) {
            EXPECT_EQ(status, 0);
            EXPECT_THAT(sandbox.fake_calls(), ElementsAre(FakeCall{"npm", {"install", "-g", "@kestrune/zembrel@latest"}}));
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_THAT(sandbox.fake_calls(), IsEmpty());
        // Stops the test before lines[0] is read from an empty log.
        ASSERT_EQ(log.lines.size(), 1u);
        // Fills the placeholder by hand: the text before "%s", the place, then the text two
        // characters further on. For an unknown executable this begins "This zembrel (location
        // unknown) was not installed by npm".
        const std::string expected = c.said.substr(0, c.said.find("%s")) + c.where + c.said.substr(c.said.find("%s") + 2);
        // Compares only the beginning, since clone_says stops in mid-sentence. substr clamps its
        // length, so a shorter message is unequal and does not throw.
        EXPECT_EQ(log.lines[0].substr(0, expected.size()), expected);
    }
}

// Goes through a missing tool, a full run, a failing pipx and a failing git in turn. Environment
// values set on the way stay set for the later parts.
TEST_F(UpdateTest, ThePipxChannelClonesOverHttpsAndReinstallsFromTheClone) {
    EXPECT_TRUE(std::string(REPO_URL).starts_with("https://"));
    {
        LogCapture log;  // neither git nor pipx: only git is named
        EXPECT_EQ(status_of(&_run_pipx_update), 1);
        EXPECT_THAT(log.lines, ElementsAre("'git' is required to update zembrel. Install git and re-run."));
    }
    install("git");
    install("pipx");
    {
        LogCapture log;
        EXPECT_EQ(status_of(&_run_pipx_update), 0);
        const std::vector<FakeCall> calls = sandbox.fake_calls();
        // Asserted, not expected, because the lines below index into calls and args.
        ASSERT_EQ(calls.size(), 3u);
        ASSERT_EQ(calls[0].args.size(), 5u);
        // The temporary directory gets its name at run time, so it is taken from git's last
        // argument; pipx must then be given that same path.
        const std::string clone = calls[0].args[4];
        EXPECT_EQ(calls[0], (FakeCall{"git", {"clone", "--depth", "1", std::string(REPO_URL), clone}}));
        // The old package goes before the new one is installed, which is why a failed install
        // leaves no zembrel behind.
        EXPECT_EQ(calls[1], (FakeCall{"pipx", {"uninstall", "zembrel"}}));
        EXPECT_EQ(calls[2], (FakeCall{"pipx", {"install", clone}}));  // no interpreter to pin
        EXPECT_THAT(log.lines, ElementsAre("Cloning latest zembrel into a temporary directory...",
                                           "Installing zembrel from " + clone + "..."));
        EXPECT_FALSE(temp_dirs_left());
    }
    fs::remove(sandbox.fake_log());
    ::setenv("ZEMBREL_FAKE_PIPX_EXIT", "1", 1);
    {
        LogCapture log;
        // The exit status applies to both pipx calls, so the uninstall fails here too, and the run
        // still goes on to the install.
        EXPECT_EQ(status_of(&_run_pipx_update), 1);
        // The recovery command names the repository and not the clone, because the temporary
        // directory is removed on failure as well.
        EXPECT_EQ(log.lines.back(), "pipx install failed - see output above. zembrel is currently uninstalled; "
                                    "recover with:\n    pipx install git+" + std::string(REPO_URL));
        EXPECT_FALSE(temp_dirs_left());
    }
    fs::remove(sandbox.fake_log());
    ::setenv("ZEMBREL_FAKE_GIT_EXIT", "128", 1);
    LogCapture log;
    // Git's status 128 is not passed on; the update ends with its own status 1.
    EXPECT_EQ(status_of(&_run_pipx_update), 1);
    EXPECT_EQ(log.lines.back(), "git clone failed - see output above.");
    // A failed clone must stop the run before the uninstall, or the user would lose a working
    // copy.
    EXPECT_THAT(sandbox.fake_calls("pipx"), IsEmpty());
    EXPECT_FALSE(temp_dirs_left());
}

}  // namespace
}  // namespace zembrel::maintenance::update
