/*
 * Checks ClaudeAgent by comparing the text it builds and the files it leaves behind with exact
 * expected values. Building a launch line can also write a settings file, so these tests call the
 * agent first and then look at the sandbox's disk. Expected lines take their paths from the same
 * path functions and quote them with shlex::quote, which keeps them valid wherever the sandbox
 * lies. The remaining tests cover the denial answer, the fixed tables, the program lookup and the
 * reading of token usage from a transcript.
 */
#include "zembrel/agents/claude.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "support/sandbox.hpp"
#include "zembrel/agents/claude_settings.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SandboxTest;

using testing::INSTANCE;
// The space matters: the path has to be quoted in a shell line and has to come back as one
// argument after splitting.
constexpr const char* PROMPT = "/Users/a b/reviewer.prompt.md";

// Holds one agent and one full set of options; googletest builds a new fixture object for each
// test, so no agent is shared between them.
class ClaudeAgentTest : public SandboxTest {
protected:
    ClaudeAgent claude;

    // Fills the options that add a flag to the launch line, so the full line can be checked in one
    // comparison. It returns a new value on each call, which a test may change freely.
    LaunchOptions reviewer_options() const {
        return {.prompt_file = PROMPT,
                .read_only = true,
                .instance = INSTANCE,
                .root = "/work/app",
                .tools = std::vector<std::string>{"Read", "Grep"},
                .isolate = true,
                .autocompact = "200000"};
    }
};

// The base command stays in front unchanged and the flags follow in a fixed order, so moving a
// flag in the adapter fails this test even if the program would accept the new order.
TEST_F(ClaudeAgentTest, BuildsTheReviewersLaunchLineWithItsRoleSettings) {
    const std::string line = claude.launch_command("reviewer", "claude --model M", reviewer_options());
    const std::string settings = role_settings_path("/work/app", INSTANCE);
    // The build tree's asset link beside the test executable holds the plugin.
    ASSERT_TRUE(claude_plugin_dir());
    // The assertion above ends the test when there is no plugin directory, because the optional is
    // dereferenced here and again in the expected line.
    EXPECT_TRUE(fs::exists(fs::path(*claude_plugin_dir()) / ".claude-plugin" / "plugin.json"));
    // The tool list is joined into a single word, --tools=Read,Grep, while the other options keep
    // flag and value apart. The session name joins a short form of the instance and the role:
    // 3f2c9a1e-reviewer.
    EXPECT_EQ(line, "claude --model M --setting-sources project,local --strict-mcp-config --settings " +
                        shlex::quote(settings) + " --plugin-dir " + shlex::quote(*claude_plugin_dir()) +
                        " --tools=Read,Grep --autocompact 200000 --append-system-prompt-file "
                        "'/Users/a b/reviewer.prompt.md' --name 3f2c9a1e-reviewer");
    // The file has to exist before it is parsed, since the next line dereferences what read_text
    // returns.
    ASSERT_TRUE(fs::exists(settings));
    const Json written = Json::parse(*files::read_text(settings));
    EXPECT_EQ(written["hooks"]["PreToolUse"][0]["matcher"], "AskUserQuestion|Edit|MultiEdit|NotebookEdit|Write");
}

// Splitting the line again proves the quoting without fixing its style: every argument must come
// back as exactly one word.
TEST_F(ClaudeAgentTest, HeadlessLineSplitsBackIntoItsArguments) {
    // Mixes an apostrophe, double quotes, a line break, a variable and backquotes. A shell would
    // split or expand this text if the quoting missed one of them.
    const std::string text = "Review it's \"done\"\nline two $HOME `x`";
    HeadlessOptions options{.session_id = "sess 1", .resume = true, .launch = reviewer_options()};
    const std::string settings = role_settings_path("/work/app", INSTANCE);
    EXPECT_THAT(shlex::split(claude.headless_command("reviewer", "claude --model M", text, options)),
                ElementsAre("claude", "--model", "M", "--setting-sources", "project,local", "--strict-mcp-config",
                            "--settings", settings, "--plugin-dir", *claude_plugin_dir(), "--tools=Read,Grep", "--autocompact", "200000",
                            "--append-system-prompt-file", PROMPT, "--name", "3f2c9a1e-reviewer", "-p", "--resume",
                            "sess 1", "--output-format", "stream-json", "--verbose", text));

    // The same id now starts a session instead of resuming one, so --session-id replaces --resume.
    // Here the raw line is compared, which shows that 'sess 1' is quoted and the plain word hi is
    // not.
    options.resume = false;
    const std::string fresh = claude.headless_command("reviewer", "claude", "hi", options);
    EXPECT_THAT(fresh, HasSubstr(" -p --session-id 'sess 1' --output-format stream-json --verbose hi"));
    EXPECT_THAT(fresh, ::testing::EndsWith(" hi"));
}

// An option that is absent adds no flag. An empty one depends on its kind: an empty prompt file is
// still passed as '', while empty tools and an empty autocompact value vanish.
TEST_F(ClaudeAgentTest, LeavesOutWhatIsNotGiven) {
    struct Case {
        const char* what;
        LaunchOptions options;
        std::string line;
    };
    // The rows without an instance or without a root get no --settings flag, as a settings path is
    // made from both. With both given and isolation off, the pane still gets the marker access
    // settings, but none of the isolation flags.
    const Case cases[] = {
        {"no instance", {.prompt_file = "p.md", .root = "/work/app", .tools = std::vector<std::string>{"Read"}},
         "claude --tools=Read --append-system-prompt-file p.md --name reviewer"},
        // A root no other test names: the project state directory is chosen once per root and process.
        {"no isolation", {.prompt_file = "p.md", .instance = INSTANCE, .root = "/work/unisolated", .isolate = false},
         "claude --settings " + shlex::quote(marker_access_settings_path("/work/unisolated", INSTANCE)) +
             " --append-system-prompt-file p.md --name 3f2c9a1e-reviewer"},
        {"no root", {.prompt_file = "p.md", .instance = INSTANCE}, "claude --append-system-prompt-file p.md --name 3f2c9a1e-reviewer"},
        {"short instance", {.prompt_file = "p.md", .instance = "abc", .isolate = false},
         "claude --append-system-prompt-file p.md --name abc-reviewer"},
        {"no prompt file", {.instance = "abc", .isolate = false}, "claude"},
        {"empty prompt file", {.prompt_file = "", .isolate = false},
         "claude --append-system-prompt-file '' --name reviewer"},
        {"empty tools and autocompact", {.tools = std::vector<std::string>{}, .autocompact = ""}, "claude"},
        {"tools with shell syntax", {.tools = std::vector<std::string>{"Read", "Bash(git log:*)"}, .autocompact = "auto"},
         "claude '--tools=Read,Bash(git log:*)' --autocompact auto"},
    };
    for (const Case& c : cases) EXPECT_EQ(claude.launch_command("reviewer", "claude", c.options), c.line) << c.what;
    // Only the pane without isolation wrote a file: its marker access, no role settings.
    std::vector<std::string> written;
    // With an error code the iterator becomes an end iterator if the directory is missing, instead
    // of throwing. The list then stays empty and the expectation below reports the difference.
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.state_home(), error)) {
        if (entry.is_regular_file()) written.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(written, ElementsAre("marker-access.json"));
}

TEST_F(ClaudeAgentTest, HubEntryWritesTheMcpConfigurationAndDisablesBackgroundTasks) {
    HubEntryLaunch first = claude.hub_entry_launch("/work/app", "x");
    EXPECT_EQ(first.flags, "--mcp-config " + shlex::quote(mcp_config_path("/work/app")));
    EXPECT_EQ(first.environment, (std::map<std::string, std::string>{{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}}));
    EXPECT_TRUE(fs::exists(mcp_config_path("/work/app")));
    // Changing the returned environment must not reach the next caller: the second launch still
    // has one variable, not two.
    first.environment["X"] = "y";
    EXPECT_THAT(claude.hub_entry_launch("/work/app").environment, ::testing::SizeIs(1));
}

// The reason has to fit on one line of pure ASCII, so line breaks, tabs, DEL and non-ASCII
// characters are escaped, while the slash stays as it is. U+1F600 lies above U+FFFF and becomes
// the surrogate pair d83d, de00. The spaces after colons and commas are part of the comparison
// too.
TEST_F(ClaudeAgentTest, DeniesAToolUseWithOneAsciiLine) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(claude.emit_denial("no \"edits\" in C:\\src\n\tcaf\u00e9 \U0001F600 a/b \x7f", out, err), 0);
    EXPECT_EQ(out.str(),
              "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"deny\", "
              "\"permissionDecisionReason\": \"no \\\"edits\\\" in C:\\\\src\\n\\tcaf\\u00e9 \\ud83d\\ude00 a/b "
              "\\u007f\"}}\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(ClaudeAgentTest, AnswersItsConstantsAndTables) {
    EXPECT_EQ(claude.name(), "claude");
    EXPECT_EQ(claude.capabilities(), CLAUDE_CAPABILITIES);
    EXPECT_EQ(claude.ready_marker(), "\u276f");
    EXPECT_EQ(claude.guard_hook_matcher(), "AskUserQuestion|Edit|MultiEdit|NotebookEdit|Write");
    EXPECT_EQ(claude.interrupt_key(), "escape");
    EXPECT_EQ(claude.exit_text(), "/exit");
    EXPECT_EQ(claude.new_session_text(), "/new");
    EXPECT_EQ(claude.list_models(), std::nullopt);
    // An empty answer agrees with the "no in-session retune" entry expected in the degradations
    // below.
    EXPECT_TRUE(claude.retune_text("opus", "high").empty());
    EXPECT_TRUE(degradations(claude).empty() == false);
    EXPECT_THAT(degradations(claude), ElementsAre(HasSubstr("claude: no cross-session inbox"),
                                                  HasSubstr("claude: no in-session retune")));

    // Without a prompt file the role is called as a slash command. With one the prefix is empty,
    // because the launch line already hands over the file through --append-system-prompt-file.
    EXPECT_EQ(claude.prompt_prefix("planner", std::nullopt), "/planner ");
    EXPECT_EQ(claude.prompt_prefix("planner", "p.md"), "");

    // Event names are matched with their case, so "stop" gives no verdict although "Stop" means
    // idle. No verdict is a result of its own, distinct from busy and idle.
    EXPECT_EQ(claude.turn_verdict("UserPromptSubmit"), "busy");
    EXPECT_EQ(claude.turn_verdict("Stop"), "idle");
    EXPECT_EQ(claude.turn_verdict("SessionEnd"), "idle");
    EXPECT_EQ(claude.turn_verdict("stop"), std::nullopt);
    EXPECT_EQ(claude.turn_verdict("Notification"), std::nullopt);

    // A missing, null or empty path reads as "". A value of another type is not dropped but given
    // as its JSON text, so the array becomes ["/a"].
    EXPECT_EQ(claude.write_path({{"file_path", "/a/b.txt"}}), "/a/b.txt");
    EXPECT_EQ(claude.write_path({{"file_path", ""}}), "");
    EXPECT_EQ(claude.write_path({{"file_path", nullptr}}), "");
    EXPECT_EQ(claude.write_path({{"path", "/a"}}), "");
    EXPECT_EQ(claude.write_path({{"file_path", Json::array({"/a"})}}), "[\"/a\"]");
    EXPECT_THAT(claude.write_paths({{"file_path", "/a"}}), ElementsAre("/a"));
}

TEST_F(ClaudeAgentTest, FindsItsProgramAndCommandDirectories) {
    // The same agent must answer differently after the program is hidden, so the result of the
    // first lookup may not be kept.
    sandbox.install_fake("claude");
    EXPECT_TRUE(claude.is_installed());
    sandbox.hide_program("claude");
    EXPECT_FALSE(claude.is_installed());

    ::setenv("CLAUDE_CONFIG_DIR", "/etc/other-claude", 1);
    // The configured directory comes first and the one under the home directory still follows; the
    // variable does not replace it.
    EXPECT_THAT(claude.command_dirs(),
                ElementsAre("/etc/other-claude/commands", (sandbox.home() / ".claude/commands").string()));
}

TEST_F(ClaudeAgentTest, ReadsTheSessionTranscriptFromTheOffsetItIsGiven) {
    const std::string line =
        R"({"type": "assistant", "message": {"id": "m1", "model": "opus", "usage": {"input_tokens": 5, )"
        R"("output_tokens": 7, "cache_read_input_tokens": 2}}})"
        "\n";
    // The call below gives only a session id and no project, so the file has to be found by its
    // name, sess-1.jsonl, inside a project directory.
    sandbox.write_file("home/.claude/projects/-work-app/sess-1.jsonl", line);

    const auto slice = claude.usage_since({.session_id = "sess-1", .offset = 0});
    ASSERT_TRUE(slice);
    // The new offset counts bytes and includes the closing line break, so the next read starts
    // exactly at the following line.
    EXPECT_EQ(slice->offset, static_cast<std::int64_t>(line.size()));
    // The transcript has no count for cache writes, and the missing number reads as 0.
    EXPECT_EQ(slice->calls, (std::vector<Usage>{{.message_id = "m1", .model = "opus", .input = 5, .output = 7,
                                                 .cache_read = 2, .cache_write = 0}}));
    // Reading from the end gives a slice with no calls, whereas an unknown session gives no slice
    // at all. Callers can thus tell "nothing new" from "no transcript".
    EXPECT_EQ(claude.usage_since({.session_id = "sess-1", .offset = slice->offset})->calls, std::vector<Usage>{});
    EXPECT_EQ(claude.usage_since({.session_id = "no-such-session"}), std::nullopt);
}

}  // namespace
}  // namespace zembrel::agents
