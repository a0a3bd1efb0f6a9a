// The self-update against recording stand-ins for npm, git and pipx (never the real ones: they
// would install into this machine).
#include "zembrel/maintenance/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

class UpdateTest : public SandboxTest {
protected:
    void SetUp() override {
        for (const char* name : {"npm", "git", "pipx"}) sandbox.hide_program(name);
        ::setenv("TMPDIR", (sandbox.root() / "tmp").c_str(), 1);
        fs::create_directories(sandbox.root() / "tmp");
    }
    void install(const std::string& name) {
        sandbox.install_program(name, fs::path(ZEMBREL_FAKES_BUILD_DIR) / "recorder");
    }
    // The status the update ended the process with; 0 when it returned.
    static int status_of(void (*step)()) {
        try {
            step();
            return 0;
        } catch (const ExitRequest& request) {
            return request.status;
        }
    }
    bool temp_dirs_left() const { return !fs::is_empty(sandbox.root() / "tmp"); }
};

TEST_F(UpdateTest, TheNpmChannelInstallsTheLatestPublishedPackage) {
    install("npm");
    LogCapture log;
    EXPECT_EQ(status_of(&run_update), 0);
    EXPECT_THAT(sandbox.fake_calls(), ElementsAre(FakeCall{"npm", {"install", "-g", "@kestrune/zembrel@latest"}}));
    EXPECT_THAT(log.lines, ElementsAre("Updating @kestrune/zembrel via npm...", "zembrel is up to date."));
}

TEST_F(UpdateTest, AMissingOrFailingNpmEndsWithStatusOne) {
    {
        LogCapture log;
        EXPECT_EQ(status_of(&run_update), 1);
        EXPECT_THAT(log.lines, ElementsAre("'npm' is required to update zembrel. npm is required to update an "
                                           "npm-installed zembrel. Install Node.js (https://nodejs.org/) and re-run."));
    }
    install("npm");
    ::setenv("ZEMBREL_FAKE_NPM_EXIT", "1", 1);
    LogCapture log;
    EXPECT_EQ(status_of(&run_update), 1);
    EXPECT_THAT(log.lines, ElementsAre("Updating @kestrune/zembrel via npm...",
                                       "'npm install -g @kestrune/zembrel@latest' failed - see output above."));
}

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
        ASSERT_EQ(calls.size(), 3u);
        ASSERT_EQ(calls[0].args.size(), 5u);
        const std::string clone = calls[0].args[4];
        EXPECT_EQ(calls[0], (FakeCall{"git", {"clone", "--depth", "1", std::string(REPO_URL), clone}}));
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
        EXPECT_EQ(status_of(&_run_pipx_update), 1);
        EXPECT_EQ(log.lines.back(), "pipx install failed - see output above. zembrel is currently uninstalled; "
                                    "recover with:\n    pipx install git+" + std::string(REPO_URL));
        EXPECT_FALSE(temp_dirs_left());
    }
    fs::remove(sandbox.fake_log());
    ::setenv("ZEMBREL_FAKE_GIT_EXIT", "128", 1);
    LogCapture log;
    EXPECT_EQ(status_of(&_run_pipx_update), 1);
    EXPECT_EQ(log.lines.back(), "git clone failed - see output above.");
    EXPECT_THAT(sandbox.fake_calls("pipx"), IsEmpty());
    EXPECT_FALSE(temp_dirs_left());
}

}  // namespace
}  // namespace zembrel::maintenance::update
