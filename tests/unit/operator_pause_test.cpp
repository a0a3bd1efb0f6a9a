/*
 * Runs the pause and unpause commands from argument list to marker file and log line, inside a
 * sandbox. The fixture turns a command line into an exit status, works out where the marker
 * belongs, and supplies a fake clock so that the file's text can be compared exactly. A marker
 * belongs to a project, a role and optionally a session, so the tests check the path that must
 * exist and also the neighbouring ones that must not. The captured log grows over a whole test, so
 * a count covers each command run so far in it.
 */
#include "zembrel/operator/pause.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A whole second still gets its ".0", an empty reason leaves no blank behind the time, and blanks
// and tabs at the end of a reason are dropped.
TEST(PauseMarker, HoldsTheTimeAsAFloatAndTheReasonOnOneLine) {
    EXPECT_EQ(pause_marker_text(1700000000.25, ""), "1700000000.25\n");
    EXPECT_EQ(pause_marker_text(1700000000.0, "lunch"), "1700000000.0 lunch\n");
    EXPECT_EQ(pause_marker_text(1700000000.5, "back at 3  \t"), "1700000000.5 back at 3\n");
}

class PauseTest : public SandboxTest {
protected:
    void SetUp() override { fs::create_directories(project); }

    // Parses with the real parser, then picks the function by the first argument: anything but
    // "pause" is run as unpause, and args must not be empty. A refusal arrives as an ExitRequest,
    // whose status is returned. Parsing stands outside the try, so an exception of the parser's
    // reaches the test instead.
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

    // Without an instance this is the path outside any session, which the tests use to show that a
    // pause did not land there.
    fs::path marker(const state::Instance& instance = std::nullopt) const {
        return state::paused_marker_path(project.string(), "reviewer", instance);
    }

    const fs::path project = sandbox.root() / "project";
    // Half a second is exact in binary, so the printed time has no rounding. Only pause is handed
    // this clock.
    clock::FakeClock clock{1700000000.5};
    const LogCapture logs;
};

TEST_F(PauseTest, InAPaneTheMarkerGoesToThePanesSessionAndUnpauseSaysWhenNothingChanged) {
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    ::setenv("ZEMBREL_INSTANCE", "w1", 1);
    // No --instance is given, so the session w1 comes from the environment set above.
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string()}), 0);
    EXPECT_EQ(sandbox.read_file(fs::relative(marker("w1"), sandbox.root())), "1700000000.5\n");
    clock.advance(10);
    // A second pause rewrites the marker instead of adding to it: 1700000000.5 + 10 gives
    // 1700000010.5, now with the reason.
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string(), "--reason", "lunch"}), 0);
    EXPECT_EQ(sandbox.read_file(fs::relative(marker("w1"), sandbox.root())), "1700000010.5 lunch\n");
    EXPECT_EQ(logs.count("'reviewer' is now paused - the watchdog won't flag it as stalled/idle/limited until you run "
                         "'zembrel unpause reviewer'."),
              2u);
    EXPECT_FALSE(fs::exists(marker()));

    ASSERT_EQ(run({"unpause", "reviewer", "--root", project.string()}), 0);
    EXPECT_FALSE(fs::exists(marker("w1")));
    // With no marker left, unpause still exits with 0; only its message differs.
    ASSERT_EQ(run({"unpause", "reviewer", "--root", project.string()}), 0);
    EXPECT_EQ(logs.count("'reviewer' is no longer paused."), 1u);
    EXPECT_EQ(logs.count("'reviewer' was not paused - nothing changed."), 1u);
}

TEST_F(PauseTest, OutsideAPaneWithNoLiveWorkspacePauseIsRefusedAndWritesNothing) {
    // A past session exists, but no workspace of the folder is up: a marker there would be read
    // by nobody, so nothing is written and the command fails.
    fs::create_directories(state::session_marker_dir(project.string(), "0a1b2c3d-past"));
    EXPECT_EQ(run({"pause", "reviewer", "--root", project.string()}), 1);
    EXPECT_EQ(logs.count("No live workspace for '" + project.string() + "' - nothing changed."), 1u);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(marker("0a1b2c3d-past")));
    EXPECT_EQ(logs.count("is now paused"), 0u);
    // Unpausing looks at the latest session too: a marker left there is cleared.
    std::ofstream(marker("0a1b2c3d-past")) << "1.0\n";
    ASSERT_EQ(run({"unpause", "reviewer", "--root", project.string()}), 0);
    EXPECT_FALSE(fs::exists(marker("0a1b2c3d-past")));
    EXPECT_EQ(logs.count("'reviewer' is no longer paused."), 1u);
}

TEST_F(PauseTest, TheInstanceNamesTheSessionByItsWholeIdAndMustBeAPlainName) {
    // A session counts as existing by its directory, so both are made before pause names them.
    fs::create_directories(state::session_marker_dir(project.string(), "run-7"));
    fs::create_directories(state::session_marker_dir(project.string(), "1a2b3c4d-5e6f"));
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string(), "--instance", "run-7"}), 0);
    EXPECT_TRUE(fs::is_regular_file(marker("run-7")));
    EXPECT_FALSE(fs::exists(marker()));
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string(), "--instance", "1a2b3c4d-5e6f"}), 0);
    EXPECT_TRUE(fs::is_regular_file(marker("1a2b3c4d-5e6f")));
    // The beginning of an id is no id: no session of that name, so nothing is written.
    for (const std::string part : {"1a2b3c4d", "1a2b3c4d-5", "nosuch"}) {
        // Clears the marker of the whole id, so that its absence below proves the shortened id did
        // not reach it. In later rounds there is nothing to clear, which also returns 0.
        ASSERT_EQ(run({"unpause", "reviewer", "--root", project.string(), "--instance", "1a2b3c4d-5e6f"}), 0);
        EXPECT_EQ(run({"pause", "reviewer", "--root", project.string(), "--instance", part}), 1) << part;
        // The closing quote keeps the message for "1a2b3c4d" apart from the one for "1a2b3c4d-5".
        EXPECT_EQ(logs.count("No session '" + part + "' of workspace '" + project.string() + "'"), 1u) << part;
        EXPECT_FALSE(fs::exists(marker("1a2b3c4d-5e6f"))) << part;
        EXPECT_FALSE(fs::exists(state::session_marker_dir(project.string(), part))) << part;
    }

    for (const std::string bad : {"..", "../run-7", "a/b"}) {
        EXPECT_EQ(run({"pause", "reviewer", "--root", project.string(), "--instance", bad}), 1) << bad;
        EXPECT_EQ(run({"unpause", "reviewer", "--root", project.string(), "--instance", bad}), 1) << bad;
    }
    // This marker dates from the first pause above; an unpause that followed "../run-7" would have
    // removed it.
    EXPECT_TRUE(fs::is_regular_file(marker("run-7")));
    // Three bad names, each tried with two commands.
    EXPECT_EQ(logs.count("Invalid instance name"), 6u);
}

TEST_F(PauseTest, ALinkAtTheMarkerIsReplacedNotWrittenThrough) {
    const fs::path target = sandbox.write_file("outside.txt", "keep me\n");
    fs::create_directories(marker("run-7").parent_path());
    fs::create_symlink(target, marker("run-7"));
    ASSERT_EQ(run({"pause", "reviewer", "--root", project.string(), "--instance", "run-7"}), 0);
    // Writing through the link would have kept the link and changed outside.txt, so both are
    // checked.
    EXPECT_FALSE(fs::is_symlink(marker("run-7")));
    EXPECT_EQ(sandbox.read_file("outside.txt"), "keep me\n");
}

}  // namespace
}  // namespace zembrel::operator_
