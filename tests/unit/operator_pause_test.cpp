#include "zembrel/operator/pause.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::operator_ {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SandboxTest;

TEST(PauseMarker, HoldsTheTimeAsAFloatAndTheReasonOnOneLine) {
    EXPECT_EQ(pause_marker_text(1700000000.25, ""), "1700000000.25\n");
    EXPECT_EQ(pause_marker_text(1700000000.0, "lunch"), "1700000000.0 lunch\n");
    EXPECT_EQ(pause_marker_text(1700000000.5, "back at 3  \t"), "1700000000.5 back at 3\n");
}

class PauseTest : public SandboxTest {
protected:
    void SetUp() override { fs::create_directories(project); }

    int run(const std::vector<std::string>& args) {
        const argparse::Namespace parsed = cli::build_parser().parse_args(args);
        try {
            if (args.front() == "pause") {
                _run_pause_command(parsed, clock);
            } else {
                _run_unpause_command(parsed);
            }
        } catch (const ExitRequest& request) {
            return request.status;
        }
        return 0;
    }

    fs::path marker(const state::Instance& instance = std::nullopt) const {
        return state::paused_marker_path(project.string(), "reviewer", instance);
    }

    const fs::path project = sandbox.root() / "project";
    clock::FakeClock clock{1700000000.5};
    const LogCapture logs;
};

TEST_F(PauseTest, PauseWritesTheMarkerAgainEachTimeAndUnpauseRemovesIt) {
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string()}), 0);
    EXPECT_EQ(sandbox.read_file(fs::relative(marker(), sandbox.root())), "1700000000.5\n");
    clock.advance(10);
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string(), "--reason", "lunch"}), 0);
    EXPECT_EQ(sandbox.read_file(fs::relative(marker(), sandbox.root())), "1700000010.5 lunch\n");
    EXPECT_EQ(logs.count("'reviewer' is now paused - the watchdog won't flag it as stalled/idle/limited until you run "
                         "'zembrel unpause reviewer'."),
              2u);

    ASSERT_EQ(run({"unpause", "reviewer", "--root", project.string()}), 0);
    EXPECT_FALSE(fs::exists(marker()));
    ASSERT_EQ(run({"unpause", "reviewer", "--root", project.string()}), 0);
    EXPECT_EQ(logs.count("'reviewer' is no longer paused."), 2u);
}

TEST_F(PauseTest, TheInstanceChoosesTheSessionAndMustBeAPlainName) {
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string(), "--instance", "run-7"}), 0);
    EXPECT_TRUE(fs::is_regular_file(marker("run-7")));
    EXPECT_FALSE(fs::exists(marker()));

    for (const std::string bad : {"..", "../run-7", "a/b"}) {
        EXPECT_EQ(run({"pause", "reviewer", "--root", project.string(), "--instance", bad}), 1) << bad;
        EXPECT_EQ(run({"unpause", "reviewer", "--root", project.string(), "--instance", bad}), 1) << bad;
    }
    EXPECT_TRUE(fs::is_regular_file(marker("run-7")));
    EXPECT_EQ(logs.count("Invalid instance name"), 6u);
}

TEST_F(PauseTest, ALinkAtTheMarkerIsReplacedNotWrittenThrough) {
    const fs::path target = sandbox.write_file("outside.txt", "keep me\n");
    fs::create_directories(marker().parent_path());
    fs::create_symlink(target, marker());
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string()}), 0);
    EXPECT_FALSE(fs::is_symlink(marker()));
    EXPECT_EQ(sandbox.read_file("outside.txt"), "keep me\n");
}

}  // namespace
}  // namespace zembrel::operator_
