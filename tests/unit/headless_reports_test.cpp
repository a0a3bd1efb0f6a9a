/*
 * Checks what the worker manager reports about a headless worker from two things on disk: its
 * saved state and the event log that state points to. The fixture writes both for one role, and
 * the tests then ask for token totals, the last result and a one-line status. A fake clock at
 * 1000.0 makes elapsed times exact. The test that picks a role to follow uses real time instead,
 * because it records real process ids.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/headless/manager.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::headless {
namespace {

class WorkerReports : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();
    // Must stay declared above the manager: members are built in declaration order, and the
    // manager is constructed from this clock.
    clock::FakeClock clock{1000.0};
    HeadlessWorkerManager manager{clock};

    // The reviewer's state with a log holding `lines`.
    void worker(const std::vector<std::string>& lines, WorkerState state = {.status = "running"}) {
        const std::string log = _log_path(root, "", "reviewer", 1);
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        files::write_text(log, text);
        // Replaces any log the caller put in the state, so the manager reads exactly the lines
        // written here.
        state.log = log;
        save_state(root, "", "reviewer", state);
    }
    UsageSummary summary() { return manager.usage_summary({root, "", "reviewer"}); }
};

// Input adds up as 10 + 12 (12.7 cut) + 1 = 23, output as 2 + 15 (from a string) + 1 = 18. An
// event's own usage counts only when it has no message, so neither 999 is added. Lines that do not
// parse are skipped.
TEST_F(WorkerReports, UsageSumsMessageUsageOrTheEventsOwnAndKeepsTheLastResult) {
    worker({
        R"({"type": "assistant", "message": {"usage": {"input_tokens": 10, "output_tokens": 2}}, "usage": {"input_tokens": 999}})",
        R"({"type": "assistant", "message": {"content": []}, "usage": {"input_tokens": 999}})",
        R"({"type": "assistant", "message": {"usage": {"input_tokens": 12.7, "output_tokens": "15"}}})",
        R"({"type": "assistant", "message": {"usage": {"input_tokens": null, "output_tokens": 0}}})",
        "not json",
        "",
        R"({"type": "result", "result": "first", "usage": {"input_tokens": 1, "output_tokens": 1}})",
        R"({"type": "result", "result": ""})",
        R"({"type": "res)",
    }, {.status = "running", .started_at = 987.6});
    EXPECT_EQ(summary(), (UsageSummary{.status = "running", .elapsed_seconds = 1000.0 - 987.6, .input_tokens = 23,
                                       .output_tokens = 18, .last_result = "first"}));
    EXPECT_EQ(manager.final_message({root, "", "reviewer"}, 3), "fir");
}

// Columns are padded to a minimum width but not cut: the 22-character status pushes the rest of
// its line to the right. Only the result is cut, to 100 characters plus an ellipsis, and its line
// feed becomes a space. An elapsed time of 12.4 shows as 12s, and a missing start as a dash.
TEST_F(WorkerReports, StatusLinePadsAndCuts) {
    worker({R"({"type": "result", "result": "line one\nline two"})"}, {.status = "running", .started_at = 987.6});
    EXPECT_EQ(manager.status_line({root, "", "reviewer"}),
              "reviewer     running              elapsed=12s      in=0 out=0           line one line two");
    worker({R"({"type": "result", "result": ")" + std::string(101, 'r') + R"("})"},
           {.status = "stopped_without_marker"});
    EXPECT_EQ(manager.status_line({root, "", "reviewer"}),
              "reviewer     stopped_without_marker elapsed=-        in=0 out=0           " + std::string(100, 'r') + "\u2026");
    worker({}, {.status = "done", .started_at = 999.5});
    EXPECT_EQ(manager.status_line({root, "", "reviewer"}),
              "reviewer     done                 elapsed=0s       in=0 out=0           ");
    EXPECT_EQ(manager.final_message({root, "", "reviewer"}), "");
}

TEST_F(WorkerReports, KnownRolesAndTheRunningRoleToFollow) {
    EXPECT_TRUE(manager.known_roles(root, "").empty());
    // Real time, since liveness compares the recorded start with the process's own; 1000.0 would
    // make this process look like a reused pid.
    const double now = clock::real().wall();
    const pid_t dead = ::fork();
    // The child leaves through _exit so that it does not run the test program's exit handlers.
    // Collecting it afterwards makes its pid a dead one.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    save_state(root, "", "reviewer", {.pid = ::getpid(), .status = "running", .started_at = now});
    save_state(root, "", "planner", {.pid = ::getpid(), .status = "running", .started_at = now - 5});
    save_state(root, "", "analyst", {.pid = dead, .status = "running", .started_at = now + 5});
    save_state(root, "", "principal", {.status = "running"});
    files::write_text(_log_path(root, "", "reviewer", 1), "");
    EXPECT_EQ(manager.known_roles(root, ""), (std::vector<std::string>{"analyst", "planner", "principal", "reviewer"}));
    // The latest start among live workers wins. The analyst's is later still, but its process has
    // ended.
    EXPECT_EQ(_pick_running_role(root, "", {"planner", "reviewer", "analyst", "principal"}), "reviewer");
    EXPECT_EQ(_pick_running_role(root, "", {"planner", "analyst"}), "planner");
    // The principal is marked running but has neither a pid nor a start time, so it is not picked.
    EXPECT_EQ(_pick_running_role(root, "", {"analyst", "principal"}), std::nullopt);
    EXPECT_EQ(_pick_running_role(root, "", {}), std::nullopt);
    // Without a process id a running worker is taken at its word; equal starts go to the last name.
    save_state(root, "", "zed", {.status = "running", .started_at = now});
    save_state(root, "", "reviewer", {.status = "running", .started_at = now});
    EXPECT_EQ(_pick_running_role(root, "", {"reviewer", "zed"}), "zed");
}

}  // namespace
}  // namespace zembrel::headless
