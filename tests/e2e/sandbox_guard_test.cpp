// A test killed outright (as CTest kills one at its time-out) takes its workspace with it: the
// sandbox guard ends the tmux server, the agents in its panes, the watchdog and the stand-in model
// API the test started, and removes the sandbox. The test runs a copy of itself as the killed
// test: that child builds a workspace of fake agents with its watchdog and starts the stand-in,
// says which processes make it up, and waits to be killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Set for the copy that plays the killed test: where it writes what it started.
constexpr const char* CHILD_REPORT = "SANDBOX_GUARD_TEST_REPORT";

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

}  // namespace
}  // namespace zembrel::testing
