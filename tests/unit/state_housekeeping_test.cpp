/*
 * Checks the move of a project's old .zembrel directory into the state home and the search for
 * state directories whose project is gone. migrate_project_state returns the new directory after a
 * move and nullopt otherwise, for instance because a watchdog is alive, the tree holds a link, or
 * the target exists. Which directory is in use afterwards depends on the reason, so tests ask
 * active_project_state_dir too. A second fixture puts the state home on another file system, where
 * the tree has to be copied.
 */
#include "zembrel/state/housekeeping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/state/paths.hpp"

// POSIX leaves this declaration to the program; the spawn below passes it on so that the child
// inherits the environment.
extern char** environ;

namespace zembrel::state {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A `sleep` child that stands in for a running watchdog; killed and reaped on destruction.
class SleepingChild {
public:
    SleepingChild() {
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        // posix_spawnp returns an error number, and on failure the pid has no defined value, so it
        // is set back to -1 for the destructor and the tests.
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~SleepingChild() {
        // kill with 0 or -1 addresses a whole group of processes or every one it may signal, so a
        // child that never started must stop here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same pid a second time, when it might already belong to
    // another process.
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class HousekeepingTest : public testing::SandboxTest {
protected:
    std::string project() const { return (sandbox.root() / "code/app").string(); }
    std::string legacy() const { return project() + "/.zembrel"; }
    // Creates the parent directories too, so the first call in a test also brings the legacy
    // directory into being.
    void legacy_file(const std::string& relative, const std::string& content) const {
        fs::create_directories(fs::path(legacy() + "/" + relative).parent_path());
        std::ofstream(legacy() + "/" + relative) << content;
    }
    // Directory order is unspecified, so the result suits comparisons with at most one name.
    static std::vector<std::string> names_in(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
        return names;
    }
    // A file that cannot be opened reads as empty text, so a comparison with real content fails as
    // it should.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(HousekeepingTest, MovesALegacyDirectoryWithoutALiveWatchdogIntoTheStateHome) {
    // None of the three pid files names a running process: one holds zero, one no number and one
    // nothing. They must not hold up the move.
    legacy_file("journal.jsonl", "{}\n");
    legacy_file("s/abc/watchdog.pid", "0\n");
    legacy_file("s/def/watchdog.pid", "abc");
    legacy_file("s/ghi/watchdog.pid", "");
    EXPECT_EQ(active_project_state_dir(project()), legacy());

    const std::string target = project_state_dir(project());
    EXPECT_EQ(migrate_project_state(project()), target);
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_EQ(read(target + "/journal.jsonl"), "{}\n");
    // The target also records which project it belongs to; the orphan search below relies on this
    // file.
    EXPECT_EQ(read(target + "/project-path"), project() + "\n");
    EXPECT_EQ(active_project_state_dir(project()), target);
    // Done once: the legacy directory is gone.
    EXPECT_EQ(migrate_project_state(project()), std::nullopt);
}

TEST_F(HousekeepingTest, LeavesALegacyDirectoryAloneWhileItsWatchdogRuns) {
    const SleepingChild watchdog;
    // If the sleep failed to start, the pid would be -1 and the test would not be about a live
    // watchdog.
    ASSERT_GT(watchdog.pid(), 0);
    // The blank in front and the line feed behind must not keep the number from being read.
    legacy_file("s/abc/watchdog.pid", " " + std::to_string(watchdog.pid()) + "\n");
    // To kill, -1 means every process that may be signalled, so a probe with it would seem to
    // succeed; it must not count as a watchdog.
    legacy_file("s/def/watchdog.pid", "-1\n");
    EXPECT_THAT(_live_watchdog_pids(legacy()), ElementsAre(watchdog.pid()));
    EXPECT_EQ(migrate_project_state(project()), std::nullopt);
    EXPECT_TRUE(fs::exists(legacy() + "/s/abc/watchdog.pid"));
    EXPECT_FALSE(fs::exists(project_state_dir(project())));
}

TEST_F(HousekeepingTest, LooksOnlyAtPidFilesOfVisibleNamedSessions) {
    // The test's own pid is certainly alive, so what excludes these files is where they lie and
    // not what they say.
    const std::string live = std::to_string(::getpid()) + "\n";
    legacy_file("watchdog.pid", live);
    legacy_file("s/.hidden/watchdog.pid", live);
    // This number lies beyond the largest pid that Linux gives out, so no process can have it.
    legacy_file("s/gone/watchdog.pid", "999999999\n");
    EXPECT_THAT(_live_watchdog_pids(legacy()), IsEmpty());
    // The reader itself accepts the file that the search passed over, which shows that its place
    // was the reason.
    EXPECT_EQ(read_pid_file(legacy() + "/watchdog.pid"), ::getpid());
    EXPECT_EQ(read_pid_file(legacy() + "/missing"), std::nullopt);
}

TEST_F(HousekeepingTest, NeverMovesALegacyTreeThatIsOrHoldsALink) {
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string named;  // the entry the warning names, below the project
    };
    const std::string elsewhere = (sandbox.root() / "elsewhere").string();
    const std::vector<Case> cases{
        {"the directory itself", [&] { fs::create_directory_symlink(elsewhere, legacy()); }, "/.zembrel"},
        {"a file in it",
         [&] {
             legacy_file("journal.jsonl", "{}\n");
             // From .zembrel, three levels up is the sandbox root, so the link points to a
             // .victimrc that does not exist. Writing the project record through it would create
             // that file, which is checked below.
             fs::create_symlink("../../../.victimrc", legacy() + "/project-path");
         },
         "/.zembrel/project-path"},
        {"a directory deep in it",
         [&] {
             legacy_file("s/abc/journal.jsonl", "{}\n");
             fs::create_directory_symlink(elsewhere, legacy() + "/s/abc/memory");
         },
         "/.zembrel/s/abc/memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a state home without a target, because an existing one would stop the
        // migration for another reason. Links planted earlier are deleted without following them.
        fs::remove_all(sandbox.state_home());
        fs::remove_all(project());
        fs::create_directories(project());
        fs::create_directories(elsewhere);
        // The active directory is remembered within the process, so the answer from the previous
        // case has to be dropped.
        forget_active_project_state_dir(project());
        c.plant();
        testing::LogCapture logs;

        EXPECT_EQ(migrate_project_state(project()), std::nullopt);
        EXPECT_THAT(logs.lines, ElementsAre("Not migrating legacy state directory '" + legacy() +
                                            "' into the state home: '" + project() + c.named +
                                            "' is a symbolic link. Nothing was moved; it is left as it is and "
                                            "no longer used."));
        // symlink_status looks at the link itself; a plain exists would follow it and report false
        // for the one that dangles.
        EXPECT_TRUE(fs::exists(fs::symlink_status(project() + c.named)));
        EXPECT_TRUE(fs::is_symlink(project() + c.named));
        EXPECT_FALSE(fs::exists(sandbox.root() / ".victimrc"));
        // The state home takes over, for this process and every later one.
        EXPECT_EQ(read(project_state_dir(project()) + "/project-path"), project() + "\n");
        EXPECT_EQ(active_project_state_dir(project()), project_state_dir(project()));
        // The record is the sole entry, so nothing of the legacy tree was carried over.
        EXPECT_THAT(names_in(project_state_dir(project())), ElementsAre("project-path"));
    }
}

TEST_F(HousekeepingTest, MigratesNothingWhenThereIsNothingToMoveOrTheTargetExists) {
    EXPECT_EQ(migrate_project_state(project()), std::nullopt);
    // Without a legacy directory, not even the parent for the targets is created.
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "projects"));

    legacy_file("journal.jsonl", "legacy\n");
    // An existing target is not merged with or overwritten; the legacy journal stays where it was.
    fs::create_directories(project_state_dir(project()));
    EXPECT_EQ(migrate_project_state(project()), std::nullopt);
    EXPECT_EQ(read(legacy() + "/journal.jsonl"), "legacy\n");
}

// The state home on another file system than the project: the rename fails and the tree is copied.
class CrossDeviceMigrationTest : public HousekeepingTest {
protected:
    void SetUp() override {
        // /dev/shm is usually a file system in memory. mkdtemp writes the final name into this
        // array, so it cannot be a string literal.
        char shm[] = "/dev/shm/zembrel-migrate-XXXXXX";
        struct stat a {}, b {};
        // Equal device numbers mean one file system, where a rename would succeed and the copy
        // would go untested, so the test is skipped.
        if (::mkdtemp(shm) == nullptr || ::stat(shm, &a) != 0 || ::stat(sandbox.root().c_str(), &b) != 0 ||
            a.st_dev == b.st_dev) {
            GTEST_SKIP() << "no second file system for the state home";
        }
        other_ = shm;
        // Replaces the value the sandbox set, so the paths computed in the tests lead to the other
        // file system.
        setenv("ZEMBREL_STATE_HOME", other_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        // TearDown also runs after a skip in SetUp, when the path is still empty. The error code
        // keeps a failed removal from throwing.
        if (!other_.empty()) fs::remove_all(other_, ignored);
    }
    std::string other_;
};

TEST_F(CrossDeviceMigrationTest, CopiesTheWholeTree) {
    legacy_file("s/abc/reviewer.done", "docs/design/x.md\n");
    legacy_file("journal.jsonl", "{}\n");
    const std::string target = project_state_dir(project());
    EXPECT_EQ(migrate_project_state(project()), target);
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_EQ(read(target + "/s/abc/reviewer.done"), "docs/design/x.md\n");
    EXPECT_EQ(read(target + "/journal.jsonl"), "{}\n");
    // The target is the only entry, so no temporary copy was left beside it.
    EXPECT_THAT(names_in(other_ + "/projects"), ElementsAre(fs::path(target).filename()));
}

TEST_F(CrossDeviceMigrationTest, NeverCopiesATreeHoldingALink) {
    legacy_file("s/abc/reviewer.done", "docs/design/x.md\n");
    fs::create_symlink("s/abc/reviewer.done", legacy() + "/link");
    EXPECT_EQ(migrate_project_state(project()), std::nullopt);
    // The link is still there with its relative target, so the source was not altered.
    EXPECT_EQ(fs::read_symlink(legacy() + "/link"), "s/abc/reviewer.done");
    EXPECT_THAT(names_in(project_state_dir(project())), ElementsAre("project-path"));
}

TEST_F(CrossDeviceMigrationTest, NeverLeavesAHalfCopyInPlace) {
    legacy_file("journal.jsonl", "legacy\n");
    // A FIFO cannot be copied, so the copy fails part of the way through.
    ASSERT_EQ(::mkfifo((legacy() + "/pipe").c_str(), 0600), 0);
    EXPECT_EQ(migrate_project_state(project()), std::nullopt);
    // The source may go only after a complete copy, so it must be whole after this failure.
    EXPECT_EQ(read(legacy() + "/journal.jsonl"), "legacy\n");
    EXPECT_FALSE(fs::exists(project_state_dir(project())));
    // Neither a partial target nor a working copy may remain, since an existing target would block
    // the next attempt.
    EXPECT_THAT(names_in(other_ + "/projects"), IsEmpty());
    // Unlike the refusal over a link, a failed copy leaves the legacy directory in use.
    EXPECT_EQ(active_project_state_dir(project()), legacy());
}

class OrphanSearchTest : public testing::SandboxTest {
protected:
    std::string projects() const { return (sandbox.state_home() / "projects").string(); }
    // Without a recorded path no project-path file is written, so the name is all the search can
    // go by. Otherwise the text is written as given, with no line feed added.
    std::string add(const std::string& name, const std::optional<std::string>& recorded = std::nullopt) const {
        const std::string dir = projects() + "/" + name;
        fs::create_directories(dir);
        if (recorded) std::ofstream(dir + "/project-path") << *recorded;
        return dir;
    }
};

TEST_F(OrphanSearchTest, ReportsOnlyProjectsProvablyGone) {
    // The projects directory does not exist yet, which counts as nothing found and not as an
    // error.
    EXPECT_THAT(find_orphaned_project_dirs(), IsEmpty());
    const std::string live_project = sandbox.root().string();
    // Has the shape of a pytest temporary path with hyphens for slashes: the user's directory, a
    // numbered run, then a directory for the test.
    const std::string leak_name = "-private-var-folders-ab-cd-T-pytest-of-dev-pytest-12-test_x0";
    const std::string stale = add("-gone", (sandbox.root() / "gone").string() + "\n");
    // The recorded path exists but is a regular file, so there is no project directory and the
    // entry is stale.
    const std::string plain = add("-plain-file", sandbox.write_file("plain", "").string());
    const std::string leak = add(leak_name);
    // Blanks around a recorded path are trimmed, so this one leads to an existing directory and is
    // kept.
    add("-kept", " " + live_project + "\n");
    add("-kept-" + leak_name.substr(1), live_project);  // a recorded path wins over the name
    // A blank record names no project, and the entry's name does not look like a test directory,
    // so nothing proves it gone.
    add("-empty-record", " \n");
    // This name and the two after it resemble the leaked one but lack its full shape: here the
    // part for the test is missing. They are not reported.
    add("-private-var-folders-ab-cd-T-pytest-of-dev-pytest-12");
    add("-private-var-folders-ab-cd-T-pytest-of-dev-2-pytest-12-test_x0");
    add("-T-pytest-of-dev-pytest-3-a");
    // A plain file among the projects is passed over.
    sandbox.write_file("state/projects/-a-file", "");
    EXPECT_THAT(find_orphaned_project_dirs(),
                ElementsAre(Orphan{stale, "stale-project-path"}, Orphan{plain, "stale-project-path"},
                            Orphan{leak, "pytest-tmp-leak"}));
}

TEST_F(OrphanSearchTest, ListsInCodePointOrder) {
    // Capital B (0x42) sorts before small b (0x62), and the hyphen (0x2D) before the dot (0x2E). A
    // locale's order could differ.
    const std::string lower = add("-b", "/nonexistent/b");
    const std::string upper = add("-B", "/nonexistent/B");
    const std::string hidden = add(".x", "/nonexistent/x");
    EXPECT_THAT(find_orphaned_project_dirs(),
                ElementsAre(Orphan{upper, "stale-project-path"}, Orphan{lower, "stale-project-path"},
                            Orphan{hidden, "stale-project-path"}));
}

TEST_F(OrphanSearchTest, RemovesADirectoryTreeButNeverThroughALink) {
    const std::string dir = add("-gone", "/nonexistent");
    fs::create_directories(dir + "/s/abc");
    sandbox.write_file("keep/file", "kept");
    fs::create_directory_symlink(sandbox.root() / "keep", dir + "/s/abc/link");
    // This link is itself an entry among the projects, while the one above lies deep within a tree
    // that may be removed.
    fs::create_directory_symlink(sandbox.root() / "keep", projects() + "/-alias");

    // An entry that is a link is refused outright; a missing one is reported as not removed as
    // well.
    EXPECT_FALSE(remove_project_dir(projects() + "/-alias"));
    EXPECT_FALSE(remove_project_dir(projects() + "/-missing"));
    EXPECT_TRUE(remove_project_dir(dir));
    EXPECT_FALSE(fs::exists(dir));
    // Removing the tree deleted the link inside it but did not go on into the directory it pointed
    // to.
    EXPECT_EQ(sandbox.read_file("keep/file"), "kept");
}

}  // namespace
}  // namespace zembrel::state
