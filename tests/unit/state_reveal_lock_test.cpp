#include "zembrel/state/reveal_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/sandbox.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::state {
namespace {

namespace fs = std::filesystem;

class RevealLockTest : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();

    // Whether another process could take the role's reveal lock now (one try).
    bool free_for_another_process(const std::string& role) {
        const pid_t child = fork();
        if (child == 0) {
            clock::FakeClock clock;
            _exit(RevealLock::hold(root, "i1", role, clock, 0.0) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// One opener at a time per role's pane, across processes; another role's pane is not held by it,
// and the lock is free again once its holder lets go.
TEST_F(RevealLockTest, OneOpenerAtATimePerRole) {
    std::optional<RevealLock> held = RevealLock::hold(root, "i1", "reviewer");
    ASSERT_TRUE(held);
    EXPECT_FALSE(free_for_another_process("reviewer"));
    EXPECT_TRUE(free_for_another_process("planner"));
    held.reset();
    EXPECT_TRUE(free_for_another_process("reviewer"));
}

// A second opener waits, bounded on its clock, while another holds the role; a holder killed
// midway lets go, and the next opener takes the lock at once.
TEST_F(RevealLockTest, ASecondOpenerWaitsBoundedAndAKilledHolderLetsGo) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const std::optional<RevealLock> held = RevealLock::hold(root, "i1", "reviewer");
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    clock::FakeClock clock;
    const double start = clock.monotonic();
    EXPECT_FALSE(RevealLock::hold(root, "i1", "reviewer", clock, 5.0));
    EXPECT_GE(clock.monotonic() - start, 5.0);
    EXPECT_LT(clock.monotonic() - start, 5.0 + 2 * REVEAL_POLL_SECONDS);
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    const double later = clock.monotonic();
    EXPECT_TRUE(RevealLock::hold(root, "i1", "reviewer", clock, 5.0));
    EXPECT_EQ(clock.monotonic(), later);
    close(ready[0]);
    close(ready[1]);
}

// A link planted at the lock's path is not followed: nothing is made where it points, and the
// opener goes on rather than keep the pane closed.
TEST_F(RevealLockTest, ALinkAtTheLockPathIsNeverFollowed) {
    const fs::path lock = reveal_lock_path(root, "reviewer", "i1");
    fs::create_directories(lock.parent_path());
    const fs::path target = sandbox.root() / "elsewhere";
    fs::create_symlink(target, lock);
    clock::FakeClock clock;
    EXPECT_TRUE(RevealLock::hold(root, "i1", "reviewer", clock, 0.0));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock)));
}

}  // namespace
}  // namespace zembrel::state
