// The Claude adapter against the fake `claude` in a real tmux pane: the launch line it builds
// starts the program with the role settings it wrote, and the screen readings and hook answers
// hold for what the program shows and runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;


// Each test builds a launch line, starts it in the pane, types into it, and then polls two kinds
// of evidence: the screen, read through the adapter, and the files under the sandbox root. The
// agent's events go to agent.jsonl and each hook's input to a JSON file named after the hook.
// SetUp installs the programs and sets the variables before a test starts the pane.
class ClaudeAdapterTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");
        // The hook launchers: each keeps the input of its last run.
        for (const char* hook : {"zembrel-handoff", "zembrel-guard", "zembrel-observe"}) {
            // The output path is written into the script itself, so the hook needs no variable
            // from the pane to find it. Each run truncates the file, so an earlier input is lost
            // once the next event arrives.
            const auto script = sandbox.write_file(std::string("hooks/") + hook,
                                                   "#!/bin/sh\ncat > " + path(std::string(hook) + ".json") + "\n");
            ::chmod(script.c_str(), 0755);
            sandbox.install_program(hook, script);
        }
        ::setenv("FAKE_AGENT_LOG", path("agent.jsonl").c_str(), 1);
        ::setenv("FAKE_AGENT_BUSY_SECONDS", "0.3", 1);
    }

    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }

    std::vector<Json> events(const std::string& name) const { return agent_events(path("agent.jsonl"), name); }

    // The input a hook received, once it has been written whole.
    Json hook_input(const std::string& hook) const { return written_json(path(hook + ".json")); }

    // The prompt file is written first because the launch line carries only its path.
    std::string launch_line(const std::unique_ptr<agents::Agent>& agent) const {
        const std::string prompt = sandbox.write_file("prompts/planner.prompt.md", "You plan.\n").string();
        return agent->launch_command("planner", "claude --model opus-9",
                                     {.prompt_file = prompt,
                                      .instance = INSTANCE,
                                      .root = path("project"),
                                      .tools = std::vector<std::string>{"Read", "Bash(git log:*)"},
                                      .isolate = true,
                                      .autocompact = "200000"});
    }

    // Built on the base class's sandbox and, as a member of the derived class, destroyed before
    // the base.
    AgentPane pane{sandbox};
};

TEST_F(ClaudeAdapterTest, StartsClaudeWhoseStopHookGetsTheTurnAsJsonAndExitsOnItsExitText) {
    const auto claude = agents::get_agent("claude");
    ASSERT_TRUE(pane.start(launch_line(claude), {"ZEMBREL_ROLE=planner"})) << pane.error();
    ASSERT_TRUE(pane.ready(claude->ready_marker(), 1.0)) << pane.screen();
    // Read only after the ready wait, since front() needs a start event in the log.
    const Json started = events("start").front();
    // The two tools arrive as one argument joined by a comma; the space, parentheses and star have
    // to survive the pane's shell.
    EXPECT_THAT(started["argv"], ::testing::Contains("--tools=Read,Bash(git log:*)"));
    EXPECT_THAT(started["argv"], ::testing::Contains("3f2c9a1e-planner"));

    // The newline inside the paste must not submit: the whole text is expected as one submit event
    // after Enter.
    pane.paste("first line of the prompt\nsecond line of the prompt");
    pane.press("Enter");
    // Busy is a passing state, so it is awaited before the log; the other order could miss it.
    ASSERT_TRUE(eventually([&] { return claude->is_busy(pane.screen()); })) << pane.screen();
    ASSERT_TRUE(eventually([&] { return !events("submit").empty(); }));
    EXPECT_EQ(events("submit").front()["text"], "first line of the prompt\nsecond line of the prompt");

    const Json stop = hook_input("zembrel-handoff");
    EXPECT_EQ(stop["hook_event_name"], "Stop");
    EXPECT_EQ(stop["session_id"], started["session_id"]);
    // The verdict is asked for the event name the hook really received, not for a literal.
    EXPECT_EQ(claude->turn_verdict(stop["hook_event_name"].get<std::string>()), "idle");
    EXPECT_EQ(hook_input("zembrel-observe")["hook_event_name"], "UserPromptSubmit");
    // The turn ends once its Stop hooks are done: the screen shows it busy until then.
    EXPECT_TRUE(eventually([&] { return !claude->is_busy(pane.screen()); })) << pane.screen();

    pane.type(*claude->exit_text());
    pane.press("Enter");
    // The file still holds UserPromptSubmit from the turn above, so this polls until the exit
    // overwrites it.
    ASSERT_TRUE(eventually([&] { return hook_input("zembrel-observe")["hook_event_name"] == "SessionEnd"; }));
    ASSERT_TRUE(pane.back_at_shell()) << pane.screen();
    EXPECT_FALSE(shows_ready(pane.screen(), claude->ready_marker())) << pane.screen();
    // The typed line shows the expression, so the 42 can only come from a shell that evaluated it.
    pane.type("echo back-in-the-shell-$((6 * 7))");
    pane.press("Enter");
    EXPECT_TRUE(pane.screen_shows("back-in-the-shell-42")) << pane.screen();
}

TEST_F(ClaudeAdapterTest, ReadsTheInterruptAndUsageLimitScreensClaudeShows) {
    const auto claude = agents::get_agent("claude");
    ASSERT_TRUE(pane.start(launch_line(claude))) << pane.error();
    ASSERT_TRUE(pane.ready(claude->ready_marker())) << pane.screen();

    pane.type("FAKE: hang");
    pane.press("Enter");
    ASSERT_TRUE(eventually([&] { return claude->is_busy(pane.screen()); })) << pane.screen();
    // Sent only once the screen reads as busy, so that there is a turn to interrupt.
    pane.press("Escape");
    ASSERT_TRUE(eventually([&] { return claude->user_interrupted(pane.screen()); })) << pane.screen();
    EXPECT_FALSE(claude->is_busy(pane.screen()));

    pane.type("FAKE: limit 3pm (Europe/Berlin)");
    pane.press("Enter");
    ASSERT_TRUE(eventually([&] { return claude->usage_limit(pane.screen()).has_value(); })) << pane.screen();
    // Read again from a new capture, because the wait above yields only a bool.
    const auto limit = claude->usage_limit(pane.screen());
    EXPECT_EQ(limit->raw, "hit your limit \u00b7 resets 3pm (Europe/Berlin)");
    ASSERT_TRUE(limit->reset_at.has_value());
    // Only the sign is checked: which moment 3pm means depends on when the test runs.
    EXPECT_GT(*limit->reset_at, 0.0);
}

TEST_F(ClaudeAdapterTest, TheGuardsDenialAnswerStopsTheWriteTool) {
    const auto claude = agents::get_agent("claude");
    // The guard hook answers with the adapter's own denial line and exit status.
    std::ostringstream answer;
    std::ostringstream ignored;
    // The quotes and the accented letter test the escaping: the same reason must come back in the
    // write-denied event.
    const int status = claude->emit_denial("planner may not write \"notes\" \u00e9", answer, ignored);
    sandbox.write_file("denial.txt", answer.str());
    // Replaces the body of the script SetUp installed, with no second chmod or install. The answer
    // is printed from a file, so its quotes never pass through shell quoting.
    sandbox.write_file("hooks/zembrel-guard", "#!/bin/sh\ncat >/dev/null\ncat " + path("denial.txt") + "\nexit " +
                                                  std::to_string(status) + "\n");

    ASSERT_TRUE(pane.start(launch_line(claude))) << pane.error();
    ASSERT_TRUE(pane.ready(claude->ready_marker())) << pane.screen();
    pane.type("FAKE: write " + path("project/notes.md") + " hello");
    pane.press("Enter");
    // The denial is awaited first; without it, a missing file could just mean that the write had
    // not happened yet.
    ASSERT_TRUE(eventually([&] { return !events("write-denied").empty(); })) << pane.screen();
    EXPECT_EQ(events("write-denied").front()["reason"], "planner may not write \"notes\" \u00e9");
    EXPECT_FALSE(files::exists(path("project/notes.md")));
}

}  // namespace
}  // namespace zembrel::testing
