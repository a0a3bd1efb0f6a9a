#include "zembrel/state/pane_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/sandbox.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::state {
namespace {

class PaneWriterTest : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();

    // Whether another process could take the role's writer lock now (one try on the real clock).
    bool free_for_another_process(const std::string& role) {
        const pid_t child = fork();
        if (child == 0) {
            clock::FakeClock clock;
            _exit(PaneWriter::hold(root, "i1", role, clock, 0.0) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// One writer at a time per pane, across processes; holds nest in one process and the last one
// lets go; another role's pane is not held by it.
TEST_F(PaneWriterTest, OneWriterAtATimePerPaneAcrossProcessesAndNestedInOne) {
    std::optional<PaneWriter> outer = PaneWriter::hold(root, "i1", "conductor");
    ASSERT_TRUE(outer);
    EXPECT_FALSE(free_for_another_process("conductor"));
    EXPECT_TRUE(free_for_another_process("reviewer"));
    {
        // A delivery around its clear: the inner hold shares the lock, never waits on it.
        clock::FakeClock clock;
        const std::optional<PaneWriter> inner = PaneWriter::hold(root, "i1", "conductor", clock, 0.0);
        EXPECT_TRUE(inner);
    }
    EXPECT_FALSE(free_for_another_process("conductor"));
    outer.reset();
    EXPECT_TRUE(free_for_another_process("conductor"));
}

// A writer waits, bounded on its clock, while another holds the pane; a killed holder lets go.
TEST_F(PaneWriterTest, AWriterWaitsBoundedAndAKilledHolderLetsGo) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const std::optional<PaneWriter> held = PaneWriter::hold(root, "i1", "chief");
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    clock::FakeClock clock;
    const double start = clock.monotonic();
    EXPECT_FALSE(PaneWriter::hold(root, "i1", "chief", clock, 2.0));
    EXPECT_GE(clock.monotonic() - start, 2.0);
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(PaneWriter::hold(root, "i1", "chief", clock, 0.0));
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
}  // namespace zembrel::state
