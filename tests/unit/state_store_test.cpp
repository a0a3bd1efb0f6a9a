/*
 * Runs the program's state writers against a sandboxed state home and checks what they leave on
 * disk: directories of mode 0700, files of mode 0600, and no write that goes through a planted
 * link, fifo or device. The permission tests set a common umask, call a table of writers one after
 * another on the same state home, then walk the whole tree. The link tests plant the obstacle
 * first, write, and then read back both the state file and the file the link pointed to. The last
 * test opens a whole workspace on a project that brings its own state tree.
 */
#include "zembrel/state/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/claude_settings.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/cli/workspace.hpp"
#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/hooks/guard.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/json_state.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/tiers/budget.hpp"
#include "zembrel/tiers/session.hpp"

namespace zembrel::state {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SandboxTest;

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the
// setuid, setgid and sticky bits along with the permissions, so a stray one fails the comparison.
// If lstat fails, the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the umask most systems start with for the test's life.
class CommonUmask {
public:
    // umask returns the previous mask while setting the new one, and that value is kept for the
    // destructor. The mask belongs to the whole process, so without the restore it would carry
    // over into later tests.
    CommonUmask() : saved_(::umask(022)) {}
    ~CommonUmask() { ::umask(saved_); }
    // A copy would put the saved mask back a second time when it is destroyed, so copying is ruled
    // out.
    CommonUmask(const CommonUmask&) = delete;
    CommonUmask& operator=(const CommonUmask&) = delete;

private:
    mode_t saved_;
};

// Gives each test a project directory inside the sandbox, with the agent fixed to claude by
// overwriting whatever the environment held.
class StateStoreTest : public SandboxTest {
protected:
    void SetUp() override {
        ::setenv("ZEMBREL_AGENT", "claude", 1);
        root = (sandbox.root() / "proj").string();
        fs::create_directories(root);
    }
    std::string root;
};

TEST_F(StateStoreTest, EveryStateWriterLeavesOwnerOnlyFilesAndTightensOlderDirectories) {
    const CommonUmask umask;
    // A state home as an earlier version left it: open to everybody who can reach it.
    const fs::path session = fs::path(project_state_dir(root)) / "s/inst";
    fs::create_directories(session);
    // Opens up the session directory and its parents, stopping short of the sandbox root, so that
    // the writers have wide directories to tighten and not only fresh ones to create.
    for (fs::path dir = session; dir != sandbox.root(); dir = dir.parent_path()) fs::permissions(dir, fs::perms(0755));

    const tiers::SessionRef ref{.root = root, .instance = "inst"};
    // The writers share one state home and run in this order. The last one names the instance
    // "other", whose directory was not made above, so creating a session directory is covered as
    // well as tightening one.
    const std::vector<std::pair<std::string, std::function<void()>>> writers{
        {"project path", [&] { record_project_path(root); }},
        {"journal", [&] { journal::append_event(root, "inst", {.role = "chief", .event = "handoff"}); }},
        {"tier overrides", [&] { tiers::set_override(ref, "planner", "deep"); }},
        {"spend size", [&] { tiers::budget::set_size(ref, "small"); }},
        {"budget crossing", [&] { tiers::budget::mark_crossed(ref); }},
        {"launch script", [&] { backends::common::write_launch_script(root, "inst", "chief", "claude"); }},
        {"role settings", [&] { agents::write_role_settings(root, std::string("inst"), "Edit"); }},
        {"mcp config", [&] { agents::write_mcp_config(root); }},
        {"session markers", [&] { cli::workspace::_set_think(root, "inst", true); }},
        {"new session directory", [&] { cli::workspace::_set_saver(root, "other", true); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        write();
    }

    const fs::path home = sandbox.state_home();
    // The recursive iterator yields only what lies below its start, so the state home itself needs
    // its own check.
    EXPECT_EQ(mode_of(home), 0700u);
    int files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home)) {
        if (entry.is_directory()) {
            EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
        } else {
            EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
            ++files;
        }
    }
    // Guards against the walk passing because it met no files. It is a lower bound, one file for
    // each of the ten writers, so additional files do not fail it as long as their mode is right.
    EXPECT_GE(files, 10);
}

TEST_F(StateStoreTest, TheAgentsAndWorkersWritersLeaveOwnerOnlyFilesEvenInAFreshStateHome) {
    const CommonUmask umask;
    fs::remove_all(sandbox.state_home());  // the sandbox makes it; these writers must
    // Both hand-off marks below are derived from this marker's path; the marker file itself is not
    // written here.
    const std::string done = done_marker_path(root, "planner", std::string("inst"));
    const std::vector<std::pair<std::string, std::function<void()>>> writers{
        // `zembrel defer` may be the first to make the state home.
        {"deferral ledger", [&] {
             deferrals::append_entry(root, std::string("inst"),
                                     {.role = "planner", .kind = "deferred", .summary = "s", .pointer = "p"});
         }},
        {"denial log", [&] { hooks::guard::_log_denial(root, std::string("inst"), "reviewer", "/x"); }},
        {"turn record", [&] { panestate::record(root, std::string("inst"), {.role = "planner", .verdict = "busy"}); }},
        {"hand-off marks", [&] {
             handoff::_mark_nagged(done);
             handoff::_mark_handed_off(done);
         }},
        {"worker log", [&] {
             // Only the log's existence and mode matter here: nothing waits for the shell or reads
             // what it echoes.
             const pid_t pid = process::spawn_detached(
                 {"/bin/sh", "-c", "echo worked"}, {.log_path = session_marker_dir(root, std::string("inst")) + "/w.log"});
             // ASSERT_GT returns from the lambda alone, so after a failure here the test still
             // goes on to walk the tree.
             ASSERT_GT(pid, 0);
         }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        write();
    }
    int files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sandbox.state_home())) {
        if (entry.is_directory()) {
            EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
        } else {
            EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
            ++files;
        }
    }
    EXPECT_EQ(mode_of(sandbox.state_home()), 0700u);
    // Five writers give six files, because the hand-off writer leaves two marks.
    EXPECT_GE(files, 6);
}

TEST_F(StateStoreTest, AStateFileReplacesALinkAndALedgerRefusesOne) {
    const fs::path victim = sandbox.write_file("home/.victimrc", "export SAFE=1\n");
    const std::string dir = project_state_dir(root);
    fs::create_directories(dir);
    // Both links lead to the same file, so its unchanged text at the end covers the replaced file
    // and the refused ledger together.
    fs::create_symlink(victim, dir + "/project-path");
    fs::create_symlink(victim, dir + "/journal.jsonl");

    record_project_path(root);
    EXPECT_FALSE(fs::is_symlink(dir + "/project-path"));
    EXPECT_EQ(files::read_text(dir + "/project-path"), root + "\n");

    // The event is dropped without an exception, while the lower-level append on the same path
    // reports the link as OsError. Callers of append_event therefore get no sign from an exception
    // that the event was not written.
    journal::append_event(root, std::nullopt, {.role = "chief", .event = "handoff"});
    EXPECT_THROW(append_state_record(dir + "/journal.jsonl", "{}"), OsError);
    EXPECT_TRUE(fs::is_symlink(dir + "/journal.jsonl"));
    EXPECT_EQ(sandbox.read_file("home/.victimrc"), "export SAFE=1\n");
}

// A small JSON state file whose path holds a fifo or a device is refused before its lock file is
// made beside it, and the fifo or device stays as it was; a link there is replaced, never followed
// (nor read: a fifo behind it would never answer).
TEST_F(StateStoreTest, AJsonStateFileThatIsNoRegularFileGetsNoLockAndIsLeftAsItIs) {
    const fs::path dir = sandbox.root() / "json-state";
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::vector<std::string> names = {"fifo.json"};
    // Making a device node usually needs privileges. Where mknod fails, the loop covers the fifo
    // alone.
    if (::mknod((dir / "device.json").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) names.push_back("device.json");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string target = (dir / name).string();
        struct stat before {};
        // The inode and mode are taken before and after the call: an equal inode shows that the
        // node was not swapped for a new file, which a check of its type alone could miss for a
        // recreated fifo.
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        EXPECT_THROW(json_state::set_member(target, "reviewer", "high"), OsError);
        struct stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(fs::exists(target + ".lock"));
    }
    // The plain state writer refuses it too, before it tightens the directory the fifo is in.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    EXPECT_THROW(write_state_file((dir / "fifo.json").string(), "{}"), OsError);
    // The mode is still the 0755 set just above, which shows that the refusal comes before any
    // change to the directory.
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.json"));

    fs::create_symlink(dir / "fifo.json", dir / "link.json");
    json_state::set_member((dir / "link.json").string(), "reviewer", "high");
    EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
    // The file holds just the new member, as if there had been no earlier state: nothing was taken
    // from behind the link.
    EXPECT_EQ(files::read_text((dir / "link.json").string()), "{\"reviewer\": \"high\"}");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.json"));
}

// A repository that ships its own `.zembrel` tree, as an older version kept it inside projects,
// with a link that would lead the project-path write into the user's home.
TEST_F(StateStoreTest, ALinkShippedInARepositoryNeverRedirectsAWriteOfABuild) {
    ::unsetenv("ZEMBREL_STATE_HOME");  // the state home is ~/.zembrel, so ../../../ is the home
    const std::string victim_text = "alias ls='ls --color'\n";
    const fs::path victim = sandbox.write_file("home/.victimrc", victim_text);
    fs::create_directories(root + "/.zembrel/s/instance-1");
    // These targets are counted from the project's state directory in the home and not from where
    // the links now lie. They would reach the victim only if the tree were moved there. The think
    // link sits two directories deeper, in s/instance-1, and so has two more "../" steps.
    fs::create_symlink("../../../.victimrc", root + "/.zembrel/project-path");
    fs::create_symlink("../../../../../.victimrc", root + "/.zembrel/s/instance-1/think");
    // Confirms that three steps up from the state directory really is the home. If the layout
    // gained or lost a level, the links would point elsewhere and the test would pass without
    // testing anything.
    ASSERT_EQ((fs::path(project_state_dir(root)) / "../../../.victimrc").lexically_normal(), victim);

    testing::RecordingBackend backend;
    LogCapture logs;
    // With think set, opening the workspace writes both a project path and a think marker, the two
    // names the shipped links occupy.
    cli::workspace::open_workspace(backend, {.root = root, .template_name = "default", .think = true, .saver = false,
                                             .watchdog = false, .deferral_conductor = true});

    EXPECT_EQ(sandbox.read_file("home/.victimrc"), victim_text);
    // The in-project tree is left exactly as it came and is no longer used.
    EXPECT_EQ(fs::read_symlink(root + "/.zembrel/project-path"), "../../../.victimrc");
    EXPECT_EQ(fs::read_symlink(root + "/.zembrel/s/instance-1/think"), "../../../../../.victimrc");
    // The session is read back as instance-1, the same name as the shipped one, so this marker
    // lies just where the planted link would have ended up after a move.
    EXPECT_EQ(files::read_text(session_marker_dir(root, "instance-1") + "/think"), "autonomous\n");
    EXPECT_EQ(active_project_state_dir(root), project_state_dir(root));
    EXPECT_EQ(files::read_text(project_state_dir(root) + "/project-path"), root + "\n");
    // The refusal to migrate is logged once for the whole opening, although several state files
    // are written during it.
    EXPECT_EQ(logs.count("Not migrating legacy state directory '" + root + "/.zembrel' into the state home: '" + root +
                         "/.zembrel/"),
              1u);
}

}  // namespace
}  // namespace zembrel::state
