/*
 * Checks how a project root is turned into the places where its state is kept: a normalised path,
 * a slug made from it, a directory under the state home or the older one inside the project, and
 * the file names below that. The first group of tests compares texts for a pretend user; the
 * second creates real directories and files in a sandbox, because there the answer depends on what
 * exists. Results also depend on HOME, ZEMBREL_STATE_HOME, the working directory and a choice of
 * directory remembered per root within the process, so the order of calls inside a test matters.
 */
#include "zembrel/state/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::state {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;

// A pretend user: HOME=/Users/dev, no ZEMBREL_STATE_HOME, working directory /tmp. Nothing below
// these paths exists, so only texts are compared and nothing is written.
class PretendUserTest : public SandboxTest {
protected:
    void SetUp() override {
        setenv("HOME", "/Users/dev", 1);
        unsetenv("ZEMBREL_STATE_HOME");
        // Relative roots resolve against the working directory, so it is pinned here. A failed
        // assertion in SetUp keeps the test body from running with wrong expectations.
        ASSERT_EQ(::chdir("/tmp"), 0);
    }
};

TEST_F(PretendUserTest, DerivesSlugAndDirectoriesFromTheRoot) {
    struct Case {
        std::string root, normalized, slug, project_dir, legacy_dir;
    };
    const std::string projects = "/Users/dev/.zembrel/projects/";
    // Normalising expands "~", prepends the working directory to a relative root, resolves "." and
    // ".." by text and drops repeated or trailing slashes, though exactly two leading slashes
    // stay. The slug is that result with each slash turned into a dash, so "~/code/app" gives
    // "-Users-dev-code-app". The root "/" becomes empty, which leaves its project directory as the
    // bare projects folder with a trailing slash. The legacy directory is built from the root as
    // written, so there "~" and "//" survive.
    const std::vector<Case> cases = {
        {"/Users/dev/code/app", "/Users/dev/code/app", "-Users-dev-code-app", projects + "-Users-dev-code-app",
         "/Users/dev/code/app/.zembrel"},
        {"/Users/dev/code/app/", "/Users/dev/code/app", "-Users-dev-code-app", projects + "-Users-dev-code-app",
         "/Users/dev/code/app/.zembrel"},
        {"/Users/dev//code/./app", "/Users/dev/code/app", "-Users-dev-code-app", projects + "-Users-dev-code-app",
         "/Users/dev//code/./app/.zembrel"},
        {"~/code/app", "/Users/dev/code/app", "-Users-dev-code-app", projects + "-Users-dev-code-app",
         "~/code/app/.zembrel"},
        {"/a/../b", "/b", "-b", projects + "-b", "/a/../b/.zembrel"},
        {"app", "/tmp/app", "-tmp-app", projects + "-tmp-app", "app/.zembrel"},
        {"/", "", "", projects, "/.zembrel"},
        {"//x/y", "//x/y", "--x-y", projects + "--x-y", "//x/y/.zembrel"},
    };
    // With no directory on disk, the active directory is the one under the state home.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(normalized_root(c.root), c.normalized);
        EXPECT_EQ(project_slug(c.root), c.slug);
        EXPECT_EQ(project_state_dir(c.root), c.project_dir);
        EXPECT_EQ(legacy_project_state_dir(c.root), c.legacy_dir);
        EXPECT_EQ(active_project_state_dir(c.root), c.project_dir);
    }
    // Different roots can share a slug: both of these give "-a-b-c". A slug therefore cannot be
    // turned back into its path.
    EXPECT_EQ(project_slug("/a-b/c"), project_slug("/a/b-c"));
}

TEST_F(PretendUserTest, TakesTheStateHomeFromTheEnvironmentAtEveryCall) {
    EXPECT_EQ(state_home(), "/Users/dev/.zembrel");
    // An empty variable counts as unset.
    setenv("ZEMBREL_STATE_HOME", "", 1);
    EXPECT_EQ(state_home(), "/Users/dev/.zembrel");
    setenv("ZEMBREL_STATE_HOME", "~/state/", 1);
    EXPECT_EQ(state_home(), "/Users/dev/state");
    setenv("ZEMBREL_STATE_HOME", "rel", 1);
    EXPECT_EQ(state_home(), "/tmp/rel");
    EXPECT_EQ(project_state_dir("/p"), "/tmp/rel/projects/-p");
    // The state home "/" normalises to an empty text, so the joined path starts with one slash,
    // not two.
    setenv("ZEMBREL_STATE_HOME", "/", 1);
    EXPECT_EQ(project_state_dir("/p"), "/projects/-p");
    // With HOME empty, "~" expands to nothing: "~/.zembrel" becomes "/.zembrel".
    setenv("HOME", "", 1);
    unsetenv("ZEMBREL_STATE_HOME");
    EXPECT_EQ(state_home(), "/.zembrel");
    EXPECT_EQ(normalized_root("~/x"), "/x");
}

TEST_F(PretendUserTest, NamesSessionDirectoriesUnderTheActiveDirectory) {
    setenv("HOME", "/home/dev", 1);
    // Another test in this process may have chosen for these roots under another HOME.
    forget_active_project_state_dir("/tmp/p");
    forget_active_project_state_dir("/");
    // An instance adds "/s/" and its name; an empty or absent one means the project directory
    // itself.
    EXPECT_EQ(session_marker_dir("/tmp/p/", "i1"), "/home/dev/.zembrel/projects/-tmp-p/s/i1");
    EXPECT_EQ(session_marker_dir("/tmp/p/", ""), "/home/dev/.zembrel/projects/-tmp-p");
    EXPECT_EQ(session_marker_dir("/tmp/p/", std::nullopt), "/home/dev/.zembrel/projects/-tmp-p");
    // The root "/" keeps the trailing slash of its project directory: plain concatenation.
    EXPECT_EQ(session_marker_dir("/", "x"), "/home/dev/.zembrel/projects//s/x");
}

TEST_F(PretendUserTest, BuildsEveryFileNameInTheSessionOrProjectDirectory) {
    const std::string flat = "/Users/dev/.zembrel/projects/-Users-dev-code-app";
    // Markers given an instance are expected here, the others in the flat directory above it.
    const std::string named = flat + "/s/7f3e";
    const std::string root = "/Users/dev/code/app";
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {done_marker_path(root, "reviewer"), flat + "/reviewer.done"},
        {blocked_marker_path(root, "reviewer", "7f3e"), named + "/reviewer.blocked"},
        {paused_marker_path(root, "reviewer"), flat + "/reviewer.paused"},
        {turn_marker_path(root, "planner", "7f3e"), named + "/planner.turn"},
        {dispatched_from_marker_path(root, "planner"), flat + "/planner.from"},
        {conductor_run_marker_path(root), flat + "/conductor-run"},
        {run_complete_marker_path(root, "7f3e"), named + "/run.complete"},
        {repro_marker_path(root), flat + "/repro"},
        {think_marker_path(root), flat + "/think"},
        {saver_marker_path(root, "7f3e"), named + "/saver"},
        {deferral_conductor_optout_marker_path(root), flat + "/no-deferral-conductor"},
        {base_branch_marker_path(root), flat + "/base-branch"},
        {worktree_marker_path(root), flat + "/worktree"},
        {journal_path(root, "7f3e"), named + "/journal.jsonl"},
        {deferrals_ledger_path(root), flat + "/deferrals.jsonl"},
        {guard_denials_path(root), flat + "/guard-denials.jsonl"},
        {tier_overrides_path(root), flat + "/tier-overrides.json"},
        {pane_tune_path(root), flat + "/pane-tune.json"},
        {usage_ledger_path(root), flat + "/usage.jsonl"},
        {usage_offsets_path(root, std::nullopt, "reviewer"), flat + "/usage-offsets-reviewer.json"},
        {spend_size_path(root), flat + "/spend-size"},
        {budget_crossed_path(root), flat + "/budget-crossed"},
        {watchdog_pid_path(root, "7f3e"), named + "/watchdog.pid"},
        {usage_history_path(root), flat + "/usage-history.jsonl"},
        {memory_dir(root), flat + "/memory"},
        {memory_index_path(root), flat + "/memory/MEMORY.md"},
        {usage_history_path(root), usage_history_path(root + "/")},
    };
    // The last row compares two calls with each other, showing that a trailing slash on the root
    // changes nothing.
    for (const Case& c : cases) EXPECT_EQ(c.path, c.expected);
}

TEST_F(PretendUserTest, RefusesNamesThatWouldLeaveTheSessionDirectory) {
    // Any slash is refused, even in "a/b", which would stay below the session folder.
    for (const char* instance : {".", "..", "a/b", "/etc"}) {
        EXPECT_THROW(session_marker_dir("/p", instance), InvalidValue) << instance;
    }
    // The explicit length 3 keeps the NUL byte. Without it the string would be just "a", an
    // acceptable name, and nothing would be thrown.
    EXPECT_THROW(session_marker_dir("/p", std::string("a\0b", 3)), InvalidValue);
    // Role names become part of a file name and are held to the same rule as instances.
    EXPECT_THROW(done_marker_path("/p", "../../x"), InvalidValue);
    EXPECT_THROW(usage_offsets_path("/p", std::nullopt, "a/b"), InvalidValue);
    EXPECT_THROW(journal_path("/p", ".."), InvalidValue);
}

class StateLayoutTest : public SandboxTest {
protected:
    std::string project() const { return (sandbox.root() / "code/app").string(); }
    std::string legacy() const { return project() + "/.zembrel"; }
};

TEST_F(StateLayoutTest, KeepsTheFirstChoiceOfTheActiveDirectoryForTheProcess) {
    fs::create_directories(legacy());
    // This first call makes the choice. Only the legacy directory exists at this point, so it is
    // taken and remembered.
    EXPECT_EQ(session_marker_dir(project(), "7f3e"), legacy() + "/s/7f3e");
    // Another process moving the state does not change this process's choice...
    fs::create_directories(project_state_dir(project()));
    // The trailing slash does not lead to a second choice, because the remembered one is found for
    // either spelling of the root.
    EXPECT_EQ(active_project_state_dir(project() + "/"), legacy());
    // ...only forgetting it does, and then the state home wins over the legacy directory.
    forget_active_project_state_dir(project());
    EXPECT_EQ(active_project_state_dir(project()), project_state_dir(project()));
}

TEST_F(StateLayoutTest, IgnoresALegacyDirectoryCreatedAfterTheChoice) {
    // Neither directory exists yet, so the state home is chosen. The choice is remembered although
    // nothing was created, and the legacy directory made next goes unnoticed.
    EXPECT_EQ(active_project_state_dir(project()), project_state_dir(project()));
    fs::create_directories(legacy());
    EXPECT_EQ(active_project_state_dir(project()), project_state_dir(project()));
}

TEST_F(StateLayoutTest, RecordsTheProjectPathUnderTheStateHome) {
    // An empty value brings back the default, the .zembrel folder in the sandbox's home directory,
    // where the paths below expect it.
    setenv("ZEMBREL_STATE_HOME", "", 1);
    const std::string home = sandbox.home().string();
    const std::string legacy_dir = home + "/code/app/.zembrel";
    fs::create_directories(legacy_dir);
    // The legacy directory of a root is taken verbatim, so only the expanded root finds it.
    EXPECT_EQ(active_project_state_dir(home + "/code/app/"), legacy_dir);
    // This depends on the call before it, which stored the choice for the normalised root. Asked
    // first, this spelling would look for a folder literally named "~".
    EXPECT_EQ(active_project_state_dir("~/code/app"), legacy_dir);
    // The legacy directory is active, but the record still goes to the state home.
    record_project_path("~/code/app/");
    const std::string dir = home + "/.zembrel/projects/" + project_slug(home) + "-code-app";
    EXPECT_EQ(project_state_dir("~/code/app"), dir);
    std::ifstream in(dir + "/project-path");
    // The file holds the normalised path and a line feed: the "~" is expanded and the trailing
    // slash gone.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), home + "/code/app\n");
    EXPECT_FALSE(fs::exists(legacy_dir + "/project-path"));

    record_project_path("/");
    // The root "/" has an empty slug, so its record lands directly in the projects folder, and its
    // normalised path is empty, which leaves just the line feed.
    EXPECT_EQ(sandbox.read_file("home/.zembrel/projects/project-path"), "\n");
}

TEST_F(StateLayoutTest, RecordingIntoAnUnwritableStateHomeWritesNothingAndReturns) {
    // /proc refuses new entries even to root, unlike a directory without write permission.
    setenv("ZEMBREL_STATE_HOME", "/proc/zembrel-state", 1);
    EXPECT_NO_THROW(record_project_path(project()));
    EXPECT_FALSE(fs::exists("/proc/zembrel-state"));
    // A plain file standing where the projects directory should be.
    setenv("ZEMBREL_STATE_HOME", (sandbox.root() / "blocked").c_str(), 1);
    sandbox.write_file("blocked/projects", "");
    EXPECT_NO_THROW(record_project_path(project()));
}

TEST_F(StateLayoutTest, TurnsRunSwitchesOnByFileOrByEnvironment) {
    const std::string root = project();
    // The variables may be set in the environment the tests were started from, so both are cleared
    // before the first check.
    unsetenv("ZEMBREL_THINK");
    unsetenv("ZEMBREL_SAVER");
    EXPECT_FALSE(think_active(root));
    // Nothing but the exact text "1" switches it on; surrounding spaces are not trimmed.
    for (const char* value : {"0", "true", " 1", "1 ", "2"}) {
        setenv("ZEMBREL_THINK", value, 1);
        EXPECT_FALSE(think_active(root)) << value;
    }
    setenv("ZEMBREL_THINK", "1", 1);
    EXPECT_TRUE(think_active(root));
    // Each switch has its own variable, so turning on think leaves saver off.
    EXPECT_FALSE(saver_active(root));

    // An empty file is on whatever the variable says; a directory of that name is not a file.
    fs::create_directories(saver_marker_path(root, "i1"));
    setenv("ZEMBREL_SAVER", "0", 1);
    EXPECT_FALSE(saver_active(root, "i1"));
    // The directory has to go before a file can take its name. Its parent, made by
    // create_directories above, stays, and the stream needs it.
    fs::remove(saver_marker_path(root, "i1"));
    std::ofstream(saver_marker_path(root, "i1")).close();
    EXPECT_TRUE(saver_active(root, "i1"));
    // The file belongs to session i1 and does not switch on the project as a whole.
    EXPECT_FALSE(saver_active(root));
}

TEST_F(StateLayoutTest, ResolvesTheWorktreeRootFromItsFile) {
    // The trailing slash is deliberate: when no usable worktree is named, the root must come back
    // exactly as passed, not normalised.
    const std::string root = project() + "/";
    EXPECT_EQ(resolve_root(root), root);
    const std::string worktree = (sandbox.root() / "wt").string();
    fs::create_directories(worktree);
    // The stream in put cannot create directories, so the one that holds the worktree file is made
    // first.
    fs::create_directories(session_marker_dir(root, std::nullopt));
    const auto put = [&](const std::string& content) {
        std::ofstream(worktree_marker_path(root)) << content;
    };
    put("  " + worktree + "\t\n");
    // White space around the path is trimmed before it is used.
    EXPECT_EQ(resolve_root(root), worktree);
    const std::string plain_file = sandbox.write_file("plain", "").string();
    // None of these names one existing directory: empty, blank, two lines, a missing path and a
    // plain file. The two-line case repeats a valid path, so taking just its first line would
    // wrongly succeed.
    for (const std::string& content : {std::string(), std::string(" \n "), worktree + "\n" + worktree,
                                       (sandbox.root() / "missing").string(), plain_file}) {
        put(content);
        EXPECT_EQ(resolve_root(root), root) << content;
    }
    // Relative to the working directory, and returned as written.
    ASSERT_EQ(::chdir(sandbox.root().c_str()), 0);
    put("wt\n");
    EXPECT_EQ(resolve_root(root), "wt");
    put("~/x");
    EXPECT_EQ(resolve_root(root), root);
    // A directory called "worktree" is not the file.
    fs::remove(worktree_marker_path(root));
    fs::create_directories(worktree_marker_path(root));
    EXPECT_EQ(resolve_root(root), root);
}

}  // namespace
}  // namespace zembrel::state

namespace zembrel::state {
namespace {

using testing::SandboxTest;

TEST_F(SandboxTest, SessionNamesAreTheVisibleDirectoriesOfTheSessionFolderSorted) {
    // The sessions are read from the "s" folder directly under the path passed in, so this stands
    // for a project's state directory and no slug is involved.
    const std::string project = (sandbox.root() / "project").string();
    EXPECT_TRUE(session_names(project).empty());  // no session folder yet
    // The names are created out of order, so the sorted result cannot come from creation order.
    // Writing a file "x" in each also creates the directory; ".trash" is left out for its leading
    // dot.
    for (const char* dir : {"s/b2", "s/a1", "s/.trash", "s/c3"}) sandbox.write_file(std::string("project/") + dir + "/x", "");
    sandbox.write_file("project/s/stray-file", "");
    EXPECT_EQ(session_names(project), (std::vector<std::string>{"a1", "b2", "c3"}));
}

}  // namespace
}  // namespace zembrel::state
