#include "zembrel/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::process {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

class ProcessTest : public testing::SandboxTest {};

// Alive and not a zombie: a killed orphan may wait a while for whoever adopted it to reap it.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST_F(ProcessTest, RunReportsExitCodesOutputAndSignals) {
    const struct {
        std::vector<std::string> argv;
        int returncode;
        const char* out;
        const char* err;
    } cases[] = {
        {{"true"}, 0, "", ""},
        {{"false"}, 1, "", ""},
        {{"sh", "-c", "printf out; printf err >&2; exit 7"}, 7, "out", "err"},
        {{"sh", "-c", "kill -TERM $$"}, -SIGTERM, "", ""},
        {{"/bin/echo", "a b", "c"}, 0, "a b c\n", ""},
    };
    for (const auto& c : cases) {
        const RunResult result = run(c.argv);
        EXPECT_EQ(result, (RunResult{c.returncode, c.out, c.err, false})) << c.argv.back();
    }
    // On our own terminal nothing is captured, but the status and the time-out still hold.
    EXPECT_EQ(run({"sh", "-c", "exit 3"}, {.capture = false}), (RunResult{3, "", "", false}));
    EXPECT_EQ(run({"sleep", "30"}, {.timeout = 0.05, .capture = false}), (RunResult{-SIGKILL, "", "", true}));
}

TEST_F(ProcessTest, RunDeliversStdinAndOtherwiseGivesDevNull) {
    EXPECT_EQ(run({"cat"}, {.input = "line 1\nline 2"}).out, "line 1\nline 2");
    EXPECT_EQ(run({"cat"}, {.input = ""}).out, "");
    EXPECT_EQ(run({"cat"}).out, "");
    // A child that stops reading early does not hurt us.
    const std::string big(4 << 20, 'x');
    EXPECT_EQ(run({"head", "-c", "3"}, {.input = big}).out, "xxx");
    // Input still flows after the child has closed its output streams.
    EXPECT_EQ(run({"sh", "-c", "exec >/dev/null 2>&1; wc -c > " + (sandbox.root() / "count").string()}, {.input = big}).returncode, 0);
    EXPECT_EQ(sandbox.read_file("count"), std::to_string(big.size()) + "\n");
}

TEST_F(ProcessTest, RunDrainsBothPipesOfAChattyChild) {
    const std::string script = "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                               "head -c 1048576 /dev/zero | tr '\\0' O";
    const RunResult result = run({"sh", "-c", script}, {.timeout = 60});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out.size(), 2u << 20);
    EXPECT_EQ(result.err, std::string(1 << 20, 'e'));
}

TEST_F(ProcessTest, RunKillsAndReapsAChildThatOutlivesTheTimeOut) {
    const std::string pid_file = (sandbox.root() / "pids").string();
    // The grandchild shares the child's process group and must die with it.
    const RunResult result =
        run({"sh", "-c", "sleep 30 & echo $$ $! > " + pid_file + "; echo started; wait"}, {.timeout = 0.3});
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.returncode, -SIGKILL);
    EXPECT_EQ(result.out, "started\n");
    pid_t child = 0, grandchild = 0;
    std::ifstream(pid_file) >> child >> grandchild;
    ASSERT_GT(child, 0);
    // Reaped: no zombie of ours is left to wait for.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(eventually([&] { return !running(grandchild); }));
}

TEST_F(ProcessTest, RunUsesTheGivenDirectoryAndEnvironment) {
    setenv("ZEMBREL_TEST_DROP", "gone", 1);
    const RunResult result =
        run({"sh", "-c", "pwd; echo \"$ZEMBREL_TEST_SET|${ZEMBREL_TEST_DROP-unset}\""},
            {.cwd = sandbox.root().string(), .env = {.set = {{"ZEMBREL_TEST_SET", "v"}}, .unset = {"ZEMBREL_TEST_DROP"}}});
    EXPECT_EQ(result.out, fs::canonical(sandbox.root()).string() + "\nv|unset\n");
}

TEST_F(ProcessTest, RunFindsProgramsOnTheChildsPath) {
    const fs::path bin = sandbox.root() / "private-bin";
    fs::create_directories(bin);
    std::ofstream(bin / "hello") << "#!/bin/sh\necho hi from $0\n";
    fs::permissions(bin / "hello", fs::perms::owner_all);
    EXPECT_EQ(run({"hello"}, {.env = {.set = {{"PATH", bin.string()}}}}).out, "hi from " + (bin / "hello").string() + "\n");
}

TEST_F(ProcessTest, RunNamesAMissingProgramLikeFileNotFound) {
    try {
        run({"zembrel-no-such-program"});
        FAIL() << "a missing program must throw";
    } catch (const OsError& e) {
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'zembrel-no-such-program'");
    }
    EXPECT_THROW(run({"/no/such/program"}), OsError);
    try {
        run({"true"}, {.cwd = "/no/such/dir"});
        FAIL() << "a missing directory must throw";
    } catch (const OsError& e) {
        EXPECT_EQ(e.path(), "/no/such/dir");
    }
    EXPECT_THROW(run({}), InvalidValue);
}

TEST_F(ProcessTest, RunPassesNoDescriptorsBeyondTheStandardOnes) {
    // Deliberately without O_CLOEXEC, and well above what ls opens itself.
    const int original = ::open("/dev/null", O_RDONLY);
    const int leaked = ::dup2(original, 57);
    ::close(original);
    ASSERT_EQ(leaked, 57);
    const RunResult result = run({"sh", "-c", "ls /proc/self/fd"});
    ::close(leaked);
    // ls itself opens one descriptor for the listing.
    EXPECT_EQ(result.out.find(std::to_string(leaked) + "\n"), std::string::npos) << result.out;
}

std::set<std::string> open_fds(pid_t pid) {
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(entry.path().filename().string());
    }
    return fds;
}

TEST_F(ProcessTest, SpawnDetachedStartsASessionWithNothingInherited) {
    const int leaked = ::open("/dev/null", O_RDONLY);
    const std::string log = (sandbox.root() / "daemon.log").string();
    const pid_t pid = spawn_detached({"sh", "-c", "echo hello; echo oops >&2; LC_ALL=C exec sleep 30"},
                                     {.cwd = sandbox.root().string(), .log_path = log});
    sandbox.track(pid);
    ::close(leaked);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(pid_alive(pid));
    EXPECT_NE(getsid(pid), getsid(0));
    std::string content;
    eventually([&] {
        content = sandbox.read_file("daemon.log");
        return content == "hello\noops\n" && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() == "sleep";
    });
    EXPECT_EQ(content, "hello\noops\n");
    // A starting program may open a file for a moment (its locale, say); what stays open is what
    // counts, so wait for the same answer several times running.
    const std::set<std::string> standard{"0", "1", "2"};
    for (int i = 0, same = 0; i < 2000 && same < 5; ++i) {
        same = open_fds(pid) == standard ? same + 1 : 0;
        usleep(5000);
    }
    EXPECT_EQ(open_fds(pid), standard);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(sandbox.root()));
    kill(pid, SIGKILL);
}

TEST_F(ProcessTest, SpawnDetachedReportsWhatKeptTheProgramFromStarting) {
    const fs::path junk = sandbox.root() / "junk";
    std::ofstream(junk) << std::string("\x7f" "ELF\x01\x01", 6);
    fs::permissions(junk, fs::perms::owner_all);
    const struct {
        std::vector<std::string> argv;
        DetachedOptions options;
        int code;
        const char* call;
    } cases[] = {
        {{"zembrel-no-such-program"}, {}, ENOENT, "posix_spawn"},
        {{junk.string()}, {}, ENOEXEC, "exec"},
        {{"true"}, {.cwd = "/no/such/dir"}, ENOENT, "chdir"},
    };
    for (const auto& c : cases) {
        try {
            spawn_detached(c.argv, c.options);
            ADD_FAILURE() << c.argv[0] << " started";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), c.code) << c.argv[0];
            EXPECT_EQ(e.call(), c.call) << c.argv[0];
        }
    }
}

TEST_F(ProcessTest, WhichFindsOnlyExecutableFiles) {
    const fs::path bin = sandbox.bin_dir();
    std::ofstream(bin / "runnable") << "#!/bin/sh\n";
    fs::permissions(bin / "runnable", fs::perms::owner_all);
    std::ofstream(bin / "plain") << "text";
    fs::create_directories(bin / "folder");
    EXPECT_EQ(which("runnable"), (bin / "runnable").string());
    EXPECT_EQ(which("plain"), std::nullopt);
    EXPECT_EQ(which("folder"), std::nullopt);
    EXPECT_EQ(which("zembrel-no-such-program"), std::nullopt);
    EXPECT_EQ(which("/bin/sh"), "/bin/sh");
    EXPECT_EQ(which((bin / "plain").string()), std::nullopt);
}

TEST(Process, CurrentExecutableIsTheRunningProgramsFile) {
    const std::string exe = current_executable();
    EXPECT_EQ(fs::path(exe).filename(), "unit_tests");
    EXPECT_TRUE(fs::path(exe).is_absolute());
    EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

TEST(Process, PidAliveNeverCountsANonPositivePid) {
    EXPECT_TRUE(pid_alive(getpid()));
    EXPECT_FALSE(pid_alive(0));
    EXPECT_FALSE(pid_alive(-1));
    EXPECT_FALSE(pid_alive(0x3fffffff));
}

}  // namespace
}  // namespace zembrel::process
