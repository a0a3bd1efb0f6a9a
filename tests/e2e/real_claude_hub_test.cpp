// A hub workspace built by `zembrel --hub --tmux` with the real `claude` as the entry agent and
// MCP client (against the stand-in model API): the entry pane starts `zembrel mcp` through
// --mcp-config, the model sees the server's tools, and a scripted call of the dispatch tool
// starts the reviewer's headless worker and brings its digest back as the tool's result.
// Skipped, with the reason, when the real program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealClaudeHubTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A hub template whose reviewer is the fake agent: the stand-in answers every new
        // conversation from the same script, so a real worker would be told to dispatch too.
        sandbox.write_file("home/.config/zembrel/templates.toml",
                           "[templates.hubcheck]\nlayout = \"default_main_left_grid_right\"\nentry_role = \"chief\"\n"
                           "mode = \"hub\"\nroles = [\"chief\", \"reviewer\"]\n\n[templates.hubcheck.commands]\n"
                           "reviewer = \"" + (fs::path(ZEMBREL_FAKES_BUILD_DIR) / "claude").string() + "\"\n");
        // The entry role's slash command, in the project: an isolated pane does not read the
        // user's ~/.claude/commands.
        sandbox.write_file("project/.claude/commands/chief.md", "You lead this workspace. The task: $ARGUMENTS\n");
    }

    // True once the MCP server that the entry agent started for this project has written two
    // messages: its answers to "initialize" and then "tools/list" (it offers no other lists). The
    // agent sends its first prompt with whatever servers are connected by then, so a prompt sent
    // earlier would reach the model without the server's tools.
    bool server_offered_its_tools() const {
        const std::string root_variable = "ZEMBREL_ROOT=" + (sandbox.root() / "project").string();
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::vector<std::string> argv = nul_separated(entry.path() / "cmdline");
            if (std::find(argv.begin(), argv.end(), "mcp") == argv.end()) continue;
            const std::vector<std::string> environment = nul_separated(entry.path() / "environ");
            if (std::find(environment.begin(), environment.end(), root_variable) == environment.end()) continue;
            std::ifstream io(entry.path() / "io");
            std::string key;
            long long value = 0;
            while (io >> key >> value) {
                if (key == "syscw:" && value >= 2) return true;
            }
        }
        return false;
    }

    static std::vector<std::string> nul_separated(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> words;
        for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
        return words;
    }

    // The session id of the process `pid` (0 once it is gone).
    static pid_t session_of(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0, group = 0, session = 0;
        rest >> state >> parent >> group >> session;
        return session;
    }

    static bool offers(const ModelApi::Json& request, const std::string& tool) {
        const auto tools = request.find("tools");
        return tools != request.end() && std::find(tools->begin(), tools->end(), tool) != tools->end();
    }
};

TEST_F(RealClaudeHubTest, TheEntryAgentDispatchesTheReviewerThroughTheMcpServer) {
    api->script({ModelApi::tool_turn("mcp__zembrel__dispatch",
                                     {{"role", "reviewer"}, {"prompt", "look over the README FAKE: done no findings"}},
                                     "The reviewer has been and gone.")});
    const RunResult built = build_workspace({"--hub", "--tmux", "--no-watchdog", "--template", "hubcheck"});
    ASSERT_EQ(built.status, 0) << built.err;
    // The workspace build ran the server's self-test, and it passed.
    EXPECT_THAT(built.err, Not(HasSubstr("MCP server did not start"))) << built.err;
    const std::string launch = sandbox.read_file(fs::relative(sandbox.session_dir() / "launch-chief.sh", sandbox.root()));
    EXPECT_THAT(launch, HasSubstr("--mcp-config"));

    backends::tmux::TmuxBackend backend;
    const backends::PanePtr pane = role_pane("chief");
    ASSERT_TRUE(pane);
    ASSERT_TRUE(eventually([&] { return server_offered_its_tools(); }, 120)) << screen();
    ASSERT_TRUE(backend.send_role_prompt("chief", pane, {.text = "get the README reviewed", .submit = true})) << screen();

    // The model is offered the server's two tools under the agent's MCP names.
    const auto asked = api->wait_for(
        [](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "get the README reviewed"); }, 120);
    ASSERT_TRUE(asked) << screen();
    EXPECT_TRUE(offers(*asked, "mcp__zembrel__dispatch")) << asked->dump();
    EXPECT_TRUE(offers(*asked, "mcp__zembrel__follow")) << asked->dump();

    // The scripted tool use started the reviewer's worker (in the workspace's session) ...
    const fs::path workers = sandbox.session_dir() / "workers";
    ASSERT_TRUE(eventually([&] { return fs::exists(workers / "reviewer-1.jsonl"); }, 120)) << screen();
    // ... and the chain's digest came back to the model as the tool's result.
    const auto answered = api->wait_for(
        [](const ModelApi::Json& r) {
            const std::string text = r.dump();
            return offers(r, "mcp__zembrel__dispatch") && text.find("tool_result") != std::string::npos &&
                   text.find("[hub] reviewer done: no findings") != std::string::npos;
        },
        180);
    ASSERT_TRUE(answered) << screen() << "\nworker log:\n"
                          << sandbox.read_file(fs::relative(workers / "reviewer-1.jsonl", sandbox.root())) << "\nrequests:\n"
                          << [&] {
                                 std::string text;
                                 const std::vector<ModelApi::Json> requests = api->requests();
                                 for (std::size_t i = requests.size() > 10 ? requests.size() - 10 : 0; i < requests.size(); ++i) {
                                     text += requests[i].dump().substr(0, 600) + "\n";
                                 }
                                 return text;
                             }();
}

// A dispatch the user interrupts with Escape while its worker (the real program too) waits on
// the model, and the workspace then closed as the tool tells a user to: nothing on the way out
// writes over a file of the machine's. Twice a machine's /dev/null was found replaced by a file
// (with "/dev/null.lock" beside it) after such a run's tear-down; the sandbox's tear-down checks
// it too, after killing what is left.
TEST_F(RealClaudeHubTest, ADispatchInterruptedWithEscapeThenTheWorkspaceClosedLeavesTheMachinesFilesAlone) {
    sandbox.write_file("home/.config/zembrel/templates.toml",
                       "[templates.hubcheck]\nlayout = \"default_main_left_grid_right\"\nentry_role = \"chief\"\n"
                       "mode = \"hub\"\nroles = [\"chief\", \"reviewer\"]\n\n[templates.hubcheck.commands]\n"
                       "reviewer = \"claude\"\n");
    // The entry agent dispatches the reviewer, whose answer is held back until the run is over.
    api->by_prompt({{"get the README reviewed",
                     ModelApi::tool_turn("mcp__zembrel__dispatch", {{"role", "reviewer"}, {"prompt", "look over the README slowly"}},
                                         "The reviewer has been and gone.")},
                    {"look over the README slowly", ModelApi::text_turn("no findings", 600)}});
    const RunResult built = build_workspace({"--hub", "--tmux", "--no-watchdog", "--template", "hubcheck"});
    ASSERT_EQ(built.status, 0) << built.err;
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr pane = role_pane("chief");
    ASSERT_TRUE(pane);
    ASSERT_TRUE(eventually([&] { return server_offered_its_tools(); }, 120)) << screen();
    ASSERT_TRUE(backend.send_role_prompt("chief", pane, {.text = "get the README reviewed", .submit = true})) << screen();
    const fs::path workers = sandbox.session_dir() / "workers";
    ASSERT_TRUE(eventually([&] { return fs::exists(workers / "reviewer-1.jsonl"); }, 120)) << screen();
    // The worker is waiting on the model.
    ASSERT_TRUE(api->wait_for(
        [](const ModelApi::Json& r) { return ModelApi::is_conversation(r) && ModelApi::has_user_text(r, "look over the README slowly"); },
        120))
        << screen();

    backends::tmux::cli::run({"send-keys", "-t", pane_id, "Escape"});
    ASSERT_TRUE(eventually([&] { return screen().find("Interrupted") != std::string::npos; }, 60)) << screen();

    const std::string session = backends::tmux::cli::run({"display-message", "-p", "-t", pane_id, "#{session_name}"});
    const pid_t shell = std::stoi(backends::tmux::cli::run({"display-message", "-p", "-t", pane_id, "#{pane_pid}"}));
    // The pane's processes: its shell and what runs in its session (the agent, its MCP server;
    // not the worker, which has a session of its own).
    std::vector<std::pair<pid_t, std::string>> in_pane;
    for (const pid_t pid : sandbox_processes(sandbox.root())) {
        if (session_of(pid) == shell) in_pane.emplace_back(pid, process_start_time(pid));
    }
    ASSERT_GE(in_pane.size(), 2u);
    backends::tmux::cli::run({"kill-session", "-t", "=" + session});
    EXPECT_TRUE(eventually(
        [&] {
            return std::none_of(in_pane.begin(), in_pane.end(),
                                [](const auto& p) { return process_running(p.first) && process_start_time(p.first) == p.second; });
        },
        60));
    EXPECT_EQ(null_device_trouble(), "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sandbox.home() / ".claude.json")));
}

}  // namespace
}  // namespace zembrel::testing
