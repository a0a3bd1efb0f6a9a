// scripts/test's own command line, its end-to-end stage's parallel runs, and the list of skipped
// tests it ends with, made by scripts/skipped-tests from a real CTest run of a small project.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string SCRIPTS = std::string(ZEMBREL_SOURCE_DIR) + "/scripts";

class TestScriptTest : public SandboxTest {};

// A copy of scripts/test beside a bootstrap that only records that it ran: whatever the script
// accepts would set the machine up first.
TEST_F(TestScriptTest, AnswersHelpAndRefusesWhatItDoesNotKnowBeforeDoingAnything) {
    fs::create_directories(sandbox.root() / "clone/scripts");
    fs::copy_file(SCRIPTS + "/test", sandbox.root() / "clone/scripts/test");
    const fs::path bootstrap =
        sandbox.write_file("clone/scripts/bootstrap", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../bootstrapped\"\nexit 1\n");
    ::chmod(bootstrap.c_str(), 0755);
    const std::string script = (sandbox.root() / "clone/scripts/test").string();

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // how it begins
        std::string err;
    };
    const std::vector<Case> cases{
        {{"--help"}, 0, "usage: scripts/test [--help]\n", ""},
        {{"-h"}, 0, "usage: scripts/test [--help]\n", ""},
        {{"--bogus"}, 2, "", "scripts/test: unknown argument '--bogus'\nusage: scripts/test [--help]\n"},
        {{"unit"}, 2, "", "scripts/test: unknown argument 'unit'\nusage: scripts/test [--help]\n"},
        {{""}, 2, "", "scripts/test: unknown argument ''\nusage: scripts/test [--help]\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv);
        EXPECT_EQ(r.status, c.status) << c.args.front();
        EXPECT_THAT(r.out, StartsWith(c.out)) << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
        EXPECT_FALSE(fs::exists(sandbox.root() / "clone/bootstrapped")) << c.args.front();
    }
    // The help says what it runs and how to run a part of it.
    EXPECT_THAT(run_program({script, "--help"}).out, HasSubstr("ctest --test-dir build/asan"));
    // Without arguments it goes ahead (here into the recording bootstrap, which fails).
    EXPECT_EQ(run_program({script}).status, 1);
    EXPECT_TRUE(fs::exists(sandbox.root() / "clone/bootstrapped"));
}

// What GoogleTest prints for a GTEST_SKIP, and CTest's own skip by exit status, in one real run.
TEST_F(TestScriptTest, EverySkippedTestIsListedWithItsReason) {
    sandbox.write_file("project/CMakeLists.txt", R"cmake(cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME Suite COMMAND sh -c "printf '%s\n' '[ RUN      ] Suite.NeedsMacos' '/src/suite_test.cpp:12: Skipped' 'viewer applications exist only on macOS' '' '[  SKIPPED ] Suite.NeedsMacos (0 ms)' '[ RUN      ] Suite.Runs' '[       OK ] Suite.Runs (0 ms)' '[ RUN      ] Suite.NeedsClaude' '/src/suite_test.cpp:40: Skipped' 'the real claude is not installed' 'run scripts/bootstrap --test-tools' '' '[  SKIPPED ] Suite.NeedsClaude (1 ms)' '[  SKIPPED ] 2 tests, listed below:' '[  SKIPPED ] Suite.NeedsMacos' '[  SKIPPED ] Suite.NeedsClaude'")
set_tests_properties(Suite PROPERTIES SKIP_REGULAR_EXPRESSION "listed below:")
add_test(NAME NoDisplay COMMAND sh -c "echo starting; echo no display to draw on; exit 77")
set_tests_properties(NoDisplay PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Passes COMMAND sh -c "echo '[  SKIPPED ] not a skip, a line of output'")
)cmake");
    const std::string project = (sandbox.root() / "project").string();
    const std::string tree = (sandbox.root() / "tree").string();
    const RunResult configured = run_program({"cmake", "-S", project, "-B", tree}, {}, 120);
    ASSERT_EQ(configured.status, 0) << configured.err;
    const RunResult tested = run_program({"ctest", "--test-dir", tree}, {}, 120);
    ASSERT_EQ(tested.status, 0) << tested.out;
    const fs::path console = sandbox.write_file("ctest.out", tested.out);

    const RunResult listed = run_program({SCRIPTS + "/skipped-tests", tree, console.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "Suite.NeedsMacos: viewer applications exist only on macOS (/src/suite_test.cpp:12)\n"
              "Suite.NeedsClaude: the real claude is not installed / run scripts/bootstrap --test-tools "
              "(/src/suite_test.cpp:40)\n"
              "NoDisplay: skipped by CTest - no display to draw on\n");

    // Without CTest's output only what GoogleTest said is known; a run without skips lists nothing.
    EXPECT_THAT(run_program({SCRIPTS + "/skipped-tests", tree}).out, StartsWith("Suite.NeedsMacos: "));
    ASSERT_EQ(run_program({"ctest", "--test-dir", tree, "-R", "Passes"}).status, 0);
    EXPECT_EQ(run_program({SCRIPTS + "/skipped-tests", tree}).out, "");
    EXPECT_EQ(run_program({SCRIPTS + "/skipped-tests", (sandbox.root() / "nowhere").string()}).status, 1);
}

// The end-to-end stage on machines of one, two and eight cores, with every step but CTest's
// stubbed: the real agent programs' tests (each holding a slot of the "real_agent" resource,
// tests/CMakeLists.txt) get one slot per two cores, at least one, while the others run side by side.
TEST_F(TestScriptTest, TheEndToEndStageOffersOneRealAgentSlotPerTwoCores) {
    fs::create_directories(sandbox.root() / "clone/scripts");
    fs::copy_file(SCRIPTS + "/test", sandbox.root() / "clone/scripts/test");
    const auto program = [&](const std::string& relative, const std::string& body) {
        ::chmod(sandbox.write_file(relative, "#!/bin/sh\n" + body).c_str(), 0755);
    };
    program("clone/scripts/bootstrap", "exit 0\n");
    program("clone/scripts/build", "mkdir -p \"$(dirname \"$0\")/../build/$1\"\n");
    program("clone/scripts/skipped-tests", "exit 0\n");
    // CTest records its arguments and the resource file it was given, and passes.
    program("bin/ctest",
            "echo \"$*\" >>\"$CTEST_CALLS\"\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = --resource-spec-file ] && cat \"$2\" >>\"$CTEST_CALLS\"; shift; done\n"
            "echo '100% tests passed, 0 tests failed out of 1'\n");
    const std::string calls = (sandbox.root() / "ctest-calls").string();
    ::setenv("CTEST_CALLS", calls.c_str(), 1);

    struct Case {
        std::string cores;
        std::string e2e_jobs;
        int real_agent_slots;
    };
    for (const Case& c : std::vector<Case>{{"1", "2", 1}, {"2", "4", 1}, {"8", "12", 4}}) {
        fs::remove(calls);
        ::setenv("ZEMBREL_JOBS", c.cores.c_str(), 1);
        const RunResult r = run_program({(sandbox.root() / "clone/scripts/test").string()}, {}, 120);
        ASSERT_EQ(r.status, 0) << c.cores << "\n" << r.out << r.err;
        const std::string recorded = slurp(calls);
        const auto e2e = recorded.find("-L e2e");
        ASSERT_NE(e2e, std::string::npos) << recorded;
        const std::string stage = recorded.substr(e2e);
        EXPECT_THAT(stage, HasSubstr("-j " + c.e2e_jobs + " ")) << c.cores;
        const auto spec = nlohmann::json::parse(stage.substr(stage.find('\n') + 1), nullptr, false);
        ASSERT_TRUE(spec.is_object()) << stage;
        EXPECT_EQ(spec["local"][0]["real_agent"][0]["slots"], c.real_agent_slots) << c.cores;
    }
}

}  // namespace
}  // namespace zembrel::testing
