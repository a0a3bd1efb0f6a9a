#include "zembrel/state/reveal_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/in_child.hpp"
#include "support/pane_held_elsewhere.hpp"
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
        return testing::in_child([&] {
                   clock::FakeClock clock;
                   return RevealLock::hold(root, "i1", role, clock, 0.0) ? "free" : "held";
               }) == "free";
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
    testing::HeldElsewhere<RevealLock> holder(root, "i1", "reviewer");
    ASSERT_TRUE(holder.held());
    clock::FakeClock clock;
    const double start = clock.monotonic();
    EXPECT_FALSE(RevealLock::hold(root, "i1", "reviewer", clock, 5.0));
    EXPECT_GE(clock.monotonic() - start, 5.0);
    EXPECT_LT(clock.monotonic() - start, 5.0 + 2 * REVEAL_POLL_SECONDS);
    holder.release();  // killed
    const double later = clock.monotonic();
    EXPECT_TRUE(RevealLock::hold(root, "i1", "reviewer", clock, 5.0));
    EXPECT_EQ(clock.monotonic(), later);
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
