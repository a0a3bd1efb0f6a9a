/*
 * Checks how a role, its session and an agent command become a started pane. launch_command_text()
 * builds one shell line of exports and the wrapped agent command, write_launch_script() stores it
 * in the session's marker directory, and the pane's shell sources that file. launch_spec() gives
 * an argument vector, a folder and a variable list instead of shell text. PATH, ZEMBREL_AGENT and
 * the worktree marker on disk feed the pane environment, so they have to be set before the call
 * they affect. The last test takes the script through a real tmux pane.
 */
#include "zembrel/backends/common/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_agent.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/tiers/session.hpp"

namespace zembrel::backends::common {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::agent_events;
using testing::eventually;
using testing::ScriptedAgent;

class CommonLaunch : public testing::SandboxTest {
protected:
    std::string dir(const std::string& relative) {
        const std::string path = (sandbox.root() / relative).string();
        files::make_dirs(path);
        return path;
    }

    LaunchCommandArgs planner(const std::string& root, const std::string& instance) {
        return {.pane = {.root = root,
                         .role = "planner",
                         .instance = instance,
                         .think = true,
                         .saver = false,
                         .max_items = 20,
                         .backend_name = "tmux"},
                .command = "claude --model claude-opus-4"};
    }
};

TEST_F(CommonLaunch, PlannerLaunchScriptHoldsTheLaunchLineByteForByte) {
    const std::string root = dir("work/app");
    // This directory is already on the PATH set below, so the launch line must repeat that PATH
    // unchanged instead of putting the directory in front a second time.
    const std::string launchers = paths::dirname(process::current_executable());
    ::setenv("PATH", ("/usr/bin:" + launchers).c_str(), 1);
    const std::string text = launch_command_text(planner(root, "0123abcd"));
    const std::string path = write_launch_script(root, "0123abcd", "planner", text);

    const std::string marker_dir = state::session_marker_dir(root, "0123abcd");
    EXPECT_EQ(path, marker_dir + "/launch-planner.sh");
    // The wrapper at the end records a process id before it runs the agent. It removes a leftover
    // file first because `set -C` makes the redirect refuse an existing one, and `umask 077` keeps
    // the new file to its owner. `$$` names the outer `sh` even inside the subshell. `trap : INT
    // QUIT` lets that shell outlive Ctrl-C, while the agent starts with the default handling,
    // which an ignored signal would not give it. After the shift, `$1` is the agent command.
    EXPECT_EQ(files::read_text(path).value(),
              "clear && cd " + root + " && export ZEMBREL_ROOT=" + root + " && export ZEMBREL_ORIGIN_ROOT=" + root +
                  " && export ZEMBREL_ROLE=planner && export ZEMBREL_INSTANCE=0123abcd && export ZEMBREL_MARKER_DIR=" +
                  marker_dir +
                  " && export ZEMBREL_MAX_ITEMS=20 && export ZEMBREL_THINK=1 && export ZEMBREL_SAVER=0 && export "
                  "ZEMBREL_TERMINAL=tmux && export ZEMBREL_AGENT=claude && export PATH=/usr/bin:" +
                  launchers + " && sh -c 'p=$1; shift; rm -f -- \"$p\" && (umask 077; set -C; echo $$ >\"$p\"); trap : INT QUIT; eval \"$1\"' sh " +
                  marker_dir + "/planner.agent-pid 'claude --model claude-opus-4'\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);  // sourced, never executed
}

// The program a report names is the agent's, never a word of the settings a launch puts ahead of it.
TEST(LaunchedProgram, IsTheFirstWordAfterTheSettingsAheadOfIt) {
    // Both `export X=y &&` chains and bare X=y words are skipped. `=odd` has no name before the
    // sign, so it counts as the program. A line that cannot be split comes back whole, and an
    // empty one stays empty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"claude --model opus", "claude"},
        {"/opt/bin/my-claude --model opus", "/opt/bin/my-claude"},
        {"export ZEMBREL_TERMINAL=hub && export ZEMBREL_HUB_BACKEND=tmux && export ZEMBREL_MCP='a b' && claude --x",
         "claude"},
        {"FOO=1 BAR=2 codex --sandbox read-only", "codex"},
        {"'my agent' --flag", "my agent"},
        {"=odd --flag", "=odd"},
        {"claude 'unclosed", "claude 'unclosed"},
        {"", ""},
    };
    for (const auto& [command, program] : cases) EXPECT_EQ(launched_program(command), program) << command;
}

TEST_F(CommonLaunch, RefusesUnusableCommandLinesBeforeAnythingElse) {
    const std::string root = dir("app");
    struct Case {
        std::string command;
        std::string message;
    };
    const std::vector<Case> cases{
        {"claude --model .bad", "Refusing to launch 'planner': unsafe --model value '.bad'"},
        {"claude --model '-x'", "Refusing to launch 'planner': unsafe --model value '-x'"},
        {"claude --model 'a b'", "Refusing to launch 'planner': unsafe --model value 'a b'"},
        {"claude --append-system-prompt 'open", "Refusing to launch 'planner': cannot split command line: No closing quotation"},
    };
    for (const Case& c : cases) {
        // An unknown default agent would fail differently: the refusal comes before any lookup.
        ::setenv("ZEMBREL_AGENT", "no-such-agent", 1);
        LaunchCommandArgs args = planner(root, "0123abcd");
        args.command = c.command;
        try {
            launch_command_text(args);
            ADD_FAILURE() << "launched " << c.command;
        } catch (const InvalidValue& error) {
            // An unknown agent raises InvalidValue as well, so only the message tells that the
            // command line was refused first.
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_THROW(launch_spec({.pane = args.pane, .command = c.command}), InvalidValue);
    }
    // Neither refused call may leave anything on disk, not even the session's marker directory.
    EXPECT_FALSE(files::exists(launch_script_path(root, "0123abcd", "planner")));
    EXPECT_FALSE(files::exists(state::session_marker_dir(root, "0123abcd")));
}

TEST_F(CommonLaunch, PaneEnvironmentFollowsTheSession) {
    const std::string root = dir("my project");
    const std::string worktree = dir("trees/feature");
    auto env_of = [&](PaneEnvironmentArgs args) {
        const PaneEnvironment env = pane_environment(args);
        std::map<std::string, std::string> values(env.begin(), env.end());
        // Size and last entry are checked on the list, because the map would merge repeated names
        // and lose the order.
        EXPECT_EQ(env.size(), 11u);
        EXPECT_EQ(env.back().first, "PATH");
        return values;
    };
    // No instance: the empty value, the project state directory, the default agent.
    auto flat = env_of({.root = root, .role = "reviewer", .instance = "", .saver = true, .max_items = 7,
                        .backend_name = "cmux"});
    EXPECT_EQ(flat["ZEMBREL_INSTANCE"], "");
    // An empty instance leads to the same directory as no instance at all.
    EXPECT_EQ(flat["ZEMBREL_MARKER_DIR"], state::session_marker_dir(root, std::nullopt));
    EXPECT_EQ(flat["ZEMBREL_THINK"], "0");
    EXPECT_EQ(flat["ZEMBREL_SAVER"], "1");
    EXPECT_EQ(flat["ZEMBREL_MAX_ITEMS"], "7");
    EXPECT_EQ(flat["ZEMBREL_AGENT"], "claude");

    // A named agent is exported as it is, without asking the registry.
    ::setenv("ZEMBREL_AGENT", "no-such-agent", 1);
    EXPECT_EQ(env_of({.root = root, .role = "reviewer", .instance = "i1", .backend_name = "tmux",
                      .agent_name = "codex"})["ZEMBREL_AGENT"],
              "codex");
    // Without a name in the arguments the agent comes from ZEMBREL_AGENT, and that one is looked
    // up, so an unknown value throws.
    EXPECT_THROW(env_of({.root = root, .role = "reviewer", .instance = "i1", .backend_name = "tmux"}), InvalidValue);
    ::setenv("ZEMBREL_AGENT", "cursor", 1);
    // An empty agent name counts as none given.
    EXPECT_EQ(env_of({.root = root, .role = "reviewer", .instance = "i1", .backend_name = "tmux", .agent_name = ""})
                  ["ZEMBREL_AGENT"],
              "cursor");

    // A recorded worktree moves the working folder, not the origin.
    files::make_dirs(state::session_marker_dir(root, "i1"));
    // The marker ends in a line feed that must not become part of the path; the tmux test below
    // writes one without it.
    files::write_text(state::worktree_marker_path(root, "i1"), worktree + "\n");
    auto in_tree = env_of({.root = root, .role = "implementer", .instance = "i1", .backend_name = "tmux"});
    EXPECT_EQ(in_tree["ZEMBREL_ROOT"], worktree);
    EXPECT_EQ(in_tree["ZEMBREL_ORIGIN_ROOT"], root);

    // Values that need quoting stand whole in the line: split it back.
    LaunchCommandArgs args = planner(root, "");
    // The doubled backslashes put the literal text \033 and \n into the line, for the pane's
    // printf to interpret. No real line feed gets in, so the only one is at the very end, as the
    // next checks require.
    args.banner = "printf '\\033[1mplanner\\033[0m\\n' && ";
    const std::string line = launch_command_text(args);
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const std::vector<std::string> words = shlex::split(line);
    // The root contains a space, so it comes back as a single word only if it was quoted.
    EXPECT_THAT(std::vector<std::string>(words.begin(), words.begin() + 6),
                ElementsAre("clear", "&&", "cd", root, "&&", "export"));
    EXPECT_THAT(words, ::testing::Contains("ZEMBREL_ORIGIN_ROOT=" + root));
    EXPECT_THAT(words, ::testing::Contains("ZEMBREL_INSTANCE="));
    EXPECT_THAT(line, HasSubstr("&& export ZEMBREL_AGENT=cursor && export PATH="));
    EXPECT_THAT(line, HasSubstr(" && printf '\\033[1mplanner\\033[0m\\n' && sh -c "));
}

TEST_F(CommonLaunch, AHubWorkerIsToldTheHubsBackendAheadOfItsAgentAndAPaneIsNot) {
    const std::string root = dir("project");
    auto names_of = [](const PaneEnvironment& env) {
        std::vector<std::string> names;
        for (const auto& entry : env) names.push_back(entry.first);
        return names;
    };
    const PaneEnvironmentArgs pane{.root = root, .role = "reviewer", .instance = "i1", .backend_name = "tmux"};
    // pane_variables() stops at the agent; PATH is added after these ten by pane_environment().
    EXPECT_THAT(names_of(pane_variables(pane)),
                ElementsAre("ZEMBREL_ROOT", "ZEMBREL_ORIGIN_ROOT", "ZEMBREL_ROLE", "ZEMBREL_INSTANCE", "ZEMBREL_MARKER_DIR",
                            "ZEMBREL_MAX_ITEMS", "ZEMBREL_THINK", "ZEMBREL_SAVER", "ZEMBREL_TERMINAL", "ZEMBREL_AGENT"));
    PaneEnvironmentArgs worker = pane;
    worker.backend_name = "hub";
    worker.hub_backend = "cmux";
    const PaneEnvironment env = pane_variables(worker);
    ASSERT_EQ(env.size(), 11u);
    EXPECT_EQ(env[8], (std::pair<std::string, std::string>{"ZEMBREL_TERMINAL", "hub"}));
    // The extra variable takes index 9 and pushes ZEMBREL_AGENT to 10, so code that reads this
    // list by position depends on whether `hub_backend` is set.
    EXPECT_EQ(env[9], (std::pair<std::string, std::string>{"ZEMBREL_HUB_BACKEND", "cmux"}));
    EXPECT_EQ(env[10], (std::pair<std::string, std::string>{"ZEMBREL_AGENT", "claude"}));
}

TEST_F(CommonLaunch, PaneSearchPathPutsTheLaunchersFirstUnlessTheyAreOnItAlready) {
    struct Case {
        std::string current;
        std::string expected;
    };
    // Entries are compared whole, with a trailing slash ignored: `/opt/zb/bin/` counts as present,
    // while `/opt/zb` and `/opt/zb/bin2` do not. A present entry keeps its place and the text
    // stays as it was. Empty entries are kept, so `::/usr/bin` gains one more colon from the join.
    // An empty PATH falls back to `/usr/bin:/bin`.
    const std::vector<Case> cases{
        {"/usr/bin:/bin", "/opt/zb/bin:/usr/bin:/bin"},
        {"/usr/bin:/opt/zb/bin", "/usr/bin:/opt/zb/bin"},
        {"/opt/zb/bin/:/usr/bin", "/opt/zb/bin/:/usr/bin"},
        {"/opt/zb:/opt/zb/bin2", "/opt/zb/bin:/opt/zb:/opt/zb/bin2"},
        {"::/usr/bin", "/opt/zb/bin:::/usr/bin"},
        {"", "/opt/zb/bin:/usr/bin:/bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(pane_search_path(c.current, "/opt/zb/bin"), c.expected) << c.current;

    // The pane's PATH is this process's, with the running executable's directory first.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("ZEMBREL_AGENT", "claude", 1);
    const PaneEnvironment env = pane_environment({.root = dir("p"), .role = "planner", .instance = "i1", .backend_name = "tmux"});
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{
                              "PATH", paths::dirname(process::current_executable()) + ":/usr/bin:/bin"}));
}

TEST_F(CommonLaunch, LaunchScriptAlwaysEndsInOneLineFeedAndIsReplacedWhole) {
    const std::string root = dir("app");
    struct Case {
        std::string text;
        std::string content;
    };
    // A line feed is added only where the text does not end in one, and a carriage return inside
    // is kept. All cases write to the same path, and the empty text follows a longer one, so a
    // write that did not replace the old content would show up as leftover text.
    const std::vector<Case> cases{{"echo hi", "echo hi\n"}, {"echo hi\n", "echo hi\n"}, {"", "\n"},
                                  {"a\r\nb", "a\r\nb\n"}};
    for (const Case& c : cases) {
        const std::string path = write_launch_script(root, "i9", "reviewer", c.text);
        EXPECT_EQ(files::read_text(path).value(), c.content);
    }
}

TEST_F(CommonLaunch, PersonaPromptFileAndReadOnlyReachTheAdapter) {
    // Renders what it is handed as plain words after the command, so the expected strings below
    // show exactly which options reached the adapter.
    ScriptedAgent agent;
    const std::string prompts = (sandbox.home() / ".ai" / "prompts").string();
    // The path is worked out whether or not the file exists; it is created only further down.
    EXPECT_EQ(role_prompt_file("planner"), prompts + "/planner.prompt.md");

    // No prompt file yet: the adapter gets none; the prefix still comes.
    EXPECT_EQ(command_with_baked_persona(agent, "implementer", "claude --model m",
                                         {.instance = "i1", .root = "/p", .tools = std::vector<std::string>{"Read", "Bash"}}),
              "claude --model m role=implementer instance=i1 root=/p tools=Read,Bash isolate autocompact=250000");
    EXPECT_EQ(role_prompt_prefix(agent, "planner"), "/planner ");

    files::make_dirs(prompts);
    files::write_text(prompts + "/planner.prompt.md", "persona");
    // With the file in place its path is handed on. `isolate` is on unless it is turned off, as
    // the first command shows. The planner also gets `ro` and a lower autocompact value than the
    // implementer.
    EXPECT_EQ(command_with_baked_persona(agent, "planner", "claude", {.isolate = false}),
              "claude role=planner prompt=" + prompts + "/planner.prompt.md ro autocompact=200000");
    EXPECT_EQ(role_prompt_prefix(agent, "planner"), "/planner from " + prompts + "/planner.prompt.md ");
}

TEST_F(CommonLaunch, TitlesStateDirsAndLaunchTunes) {
    // Without a session name, or with an empty one, the first eight characters of the instance
    // stand in; a shorter instance is used whole, and an empty one leaves nothing before the
    // separator.
    EXPECT_EQ(display_title(std::nullopt, "0123456789abcdef", "planner"), "01234567 \u00b7 planner");
    EXPECT_EQ(display_title("fix-login", "0123456789abcdef", "planner"), "fix-login \u00b7 planner");
    EXPECT_EQ(display_title("", "0123456789abcdef", "planner"), "01234567 \u00b7 planner");
    EXPECT_EQ(display_title(std::nullopt, "abc", "planner"), "abc \u00b7 planner");
    EXPECT_EQ(display_title(std::nullopt, "", "planner"), " \u00b7 planner");

    ::setenv("XDG_STATE_HOME", "~/state", 1);
    // The tilde is taken literally and not expanded. An empty variable counts as unset and falls
    // back to the home directory.
    EXPECT_EQ(backend_state_dir("cmux"), "~/state/zembrel/cmux");
    ::setenv("XDG_STATE_HOME", "", 1);
    EXPECT_EQ(backend_state_dir("cmux"), (sandbox.home() / ".local/state/zembrel/cmux").string());

    // The launch tune is the template command's model and effort, kept per named session only.
    const std::string root = dir("app");
    record_launch_tune(root, "i1", "planner", "claude --model claude-opus-4 --effort high --permission-mode auto");
    EXPECT_EQ(tiers::read_pane_tune({.root = root, .instance = "i1"}, "planner"),
              (tiers::PaneTune{{"model", "claude-opus-4"}, {"effort", "high"}}));
    // A new record replaces the old one whole: this command names no effort, so the earlier `high`
    // must be gone.
    record_launch_tune(root, "i1", "planner", "claude --model claude-sonnet-4");
    EXPECT_EQ(tiers::read_pane_tune({.root = root, .instance = "i1"}, "planner"),
              (tiers::PaneTune{{"model", "claude-sonnet-4"}}));
    // Without an instance or without a root there is no session to store the tune under, so both
    // calls must write nothing, neither for session i1 nor at project level.
    record_launch_tune(root, "", "reviewer", "claude --model claude-opus-4");
    record_launch_tune(std::nullopt, "i1", "reviewer", "claude --model claude-opus-4");
    EXPECT_TRUE(tiers::read_pane_tune({.root = root, .instance = "i1"}, "reviewer").empty());
    EXPECT_FALSE(files::exists(state::pane_tune_path(root)));
}

TEST_F(CommonLaunch, LaunchSpecSplitsTheBakedCommandAndCarriesThePaneEnvironment) {
    const std::string root = dir("app");
    const LaunchSpec spec = launch_spec({.pane = {.root = root, .role = "reviewer", .instance = "i2",
                                                  .backend_name = "tmux", .agent_name = "claude"},
                                         .command = "claude --model 'claude-opus-4'",
                                         .isolate = false});
    // Built with the same options as the spec, `isolate` included, since a difference there would
    // change the baked command and so the argument vector.
    const std::string baked = command_with_baked_persona(*agents::get_agent("claude"), "reviewer",
                                                         "claude --model 'claude-opus-4'",
                                                         {.instance = "i2", .root = root, .isolate = false});
    EXPECT_EQ(spec.argv, shlex::split(baked));
    EXPECT_THAT(std::vector<std::string>(spec.argv.begin(), spec.argv.begin() + 3),
                ElementsAre("claude", "--model", "claude-opus-4"));
    EXPECT_EQ(spec.cwd, root);
    ASSERT_EQ(spec.env.size(), 11u);
    EXPECT_EQ(spec.env[9], (std::pair<std::string, std::string>{"ZEMBREL_AGENT", "claude"}));
    EXPECT_EQ(spec.env[10].first, "PATH");
}

// The whole road in a real tmux pane: the pane's shell sources the script and the agent starts
// in the worktree with the ten variables.
TEST_F(CommonLaunch, SourcingTheScriptInATmuxPaneStartsTheAgentWithThePaneEnvironment) {
    sandbox.install_fake("claude");
    // The log path goes into the environment before the tmux session is created, so that the
    // pane's shell and the fake agent inherit it.
    const std::string log = (sandbox.root() / "agent.jsonl").string();
    ::setenv("FAKE_AGENT_LOG", log.c_str(), 1);
    const std::string root = dir("my app");
    const std::string worktree = dir("tree");
    files::make_dirs(state::session_marker_dir(root, "feed01"));
    files::write_text(state::worktree_marker_path(root, "feed01"), worktree);

    // A login shell resets PATH, so the stand-in is named by its path.
    const std::string claude = (sandbox.bin_dir() / "claude").string();
    LaunchCommandArgs args = planner(root, "feed01");
    args.command = shlex::quote(claude) + " --model claude-opus-4";
    const std::string text = launch_command_text(args);
    const std::string path = write_launch_script(root, "feed01", "planner", text);
    ASSERT_EQ(sandbox.tmux("new-session", "-d", "-s", "launch", "-x", "120", "-y", "30").status, 0);
    // `-l` sends the text as it is, without looking for key names in it. Enter must be a key
    // press, so it needs a call of its own.
    ASSERT_EQ(sandbox.tmux("send-keys", "-t", "launch", "-l", source_command(path)).status, 0);
    ASSERT_EQ(sandbox.tmux("send-keys", "-t", "launch", "Enter").status, 0);

    // The agent starts some time after the key press, so the log is polled. The test has to stop
    // here on failure, because back() on an empty list is undefined; the pane's screen is printed
    // to show what the shell said.
    ASSERT_TRUE(eventually([&] { return !agent_events(log, "start").empty(); }, 20))
        << sandbox.tmux("capture-pane", "-p", "-t", "launch").out;
    const nlohmann::ordered_json start = agent_events(log, "start").back();
    EXPECT_EQ(start["cwd"], worktree);
    EXPECT_EQ(start["argv"], nlohmann::ordered_json({claude, "--model", "claude-opus-4"}));
    const nlohmann::ordered_json& env = start["env"];
    const std::vector<std::pair<std::string, std::string>> expected{
        {"ZEMBREL_ROOT", worktree},
        {"ZEMBREL_ORIGIN_ROOT", root},
        {"ZEMBREL_ROLE", "planner"},
        {"ZEMBREL_INSTANCE", "feed01"},
        {"ZEMBREL_MARKER_DIR", state::session_marker_dir(root, "feed01")},
        {"ZEMBREL_MAX_ITEMS", "20"},
        {"ZEMBREL_THINK", "1"},
        {"ZEMBREL_SAVER", "0"},
        {"ZEMBREL_TERMINAL", "tmux"},
        {"ZEMBREL_AGENT", "claude"},
    };
    // The default makes a variable that never reached the agent fail as a mismatch under its own
    // name.
    for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<unset>"), value) << name;
}

}  // namespace
}  // namespace zembrel::backends::common
