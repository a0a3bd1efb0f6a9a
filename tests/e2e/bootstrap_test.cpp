// scripts/bootstrap as scripts/run and scripts/test call it, with stand-ins for the package tools
// and npm on PATH: a user who only builds and runs the tool gets no test-only agent programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BootstrapTest : public SandboxTest {
protected:
    void SetUp() override {
        // Every Debian package counts as installed, and nothing may be installed for real.
        script("dpkg-query", "echo 'install ok installed'");
        script("apt-get", "echo apt-get must not run >&2; exit 1");
        sandbox.install_fake("npm");
        ::setenv("ZEMBREL_TOOL_CACHE", (sandbox.root() / "cache").c_str(), 1);
    }
    void script(const std::string& name, const std::string& body) const {
        const fs::path path = sandbox.bin_dir() / name;
        sandbox.write_file(fs::relative(path, sandbox.root()), "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
};

TEST_F(BootstrapTest, InstallsTheTestAgentProgramsOnlyForTheTests) {
    const std::string bootstrap = std::string(ZEMBREL_SOURCE_DIR) + "/scripts/bootstrap";
    struct Case {
        std::vector<std::string> args;
        int status;
        bool installs;
    };
    const std::vector<Case> cases{{{}, 0, false}, {{"--bogus"}, 2, false}, {{"--test-tools"}, 0, true}};
    for (const Case& c : cases) {
        std::vector<std::string> argv{bootstrap};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult result = run_program(argv, {}, 120);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("apt-get must not run")));
        EXPECT_EQ(!sandbox.fake_calls("npm").empty(), c.installs) << result.err;
        EXPECT_EQ(fs::exists(sandbox.root() / "cache"), c.installs) << result.err;
    }
}

}  // namespace
}  // namespace zembrel::testing
