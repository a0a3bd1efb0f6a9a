// The branch reset of a new topic against real git in a temporary repository.
#include "zembrel/handoff/git_reset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using ::testing::HasSubstr;

// Gives each test a repository of its own under the sandbox, with one commit on main. Tests shape
// it with real git commands, place marker files for instance "i1", run the reset and then ask git
// and the log what happened.
class GitResetTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        fs::create_directories(repo());
        // The branch is named here because the user's git configuration could otherwise choose
        // another, and the tests expect main.
        git({"init", "-q", "-b", "main"});
        // A commit needs an identity, so both settings come before it.
        git({"config", "user.email", "t@example.com"});
        git({"config", "user.name", "t"});
        write("README", "one\n");
        git({"add", "README"});
        git({"commit", "-q", "-m", "first"});
    }
    std::string repo() const { return (sandbox.root() / "repo").string(); }
    // A failing command is recorded as a test failure but still returns its result. Use it only
    // for commands that must succeed.
    testing::RunResult git(std::vector<std::string> args) const {
        args.insert(args.begin(), {"git", "-C", repo()});
        testing::RunResult r = testing::run_program(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    std::string out(std::vector<std::string> args) const { return pyfmt::strip(git(std::move(args)).out); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next git command looks at it.
    void write(const std::string& name, const std::string& text) const { std::ofstream(repo() + "/" + name) << text; }
    void marker(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
};

TEST_F(GitResetTest, AFeatureBranchWithEditsIsStashedOnceAndLeftForTheTrunk) {
    git({"checkout", "-q", "-b", "feature"});
    write("README", "edited\n");
    write("new.txt", "untracked\n");
    marker(state::worktree_marker_path(repo(), "i1"), repo() + "\n");
    LogCapture log;
    _reset_git_for_new_topic(repo(), "i1");
    EXPECT_EQ(out({"branch", "--show-current"}), "main");
    // The format prints one line per stash, so equality with a single line also proves there is
    // exactly one.
    EXPECT_EQ(out({"stash", "list", "--format=%s"}), "On feature: zembrel: auto-stash before new topic");
    // The file was never added to git, so its absence shows that the stash takes untracked files
    // too.
    EXPECT_FALSE(fs::exists(repo() + "/new.txt"));
    EXPECT_FALSE(fs::exists(state::worktree_marker_path(repo(), "i1")));
    EXPECT_EQ(log.count("Branch reset: feature -> main in " + repo()), 1u);

    // Already on the target: a pull at most, no second stash.
    write("README", "dirty again\n");
    _reset_git_for_new_topic(repo(), "i1");
    EXPECT_EQ(out({"stash", "list", "--format=%s"}), "On feature: zembrel: auto-stash before new topic");
}

TEST_F(GitResetTest, TheBaseBranchWinsAndAnOptionLikeNameNeverReachesGit) {
    git({"branch", "develop"});
    git({"checkout", "-q", "-b", "feature"});
    // Both main and develop exist here, so landing on develop shows the marker goes before the
    // detected trunk.
    marker(state::base_branch_marker_path(repo(), "i1"), "develop\n");
    _reset_git_for_new_topic(repo(), "i1");
    EXPECT_EQ(out({"branch", "--show-current"}), "develop");

    git({"checkout", "-q", "feature"});
    // Git would read this name as the force option of checkout, which throws local edits away.
    marker(state::base_branch_marker_path(repo(), "i1"), "-f\n");
    LogCapture log;
    _reset_git_for_new_topic(repo(), "i1");
    EXPECT_EQ(out({"branch", "--show-current"}), "feature");
    // A checkout with -f would have left the branch at feature as well, so this message is what
    // shows the name was refused.
    EXPECT_EQ(log.count("Branch reset skipped: '-f' is not a valid branch name"), 1u);
}

TEST_F(GitResetTest, AFailedCheckoutNamesTheStashThatHoldsTheWork) {
    git({"checkout", "-q", "-b", "feature"});
    write("new.txt", "untracked\n");
    // No branch has this name, so the checkout fails after the stash was made. The work is then
    // only in the stash, which the log has to name.
    marker(state::base_branch_marker_path(repo(), "i1"), "missing\n");
    LogCapture log;
    _reset_git_for_new_topic(repo(), "i1");
    EXPECT_EQ(out({"branch", "--show-current"}), "feature");
    ASSERT_EQ(log.count("Branch reset failed (git checkout missing): "), 1u);
    EXPECT_EQ(log.count("stash@{0} (zembrel: auto-stash before new topic"), 1u);
}

TEST_F(GitResetTest, TrunkDetectionFallsBackToMasterAndWarnsWhenNothingIsThere) {
    git({"branch", "-m", "main", "master"});
    EXPECT_EQ(_detect_trunk(repo()), "master");
    // Now neither main nor master exists, and a branch called trunk is not taken for one.
    git({"branch", "-m", "master", "trunk"});
    LogCapture log;
    EXPECT_EQ(_detect_trunk(repo()), std::nullopt);
    EXPECT_EQ(log.count("Cannot detect trunk branch in " + repo()), 1u);
    EXPECT_EQ(_detect_trunk((sandbox.root() / "absent").string()), std::nullopt);
    // With a detached head there is no current branch, which reads as an empty string and not as
    // an error.
    git({"checkout", "-q", "--detach"});
    EXPECT_EQ(_current_branch(repo()), "");
}

}  // namespace
}  // namespace zembrel::handoff
