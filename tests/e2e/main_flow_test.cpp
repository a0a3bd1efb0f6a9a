// The main command end to end through the built launchers: listings, configuration commands,
// refusals before any backend, and building and re-attaching workspaces in a real tmux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace zembrel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs listings, refused calls and configuration commands through the installed launcher and
// compares exit status, standard output and standard error with fixed text. GoogleTest builds a
// new fixture for every test, so SetUp puts the launcher into a new sandbox before each body runs.
// Settings reach the program through this process's environment and through files written into the
// sandbox. Where a command must leave things alone, the test looks at the sandbox's files
// afterwards as well as at the printed text.
class MainFlowTest : public ::testing::Test {
protected:
    void SetUp() override { sandbox.install_zembrel(); }
    Sandbox sandbox;
};

TEST_F(MainFlowTest, ListingsAnswerWithoutABackend) {
    setenv("ZEMBREL_AGENT", "codex", 1);
    // The unknown agent on the command line neither fails the listing nor shows up in it: the
    // answer is still the environment's codex, with status 0.
    const RunResult json = run_program({"zembrel", "--list-agents", "--json", "--agent", "nosuch"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"default\": \"codex\", \"source\": \"env\"}\n");

    const RunResult templates = run_program({"zembrel", "--list-templates", "--json"});
    EXPECT_EQ(templates.status, 0) << templates.err;
    // Matching the start, a middle piece and the end pins the order of the two templates and the
    // closing default without fixing each template's contents.
    EXPECT_THAT(templates.out, StartsWith("{\"templates\": [{\"name\": \"default\", "));
    EXPECT_THAT(templates.out, HasSubstr("]}, {\"name\": \"hub\", "));
    EXPECT_THAT(templates.out, EndsWith("}]}], \"default\": \"default\"}\n"));

    // With the variable gone the default has to come from detection, so claude, the one fake
    // installed, is the agent marked as default.
    unsetenv("ZEMBREL_AGENT");
    sandbox.install_fake("claude");
    const RunResult agents = run_program({"zembrel", "--list-agents"});
    EXPECT_EQ(agents.status, 0) << agents.err;
    EXPECT_EQ(agents.out,
              "claude: detected (default)\n"
              "  claude: no cross-session inbox - ad hoc messages land as pane input.\n"
              "  claude: no in-session retune - a --saver tier change is applied on the pane's next fresh dispatch, "
              "not to the running one.\n"
              "cursor: not found\n"
              "codex: not found\n");
}

TEST_F(MainFlowTest, RefusalsEndWithStatusOneBeforeAnyBackend) {
    sandbox.install_fake("claude");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"--tmux", "--cmux"}, "ERROR   zembrel.cli: --tmux and --cmux are mutually exclusive.\n"},
        {{"--template", "nosuch"}, "ERROR   zembrel.cli: Unknown template 'nosuch'. Known templates: default, hub\n"},
        {{"watchdog", "--resume-after", "-1"}, "ERROR   zembrel.cli: --resume-after must not be negative.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"zembrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 1) << c.error;
        // Only the end of standard error is compared, so log lines before the refusal do not
        // matter.
        EXPECT_THAT(r.err, EndsWith(c.error));
        EXPECT_EQ(r.out, "");
    }
    // Checked once after the loop: a project directory left by any of the three refused runs would
    // fail it.
    EXPECT_FALSE(std::filesystem::exists(sandbox.state_home() / "projects"));
}

TEST_F(MainFlowTest, ConfigurationCommandsValidatePreviewAndWriteNothingUnasked) {
    // The first start's asset sync writes into the configuration folder; this test is about what
    // the configuration commands themselves write.
    setenv("ZEMBREL_SKIP_ASSET_SYNC", "1", 1);
    const RunResult refused = run_program({"zembrel", "config", "set", "launch.isolate", "no"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err,
                EndsWith("ERROR   zembrel.cli: Invalid value 'no' for 'launch.isolate'. Expected 'true' or 'false'.\n"));
    // The folder itself must be absent, which shows that the value was refused before anything was
    // created for it.
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".config/zembrel"));

    const RunResult set = run_program({"zembrel", "config", "set", "agent.default", "codex"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_THAT(set.err, EndsWith("INFO    zembrel.cli: Set agent.default = codex\n"));
    EXPECT_EQ(set.out, "");

    const std::string mine = "[templates.mine]\nlayout = \"default_main_left_grid_right\"\nroles = [\"chief\"]\n";
    sandbox.write_file("home/.config/zembrel/templates.toml", mine);
    const RunResult reset = run_program({"zembrel", "reset", "--dry-run"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_THAT(reset.out, StartsWith("Templates removed: mine\nRole commands changed"));
    EXPECT_THAT(reset.out, EndsWith("(--dry-run: nothing written)\n"));
    EXPECT_EQ(sandbox.read_file("home/.config/zembrel/templates.toml"), mine);

    // The same command without --dry-run has no terminal to ask on, so it must stop with status 1
    // and leave the template file as it was.
    const RunResult piped = run_program({"zembrel", "reset"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_THAT(piped.err, HasSubstr("Re-run with --yes to apply non-interactively"));
    EXPECT_EQ(sandbox.read_file("home/.config/zembrel/templates.toml"), mine);

    // The recorded project folder does not exist, which makes this state directory an orphan. Its
    // one file holds 14 bytes, hence the 0 KB in the listing.
    sandbox.write_file("state/projects/-gone/project-path", "/nowhere/gone\n");
    const RunResult gc = run_program({"zembrel", "gc", "--dry-run"});
    EXPECT_EQ(gc.status, 0) << gc.err;
    EXPECT_EQ(gc.out, "1 orphaned project directory (0 KB):\n  [stale-project-path] " +
                          (sandbox.state_home() / "projects/-gone").string() + "\n(--dry-run: nothing removed)\n");
    EXPECT_TRUE(std::filesystem::exists(sandbox.state_home() / "projects/-gone"));
}

}  // namespace
}  // namespace zembrel::testing
