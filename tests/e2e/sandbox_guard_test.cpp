// A test killed outright (as CTest kills one at its time-out) takes its workspace with it: the
// sandbox guard ends the tmux server, the agents in its panes, the watchdog and the stand-in model
// API the test started, and removes the sandbox. The test runs a copy of itself as the killed
// test: that child builds a workspace of fake agents with its watchdog and starts the stand-in,
// says which processes make it up, and waits to be killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Set for the copy that plays the killed test: where it writes what it started.
constexpr const char* CHILD_REPORT = "SANDBOX_GUARD_TEST_REPORT";
// Set for the copy that plays a test whose /dev/null is replaced: the file to put in its place.
constexpr const char* CHILD_NULL_STAND_IN = "SANDBOX_GUARD_TEST_NULL_STAND_IN";
// ... and the mount namespace of the test that started it.
constexpr const char* CHILD_OUTER_MOUNTS = "SANDBOX_GUARD_TEST_OUTER_MOUNTS";

std::string this_test_name() {
    return std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A guard of its own, started as a test process starts its guard but watching `test` (a stand-in
// process of the test's) and the null device `device`; its own output goes to `log`. Ended at
// the close when it has not ended by itself.
class GuardRun {
public:
    GuardRun(pid_t test, const fs::path& device, const fs::path& log) {
        int link[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) return;
        std::vector<std::string> args{ZEMBREL_SANDBOX_GUARD, std::to_string(test), process_start_time(test), device.string()};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_adddup2(&actions, link[0], 3);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), ::environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(link[0]);
        fd_ = link[1];
    }
    ~GuardRun() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    GuardRun(const GuardRun&) = delete;
    GuardRun& operator=(const GuardRun&) = delete;

    bool started() const { return pid_ > 0 && fd_ >= 0; }
    // Tells the guard of a sandbox opened, as a test process does.
    void opened(const fs::path& root) const {
        const std::string line = "+" + root.string() + "\n";
        ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    }
    // True once the guard has its watch on the device's directory (it shows in the guard's
    // descriptors): a change made before that would go unseen.
    bool watching() const {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fdinfo", ec)) {
            if (slurp(fd.path()).find("inotify wd:") != std::string::npos) return true;
        }
        return false;
    }
    // True once the guard has ended (and is reaped).
    bool ended() {
        ended_ = ended_ || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        return ended_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
};

// The kinds of process a workspace test starts, by what /proc tells of them.
bool is_tmux_server(const Json& p) { return p["name"].get<std::string>().rfind("tmux: server", 0) == 0; }
bool is_agent(const Json& p) { return p["name"] == "claude"; }
bool is_watchdog(const Json& p) { return p["command"].get<std::string>().find(" watchdog ") != std::string::npos; }
bool is_stand_in(const Json& p) { return p["name"] == "model_api"; }

class SandboxGuardTest : public ::testing::Test {
protected:
    // The killed test: a workspace of five fake agents with its watchdog, the stand-in model API,
    // and a report of every process marked as this sandbox's; then it waits for its end.
    void play_the_killed_test(const fs::path& report) {
        const fs::path agent_log = sandbox.root() / "agent.jsonl";
        sandbox.prepare_fake_workspace("[templates.five]\nlayout = \"main_left_grid_right\"\n"
                                       "roles = [\"researcher\", \"planner\", \"principal\", \"implementer\", \"reviewer\"]\n"
                                       "entry_role = \"implementer\"\n",
                                       agent_log);
        const fs::path project = sandbox.root() / "p";
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
        ModelApi api(sandbox);
        ASSERT_TRUE(api.ok()) << api.error();
        const RunResult built = run_program({"zembrel", "--tmux", "--template", "five", "--eager"}, "", 180);
        ASSERT_EQ(built.status, 0) << built.err;
        ASSERT_TRUE(eventually([&] { return agent_events(agent_log.string(), "ready").size() >= 5; }, 120));
        // The watchdog the build spawned is up once it shows among the sandbox's processes.
        Json processes;
        ASSERT_TRUE(eventually(
            [&] {
                processes = marked_processes();
                return std::any_of(processes.begin(), processes.end(), is_watchdog);
            },
            60))
            << processes.dump(1);
        files::atomic_write(report.string(), Json{{"root", sandbox.root().string()}, {"processes", processes}}.dump());
        for (;;) ::pause();
    }

    // Every process marked as this sandbox's: pid, start time, name and command line.
    Json marked_processes() const {
        Json processes = Json::array();
        for (const pid_t pid : sandbox_processes(sandbox.root())) {
            std::string command = files::read_text("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
            std::replace(command.begin(), command.end(), '\0', ' ');
            processes.push_back({{"pid", pid},
                                 {"start", process_start_time(pid)},
                                 {"name", pyfmt::strip(files::read_text("/proc/" + std::to_string(pid) + "/comm").value_or(""))},
                                 {"command", command}});
        }
        return processes;
    }

    Sandbox sandbox;
};

TEST_F(SandboxGuardTest, AKilledTestsTmuxServerAgentsWatchdogAndStandInEndWithIt) {
    if (const char* report = std::getenv(CHILD_REPORT)) {
        play_the_killed_test(report);
        return;
    }
    const fs::path report = sandbox.root() / "child.json";
    const fs::path log = sandbox.root() / "child.log";
    const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const pid_t child = start_program({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
                                      log.string(), {std::string(CHILD_REPORT) + "=" + report.string()});
    ASSERT_GT(child, 0);
    // Whatever happens below, nothing of the child's outlives this test.
    fs::path child_root;
    bool reaped = false;
    struct EndChild {
        pid_t pid;
        const bool& reaped;
        const fs::path& root;
        ~EndChild() {
            if (!reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            if (root.empty()) return;
            end_sandbox_processes(root);
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } end_child{child, reaped, child_root};

    // The report, or the child's end when it failed before it could write one.
    ASSERT_TRUE(eventually([&] { return fs::exists(report) || (reaped = reaped || ::waitpid(child, nullptr, WNOHANG) == child); }, 300));
    ASSERT_TRUE(fs::exists(report)) << files::read_text(log.string()).value_or("");
    const Json started = Json::parse(files::read_text(report.string()).value_or(""));
    child_root = started["root"].get<std::string>();
    const Json& processes = started["processes"];
    const auto count = [&](bool (*kind)(const Json&)) { return std::count_if(processes.begin(), processes.end(), kind); };
    ASSERT_EQ(count(is_tmux_server), 1) << processes.dump(1);
    ASSERT_EQ(count(is_agent), 5) << processes.dump(1);
    ASSERT_EQ(count(is_watchdog), 1) << processes.dump(1);
    ASSERT_EQ(count(is_stand_in), 1) << processes.dump(1);

    // Killed as CTest kills a test at its time-out, with no chance to tear anything down; its
    // children are left to the guard too.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaped = true;
    ASSERT_TRUE(WIFSIGNALED(status)) << files::read_text(log.string()).value_or("");

    const auto still_running = [&] {
        std::vector<std::string> running;
        for (const Json& p : processes) {
            const auto pid = p["pid"].get<pid_t>();
            if (process_running(pid) && process_start_time(pid) == p["start"]) running.push_back(p["command"]);
        }
        for (const pid_t pid : sandbox_processes(child_root)) running.push_back(std::to_string(pid));
        return running;
    };
    EXPECT_TRUE(eventually([&] { return still_running().empty(); }, 60)) << ::testing::PrintToString(still_running());
    EXPECT_TRUE(eventually([&] { return !fs::exists(child_root); }, 60));
}

// The moment /dev/null stops being the machine's null device (replaced by a file written
// atomically, with a lock beside it, as it was seen on a busy machine), the guard says so on the
// test's standard error and into each sandbox the test has open, and puts nothing back. A test
// can only be failed by its own tear-down: the guard's word reaches it there. Shown on a stand-in
// device in the sandbox (the guard takes the device to watch as its third argument).
TEST_F(SandboxGuardTest, AReplacedNullDeviceIsReportedOnTheTestsStandardErrorAndInItsOpenSandbox) {
    const fs::path dev = sandbox.root() / "dev";
    fs::create_directories(dev);
    fs::create_symlink("/dev/null", dev / "null");
    const fs::path test_log = sandbox.root() / "test.log";
    const pid_t test = start_program({"sleep", "600"}, test_log.string());
    ASSERT_GT(test, 0);
    sandbox.track(test);
    const fs::path open_root = sandbox.root() / "zembrel-test-open";
    fs::create_directories(open_root);
    GuardRun guard(test, dev / "null", sandbox.root() / "guard.log");
    ASSERT_TRUE(guard.started());
    guard.opened(open_root);
    ASSERT_TRUE(eventually([&] { return guard.watching(); }, 60));

    sandbox.write_file("dev/null.lock", "");
    sandbox.write_file("dev/null.tmp", "");
    fs::rename(dev / "null.tmp", dev / "null");

    const fs::path report = open_root / NULL_DEVICE_REPORT;
    const std::string said = (dev / "null").string() + " is a regular file";
    EXPECT_TRUE(eventually([&] { return slurp(report).find(said) != std::string::npos; }, 60)) << slurp(report);
    EXPECT_THAT(slurp(report), HasSubstr((dev / "null.lock").string() + " lies beside it"));
    EXPECT_TRUE(eventually([&] { return slurp(test_log).find(said) != std::string::npos; }, 60)) << slurp(test_log);
    EXPECT_THAT(slurp(test_log), HasSubstr("THE MACHINE'S NULL DEVICE CHANGED"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dev / "null"))) << "the guard put something back";
    EXPECT_TRUE(fs::exists(dev / "null.lock")) << "the guard removed the lock";
}

// A link in a sandbox to a socket elsewhere names a server that is not the sandbox's: the guard's
// sweep after the test's end leaves it running (here the outer test's own server).
TEST_F(SandboxGuardTest, TheSweepAfterATestsEndLeavesAServerElsewhereAloneThoughALinkInTheSandboxNamesIt) {
    ASSERT_EQ(sandbox.tmux("new-session", "-d", "-s", "elsewhere").status, 0);
    const fs::path open_root = sandbox.root() / "zembrel-test-open";
    fs::create_directories(open_root / "tmux");
    fs::create_symlink(sandbox.tmux_socket(), open_root / "tmux" / "default");
    const pid_t test = start_program({"sleep", "600"}, (sandbox.root() / "test.log").string());
    ASSERT_GT(test, 0);
    sandbox.track(test);
    GuardRun guard(test, "/dev/null", sandbox.root() / "guard.log");
    ASSERT_TRUE(guard.started());
    guard.opened(open_root);

    ASSERT_EQ(::kill(test, SIGKILL), 0);
    ASSERT_EQ(::waitpid(test, nullptr, 0), test);
    ASSERT_TRUE(eventually([&] { return guard.ended(); }, 60)) << slurp(sandbox.root() / "guard.log");
    EXPECT_FALSE(fs::exists(open_root)) << "the guard did not sweep the sandbox";
    EXPECT_EQ(sandbox.tmux("has-session", "-t", "=elsewhere").status, 0) << "the sweep ended a server outside the sandbox";
}

// A test whose /dev/null is not the null device at its end fails there, naming it. The test runs
// a copy of itself in a mount namespace of its own, where that copy puts a file over /dev/null
// with a bind mount: the machine's own /dev/null is never touched.
TEST_F(SandboxGuardTest, ATestWhoseDevNullIsReplacedFailsAtItsTearDownNamingIt) {
    if (const char* stand_in = std::getenv(CHILD_NULL_STAND_IN)) {
        // Never on the machine's own mounts: only in a namespace other than the starting test's.
        const char* outer = std::getenv(CHILD_OUTER_MOUNTS);
        ASSERT_TRUE(outer && fs::read_symlink("/proc/self/ns/mnt").string() != outer);
        const RunResult mounted = run_program({"mount", "--bind", stand_in, "/dev/null"});
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        return;  // the tear-down is what is tried
    }
    if (run_program({"unshare", "--mount", "--propagation", "private", "true"}).status != 0) {
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    }
    const fs::path stand_in = sandbox.write_file("null-stand-in", "");
    const fs::path log = sandbox.root() / "child.log";
    const pid_t child = start_program({"unshare", "--mount", "--propagation", "private", "--",
                                       fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + this_test_name()},
                                      log.string(),
                                      {std::string(CHILD_NULL_STAND_IN) + "=" + stand_in.string(),
                                       std::string(CHILD_OUTER_MOUNTS) + "=" + fs::read_symlink("/proc/self/ns/mnt").string()});
    ASSERT_GT(child, 0);
    sandbox.track(child);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 120)) << slurp(log);
    const std::string said = slurp(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << said;
    EXPECT_THAT(said, HasSubstr("the machine's /dev/null at this test's end: /dev/null is a regular file (mode"));
    EXPECT_THAT(said, HasSubstr("it was the character device when the test began"));
    EXPECT_THAT(said, HasSubstr("mknod -m 666 /dev/null c 1 3"));
    EXPECT_EQ(null_device_trouble(), "") << "the machine's own /dev/null";
}

}  // namespace
}  // namespace zembrel::testing
