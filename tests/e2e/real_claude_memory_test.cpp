// The project memory as the roles use it: the real agent program records a fact with
// `zembrel memory --record` from its own shell tool, in the project folder it works in, and the
// next hand-off prompt points at the index. The program runs against the stand-in model API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/memory/pointer.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/json_out.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RealClaudeMemory, ARoleRecordsAFactThatTheNextPromptPointsAt) {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    Sandbox sandbox;
    sandbox.install_zembrel();
    const fs::path project = sandbox.root() / "project";
    fs::create_directories(project);
    ModelApi api(sandbox);
    ASSERT_TRUE(api.ok()) << api.error();
    RealClaude claude(sandbox, api);
    api.script({ModelApi::tool_turn(
        "Bash",
        {{"command", "zembrel memory --record 'Tests run with make check' --source 'the user'"},
         {"description", "record how the tests run"}},
        "recorded")});

    const RunResult run =
        claude.print({"remember how the tests run", "--permission-mode", "acceptEdits", "--allowedTools", "Bash"}, project);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const fs::path fact = fs::path(state::memory_dir(project.string())) / "tests-run-with-make-check.md";
    ASSERT_TRUE(fs::exists(fact)) << run.out << run.err;
    EXPECT_THAT(slurp(fact), StartsWith("# Tests run with make check\n\nRecorded "));
    EXPECT_THAT(slurp(fact), HasSubstr(" from the user\n\nTests run with make check\n"));
    // The command's answer went back to the model as the tool's result.
    bool answered = false;
    for (const ModelApi::Json& request : api.requests()) {
        answered = answered || json_out::dump(request).find("Recorded: " + fact.string()) != std::string::npos;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(memory::prefill_pointer(project.string()),
              "first read " + state::memory_index_path(project.string()) + " for what is already known here, then ");
}

}  // namespace
}  // namespace zembrel::testing
