// scripts/test's own command line, its end-to-end stage's parallel runs, and the list of skipped
// tests it ends with, made by scripts/skipped-tests from a real CTest run of a small project.
// scripts/run's set-up as a new user meets it (the launchers found by a login shell), its help
// from an existing build, and the lock scripts/build takes on its build tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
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
// tests/CMakeLists.txt) get one slot per core, while the others run side by side.
TEST_F(TestScriptTest, TheEndToEndStageOffersOneRealAgentSlotPerCore) {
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
    for (const Case& c : std::vector<Case>{{"1", "2", 1}, {"2", "4", 2}, {"8", "12", 8}}) {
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

// A clone in the sandbox with the scripts under test copied in and stand-ins for the others.
class CloneScriptTest : public SandboxTest {
protected:
    fs::path clone() const { return sandbox.root() / "clone"; }
    void copy_script(const std::string& name) const {
        fs::create_directories(clone() / "scripts");
        fs::copy_file(SCRIPTS + "/" + name, clone() / "scripts" / name);
    }
    // A stand-in script at `relative` in the clone that logs "<name> <args>" to clone/calls.log,
    // then runs `rest`.
    void recording_script(const std::string& relative, const std::string& rest = "") const {
        const fs::path path = sandbox.write_file(fs::path("clone") / relative, "#!/bin/sh\necho \"${0##*/} $*\" >>'" +
                                                                                  (clone() / "calls.log").string() + "'\n" + rest);
        ::chmod(path.c_str(), 0755);
    }
    std::string calls() const { return slurp(clone() / "calls.log"); }
    // The clone's build/release/dist/bin, standing for this build's: a link to each of its
    // launchers and its executable.
    std::set<std::string> install_this_build() const {
        const fs::path dist = clone() / "build/release/dist/bin";
        fs::create_directories(dist);
        std::set<std::string> launchers;
        for (const auto& entry : fs::directory_iterator(ZEMBREL_BIN_DIR)) {
            const std::string name = entry.path().filename();
            if ((name != "zembrel" && !name.starts_with("zembrel-")) || !entry.is_regular_file() ||
                ::access(entry.path().c_str(), X_OK) != 0) {
                continue;
            }
            fs::create_symlink(entry.path(), dist / name);
            if (name != "zembrel-exec") launchers.insert(name);
        }
        return launchers;
    }
};

// What a login shell of the sandbox's user runs: the environment as it stands (HOME the
// sandbox's), the system's and the user's profiles read first.
RunResult login_shell(const std::string& command) { return run_program({"bash", "-lc", command}, {}, 120); }

// The README's set-up in a fresh account (the system's skeleton profile, nothing else in HOME):
// `scripts/run --version` (stand-ins for the bootstrap and the build; the executable is this
// build's) links the launchers into ~/.local/bin, and a new login shell then finds `zembrel` and
// every program the hooks of the asset sync name, each of which ends at once outside a workspace.
TEST_F(CloneScriptTest, AfterTheSetUpALoginShellFindsZembrelAndEveryProgramTheHooksName) {
    if (!fs::is_regular_file("/etc/skel/.profile")) GTEST_SKIP() << "no /etc/skel/.profile: not a Debian account";
    fs::copy_file("/etc/skel/.profile", sandbox.home() / ".profile");
    copy_script("run");
    recording_script("scripts/bootstrap");
    recording_script("scripts/build");
    const std::set<std::string> launchers = install_this_build();
    ASSERT_TRUE(launchers.contains("zembrel-observe") && launchers.contains("zembrel-msg") && launchers.contains("zembrel-update"))
        << ZEMBREL_BIN_DIR;
    // A link that leads nowhere (an older copy, removed) or to another build's launcher is
    // replaced; a program of the user's own, or a link to one, is left alone.
    const fs::path bin = sandbox.home() / ".local/bin";
    fs::create_directories(bin);
    fs::create_symlink("/elsewhere/zembrel-guard", bin / "zembrel-guard");
    const fs::path other = sandbox.root() / "other/build/release/dist/bin";
    fs::create_directories(other);
    fs::create_symlink(fs::path(ZEMBREL_BIN_DIR) / "zembrel-exec", other / "zembrel-exec");
    fs::create_symlink("zembrel-exec", other / "zembrel-msg");
    fs::create_symlink(other / "zembrel-msg", bin / "zembrel-msg");
    sandbox.write_file("home/.local/bin/zembrel-tmux-persist", "#!/bin/sh\necho mine\n");
    ::chmod((bin / "zembrel-tmux-persist").c_str(), 0755);
    const fs::path wrapper = sandbox.write_file("home/bin/my-update", "#!/bin/sh\necho mine\n");
    ::chmod(wrapper.c_str(), 0755);
    fs::create_symlink(wrapper, bin / "zembrel-update");

    const RunResult set_up = run_program({(clone() / "scripts/run").string(), "--version"}, {}, 120);
    ASSERT_EQ(set_up.status, 0) << set_up.err;
    EXPECT_THAT(set_up.out, StartsWith("zembrel "));
    EXPECT_EQ(calls(), "bootstrap \nbuild release zembrel_exe zembrel_launchers\n");
    EXPECT_THAT(set_up.err, HasSubstr("scripts/run: linked zembrel "));
    EXPECT_THAT(set_up.err, HasSubstr("scripts/run: left " + (bin / "zembrel-tmux-persist").string() + " as it is"));
    EXPECT_THAT(set_up.err, HasSubstr("scripts/run: left " + (bin / "zembrel-update").string() + " as it is (a link to " +
                                      wrapper.string() + ", not to a zembrel build)"));
    EXPECT_EQ(fs::read_symlink(bin / "zembrel-update"), wrapper);
    EXPECT_THAT(set_up.err, HasSubstr("open a new login shell"));
    EXPECT_EQ(slurp(bin / "zembrel-tmux-persist"), "#!/bin/sh\necho mine\n");
    // A second run finds every link in place and says nothing about them.
    const RunResult again = run_program({(clone() / "scripts/run").string(), "--version"}, {}, 120);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, Not(HasSubstr("linked")));

    // The first start's asset sync, in that login shell, with a `claude` of the user's own in
    // ~/bin: the hooks it writes into the agent's settings name programs by name.
    sandbox.write_file("home/bin/claude", "#!/bin/sh\necho 'claude 2.0.0 (Claude Code)'\n");
    ::chmod((sandbox.home() / "bin/claude").c_str(), 0755);
    const RunResult synced = login_shell("zembrel-sync-assets");
    ASSERT_EQ(synced.status, 0) << synced.err;
    const nlohmann::json settings = nlohmann::json::parse(slurp(sandbox.home() / ".claude/settings.json"));
    std::set<std::string> hooked;
    for (const auto& [event, groups] : settings.at("hooks").items()) {
        for (const auto& group : groups) {
            for (const auto& hook : group.at("hooks")) hooked.insert(shlex::split(hook.at("command").get<std::string>()).front());
        }
    }
    EXPECT_EQ(hooked, (std::set<std::string>{"zembrel-guard", "zembrel-handoff", "zembrel-observe"}));
    std::set<std::string> wanted(hooked);
    wanted.insert("zembrel");
    for (const std::string& name : wanted) {
        const RunResult found = login_shell("command -v " + name);
        EXPECT_EQ(found.out, (bin / name).string() + "\n") << name << found.err;
        if (name == "zembrel") continue;
        // Outside a workspace pane a hook lets the agent go on at once, saying nothing.
        const RunResult hook = login_shell("cd / && " + name + " </dev/null");
        EXPECT_EQ(hook.status, 0) << name << hook.err;
        EXPECT_EQ(hook.out + hook.err, "") << name;
    }
    const RunResult status = login_shell("zembrel status");
    EXPECT_NE(status.status, 127) << status.err;
    EXPECT_THAT(status.err, Not(HasSubstr("command not found")));
    for (const std::string& name : launchers) {
        if (name == "zembrel-tmux-persist" || name == "zembrel-update") continue;
        EXPECT_EQ(fs::read_symlink(bin / name), clone() / "build/release/dist/bin" / name) << name;
    }
}

// `scripts/run --help` answers from the build there is, without setting up or building (another
// build may be running); without a build it builds first.
TEST_F(CloneScriptTest, HelpComesFromTheExistingBuildWithoutBuilding) {
    copy_script("run");
    recording_script("scripts/bootstrap");
    recording_script("scripts/build");
    for (const std::string help : {"--help", "-h"}) {
        const RunResult none = run_program({(clone() / "scripts/run").string(), help});
        EXPECT_NE(none.status, 0);
        EXPECT_EQ(calls(), "bootstrap \nbuild release zembrel_exe zembrel_launchers\n") << help;
        fs::remove(clone() / "calls.log");
    }
    recording_script("build/release/dist/bin/zembrel", "echo usage: zembrel\n");
    for (const std::string help : {"--help", "-h"}) {
        const RunResult r = run_program({(clone() / "scripts/run").string(), help});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "usage: zembrel\n");
        EXPECT_EQ(calls(), "zembrel " + help + "\n");
        fs::remove(clone() / "calls.log");
    }
    // Anything else builds first.
    const RunResult other = run_program({(clone() / "scripts/run").string(), "--help", "--tmux"});
    EXPECT_EQ(calls(), "bootstrap \nbuild release zembrel_exe zembrel_launchers\nzembrel --help --tmux\n") << other.err;
}

// Two builds of one tree: the second waits until every job of the first has ended, saying so,
// even when the first script was killed and left its jobs running (they would go on writing the
// tree); a build of the other tree does not wait. A stand-in cmake logs its builds and holds each
// one until the test lets it go.
TEST_F(CloneScriptTest, ASecondBuildOfATreeWaitsForTheFirstSayingSo) {
    copy_script("build");
    sandbox.write_file("bin/cmake", "#!/bin/sh\n"
                                    "case \"$1\" in --build)\n"
                                    "  echo \"start $BUILD_NAME\" >>\"$CLONE/builds.log\"\n"
                                    "  while [ ! -e \"$CLONE/go-$BUILD_NAME\" ]; do sleep 0.01; done\n"
                                    "  echo \"end $BUILD_NAME\" >>\"$CLONE/builds.log\" ;;\n"
                                    "esac\n");
    ::chmod((sandbox.bin_dir() / "cmake").c_str(), 0755);
    ::setenv("CLONE", clone().c_str(), 1);
    const std::string script = (clone() / "scripts/build").string();
    const std::string log = (sandbox.root() / "builds.out").string();
    const auto builds = [&] { return slurp(clone() / "builds.log"); };
    // The lock file is only held, never written: what it holds stays.
    sandbox.write_file("clone/build/asan/.build-lock", "kept\n");
    const pid_t first = start_program({script, "asan"}, log + ".first", {"BUILD_NAME=first"});
    ASSERT_GT(first, 0);
    sandbox.track(first);
    ASSERT_TRUE(eventually([&] { return builds() == "start first\n"; })) << builds();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    int killed = 0;
    ASSERT_EQ(::waitpid(first, &killed, 0), first);
    EXPECT_TRUE(WIFSIGNALED(killed));
    const pid_t second = start_program({script, "asan"}, log + ".second", {"BUILD_NAME=second"});
    sandbox.track(second);
    const pid_t other = start_program({script, "release"}, log + ".other", {"BUILD_NAME=other"});
    sandbox.track(other);
    ASSERT_TRUE(eventually([&] {
        return slurp(log + ".second").find("waiting") != std::string::npos && builds().find("start other") != std::string::npos;
    })) << slurp(log + ".second") << builds();
    EXPECT_EQ(slurp(log + ".second"),
              "scripts/build: another build of build/asan is running in this clone; waiting for it to end\n");
    EXPECT_THAT(builds(), Not(HasSubstr("start second")));
    sandbox.write_file("clone/go-first", "");
    sandbox.write_file("clone/go-other", "");
    sandbox.write_file("clone/go-second", "");
    for (const pid_t pid : {second, other}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pid;
    }
    const std::string order = builds();
    EXPECT_LT(order.find("end first"), order.find("start second")) << order;
    EXPECT_EQ(slurp(log + ".first"), "");
    EXPECT_EQ(slurp(clone() / "build/asan/.build-lock"), "kept\n");
}

}  // namespace
}  // namespace zembrel::testing
