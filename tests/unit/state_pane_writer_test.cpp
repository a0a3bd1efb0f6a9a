#include "zembrel/state/pane_writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/in_child.hpp"
#include "support/pane_held_elsewhere.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::state {
namespace {

class PaneWriterTest : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();

    // Whether another process could take the role's writer lock now (one try).
    bool free_for_another_process(const std::string& role) {
        return testing::in_child([&] {
                   clock::FakeClock clock;
                   return PaneWriter::hold(root, "i1", role, clock, 0.0) ? "free" : "held";
               }) == "free";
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
    testing::PaneHeldElsewhere holder(root, "i1", "chief");
    ASSERT_TRUE(holder.held());
    clock::FakeClock clock;
    const double start = clock.monotonic();
    EXPECT_FALSE(PaneWriter::hold(root, "i1", "chief", clock, 2.0));
    EXPECT_GE(clock.monotonic() - start, 2.0);
    holder.release();  // killed
    EXPECT_TRUE(PaneWriter::hold(root, "i1", "chief", clock, 0.0));
}

}  // namespace
}  // namespace zembrel::state
