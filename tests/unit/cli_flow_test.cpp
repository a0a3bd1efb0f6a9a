// The main command's flow with a recording backend: option adjustments, the order of the
// listings, backend resolution and the build entry, the restore listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_console.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/cli/restore.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordingBackend;
using testing::SandboxTest;
using testing::ScriptedConsole;

// Tells an unset variable (none) from one set to an empty string. The value is copied because a
// later setenv may invalidate the pointer getenv gave.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Parses and then applies the adjustments that need no backend. The retired alias is resolved
// before any test applies hub mode, which matters there: "native" has to be the default by then
// for the hub template to take its place.
argparse::Namespace adjusted(const std::vector<std::string>& args) {
    argparse::Namespace options = build_parser().parse_args(args);
    _apply_manual_override(options);
    _apply_retired_template_alias(options);
    return options;
}

TEST(CliOptions, ManualTurnsThinkOffAndRetiredTemplatesBuildTheDefault) {
    struct Case {
        std::vector<std::string> args;
        bool think;
        bool auto_handoff;
        std::string template_;
        bool warned;
    };
    // --manual wins over an explicit --think and also turns the automatic handoff off. Retired
    // names are matched by exact case: "Native" passes through unchanged and without a warning, as
    // this step does not check whether a template exists.
    const std::vector<Case> cases{
        {{}, true, true, "default", false},
        {{"--manual"}, false, false, "default", false},
        {{"--manual", "--think"}, false, false, "default", false},
        {{"--template", "supervised"}, true, true, "default", true},
        {{"--template", "native"}, true, true, "default", true},
        {{"--template", "Native"}, true, true, "Native", false},
        {{"--template", "default"}, true, true, "default", false},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        const argparse::Namespace o = adjusted(c.args);
        EXPECT_EQ(o.flag("think"), c.think) << c.args.size();
        EXPECT_EQ(o.flag("auto_handoff"), c.auto_handoff);
        EXPECT_EQ(o.text("template"), c.template_);
        EXPECT_EQ(logs.lines.size(), c.warned ? 1u : 0u);
    }
    LogCapture logs;
    // A separate capture checks the wording, since the table only counts the warnings.
    adjusted({"--template", "native"});
    EXPECT_THAT(logs.lines, ElementsAre("--template native is retired and now just builds default; pass --template "
                                        "default (or drop --template) to silence this warning."));
}

TEST_F(SandboxTest, HubModeChoosesTheHubTemplateAndTheInnerBackend) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> terminal;  // ZEMBREL_TERMINAL before
        std::string template_;
        std::string inner;
    };
    // The inner backend is chosen by rank: --tmux, then --cmux, then ZEMBREL_TERMINAL, then the
    // built-in default. With "tmux" in the environment and --cmux given, the result is "cmux". The
    // hub template only replaces the default one, so "mine" stays.
    const std::vector<Case> cases{
        {{"--hub"}, std::nullopt, "hub", std::string(config::DEFAULT_TERMINAL_BACKEND)},
        {{"--hub", "--template", "mine"}, std::nullopt, "mine", std::string(config::DEFAULT_TERMINAL_BACKEND)},
        {{"--hub", "--template", "native"}, std::nullopt, "hub", std::string(config::DEFAULT_TERMINAL_BACKEND)},
        {{"--hub", "--tmux", "--cmux"}, std::nullopt, "hub", "tmux"},
        {{"--hub", "--cmux"}, "tmux", "hub", "cmux"},
        {{"--hub"}, "tmux", "hub", "tmux"},
    };
    ::unsetenv("ZEMBREL_HUB_BACKEND");
    for (const Case& c : cases) {
        // Every case sets or clears the variable, so that no value leaks in from the case before.
        if (c.terminal) ::setenv("ZEMBREL_TERMINAL", c.terminal->c_str(), 1);
        else ::unsetenv("ZEMBREL_TERMINAL");
        argparse::Namespace o = adjusted(c.args);
        _apply_hub_mode(o);
        EXPECT_EQ(o.text("template"), c.template_);
        EXPECT_EQ(o.text("hub_backend"), c.inner);
        // The choice stays in the options: this process's environment is left as inherited.
        EXPECT_EQ(env("ZEMBREL_TERMINAL"), c.terminal);
        EXPECT_EQ(env("ZEMBREL_HUB_BACKEND"), std::nullopt);
    }
    // ZEMBREL_TERMINAL=hub already: the configured-backend reader refuses, nothing is chosen.
    ::setenv("ZEMBREL_TERMINAL", "hub", 1);
    argparse::Namespace o = adjusted({"--hub"});
    EXPECT_THROW(_apply_hub_mode(o), InvalidValue);
    // The throw comes before the option is stored, so a refused choice leaves no half-made result
    // behind.
    EXPECT_FALSE(o.contains("hub_backend"));
}

// A recording backend that leaves its calls behind when the main command drops it.
class KeptBackend : public RecordingBackend {
public:
    // The sink is held by reference and written at destruction, so it has to outlive the backend.
    // Here it is a member of the fixture.
    explicit KeptBackend(std::vector<std::string>& sink) : sink_(sink) {}
    // The command owns the backend and destroys it before a test can look at it, so the calls are
    // copied out at the last moment. This is an assignment, not an append: the sink holds the
    // calls of the backend destroyed last, and it stays stale while one is alive.
    ~KeptBackend() override { sink_ = calls; }

private:
    std::vector<std::string>& sink_;
};

// Runs the main command against a recording backend and a scripted console.
class FlowTest : public SandboxTest {
protected:
    // Replaces the services through which the command reaches a backend, the restorable sessions
    // and the console, so that a run touches no real terminal. The lambdas capture this fixture,
    // so what a test sets in the members later takes effect at the next run.
    void SetUp() override {
        ::setenv("ZEMBREL_AGENT", "claude", 1);
        // The flows, not the first start's asset sync (tested on its own).
        ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "1", 1);
        root = (sandbox.root() / "proj").string();
        files::make_dirs(root);
        services.get_backend = [this](const backends::SelectionRequest& request) {
            requested.push_back(request.name.value_or("<none>") +
                                (request.hub_backend ? "(" + *request.hub_backend + ")" : ""));
            server_environment = request.server_environment;
            // Made ahead of the throws, so a refused request also destroys a backend, which
            // overwrites calls with its own record.
            auto made = std::make_unique<KeptBackend>(calls);
            // The more specific failure is tested first; otherwise the plain one below would catch
            // both settings.
            if (fail_with && fail_unavailable) throw BackendUnavailableError(*fail_with);
            if (fail_with) throw InvalidValue(*fail_with);
            return made;
        };
        // Restoring gets its backend here and adds nothing to requested, so an empty requested
        // shows that the normal selection was not used.
        services.restore_backend = [this] {
            return std::make_unique<KeptBackend>(calls);
        };
        services.list_restorable = [this](backends::TerminalBackend&) {
            // No value stands for a failing query, while an empty list stands for a query that
            // found no sessions.
            if (!restorable) throw BackendUnavailableError("tmux timed out");
            return *restorable;
        };
        services.console = &console;
    }

    // Puts the program name in front, as main expects it at index 0. A run that ends by throwing
    // ExitRequest and one that returns give their status the same way, so tests need not know
    // which of the two happened.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "zembrel");
        try {
            return main(args, services);
        } catch (const ExitRequest& request) {
            return request.status;
        }
    }

    std::string root;
    Services services;
    ScriptedConsole console;
    std::vector<std::string> requested;
    // Overwritten by each request and not cleared between runs.
    std::map<std::string, std::string> server_environment;  // of the last request
    std::vector<std::string> calls;  // of the last backend the run made
    std::optional<std::string> fail_with;
    bool fail_unavailable = false;
    // Starts as an empty list, so a restore succeeds with nothing to show unless a test changes
    // it.
    std::optional<std::vector<RestorableWorkspace>> restorable = std::vector<RestorableWorkspace>{};
};

TEST_F(FlowTest, BuildsThroughTheChosenBackendHandingTheRunsAgentToWhatItStarts) {
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    ::unsetenv("ZEMBREL_CLAUDE_BINARY");
    // --ai names a program that must be there: it is looked up before anything is built.
    sandbox.install_program("claudemax", "/bin/true");
    LogCapture logs;
    // The options disagree with the environment on purpose: --agent says claude while
    // ZEMBREL_AGENT says codex, and the option has to win for what the build starts.
    EXPECT_EQ(run({"--root", root, "--tmux", "--agent", "claude", "--ai", "claudemax", "--no-watchdog",
                   "--base-branch", "develop"}),
              0);
    EXPECT_THAT(requested, ElementsAre("tmux"));
    // The order is part of the contract: the command looks for an existing workspace first, builds
    // when there is none, and then lists the windows and brings the new instance's window forward.
    EXPECT_THAT(calls, ElementsAre("run", "find_workspace " + root, "build_workspace " + root + " default",
                                            "list_windows", "activate_window instance-1"));
    // The terminal server the build may start is handed the run's agent and Claude program; this
    // process keeps the environment it inherited.
    EXPECT_EQ(server_environment, (std::map<std::string, std::string>{{"ZEMBREL_AGENT", "claude"},
                                                                      {"ZEMBREL_CLAUDE_BINARY", "claudemax"}}));
    EXPECT_EQ(env("ZEMBREL_AGENT"), "codex");
    EXPECT_EQ(env("ZEMBREL_CLAUDE_BINARY"), std::nullopt);
    // The markers are kept per root and instance. The base branch is stored as given with an LF
    // added, and thinking, which is on unless turned off, is recorded as "autonomous".
    EXPECT_EQ(files::read_text(state::base_branch_marker_path(root, "instance-1")), "develop\n");
    EXPECT_EQ(files::read_text(state::think_marker_path(root, "instance-1")), "autonomous\n");
    EXPECT_EQ(console.output.str(), "");
}

TEST_F(FlowTest, RefusalsBeforeAnyBackendEndWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::vector<std::string> requested;
    };
    // The first case has two faults and reports the template alone, so that check comes before the
    // one on the two backend flags. The slash after "file" is dropped in the message. The path
    // with control characters is refused for them although the folder does not exist either, so
    // that check precedes the one for existence, and the message shows the characters escaped.
    const std::vector<Case> cases{
        {{"--template", "nosuch", "--tmux", "--cmux"}, "Unknown template 'nosuch'. Known templates: default, hub", {}},
        {{"--tmux", "--cmux"}, "--tmux and --cmux are mutually exclusive.", {}},
        {{"--agent", "nosuch"}, "Unknown agent 'nosuch'. Known agents: claude, cursor, codex", {}},
        {{"watchdog", "--resume-after", "-0.5"}, "--resume-after must not be negative.", {}},
        {{"--root", "ROOT/missing", "--tmux"},
         "Cannot open a workspace in 'ROOT/missing': no such directory (run zembrel in the project folder, or name "
         "it with --root)",
         {}},
        {{"--root", "ROOT/file/", "--tmux"},
         "Cannot open a workspace in 'ROOT/file': not a directory (run zembrel in the project folder, or name it "
         "with --root)",
         {}},
        // The watchdog claims a state directory named after its folder: refused the same way.
        {{"watchdog", "--root", "ROOT/missing"},
         "Cannot watch 'ROOT/missing': no such directory (run the watchdog in the workspace folder, or name it with "
         "--root)",
         {}},
        {{"watchdog", "--root", "ROOT/file"},
         "Cannot watch 'ROOT/file': not a directory (run the watchdog in the workspace folder, or name it with --root)",
         {}},
        // Started by hand, it watches the live workspace: none is up.
        {{"watchdog", "--root", "ROOT"},
         "No live workspace for 'ROOT' - nothing changed. Start it with 'zembrel' in that folder (or name it with "
         "--root), or name a past session with --instance <id>.",
         {}},
        {{"watchdog", "--root", "ROOT/\x1b]0;x\x07\r"},
         "Refusing to watch 'ROOT/\\x1b]0;x\\x07\\r': the folder's path holds control characters. Rename the folder "
         "and run zembrel there again.",
         {}},
    };
    files::write_text(root + "/file", "not a folder\n");
    // Replaces the first ROOT only, which is enough while no text in the table holds it twice. The
    // real path is not known until SetUp has run, so the table cannot contain it.
    const auto rooted = [this](std::string text) {
        if (const auto at = text.find("ROOT"); at != std::string::npos) text.replace(at, 4, root);
        return text;
    };
    for (const Case& c : cases) {
        LogCapture logs;
        requested.clear();
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(rooted(arg));
        EXPECT_EQ(run(args), 1) << c.error;
        // Exactly one line is logged, so a refusal does not go on to a second complaint.
        EXPECT_THAT(logs.lines, ElementsAre(rooted(c.error)));
        EXPECT_EQ(requested, c.requested);
    }
    // Nothing was written for the refused folders: no state directory, no backend run.
    EXPECT_FALSE(files::exists((sandbox.state_home() / "projects").string()));
    // A backend that had run would have left its calls here when it was destroyed.
    EXPECT_TRUE(calls.empty());

    // From here on the selection itself fails. Its message has to reach the log unchanged, with
    // nothing put in front.
    fail_with = "Unknown terminal backend 'x'. Known backends: tmux, cmux";
    LogCapture logs;
    EXPECT_EQ(run({"--no-watchdog"}), 1);
    EXPECT_THAT(logs.lines, ElementsAre(*fail_with));

    fail_with = "No cmux backend in this build; choose the tmux backend with --tmux";
    // The same outcome is required for the other exception type: status 1 and the bare message.
    fail_unavailable = true;
    LogCapture unavailable;
    EXPECT_EQ(run({"--no-watchdog"}), 1);
    EXPECT_THAT(unavailable.lines, ElementsAre(*fail_with));
}

TEST_F(FlowTest, HubModeAsksForTheHubOverItsInnerBackend) {
    ::unsetenv("ZEMBREL_TERMINAL");
    ::unsetenv("ZEMBREL_HUB_BACKEND");
    // The pair --tmux and --cmux is refused in a plain run but accepted with --hub, where --tmux
    // takes the place of the inner backend.
    EXPECT_EQ(run({"--root", root, "--hub", "--tmux", "--cmux", "--no-watchdog"}), 0);
    EXPECT_THAT(requested, ElementsAre("hub(tmux)"));
    // The hub choice travels to the started server as two variables: the terminal is "hub", and
    // the backend below it is named separately. The command's own environment stays without them.
    EXPECT_EQ(server_environment, (std::map<std::string, std::string>{{"ZEMBREL_AGENT", "claude"},
                                                                      {"ZEMBREL_HUB_BACKEND", "tmux"},
                                                                      {"ZEMBREL_TERMINAL", "hub"}}));
    EXPECT_EQ(env("ZEMBREL_TERMINAL"), std::nullopt);
    EXPECT_THAT(calls, ::testing::Contains("build_workspace " + root + " hub"));
}

TEST_F(FlowTest, AFailedBuildIsReportedWithTheRootAsTyped) {
    // A plain file is put where the state home should be, so making a directory below it fails
    // even for a user with full rights.
    files::write_text(sandbox.root().string() + "/file", "");
    LogCapture logs;
    // The state directory cannot be made below a file.
    ::setenv("ZEMBREL_STATE_HOME", (sandbox.root() / "file").c_str(), 1);
    EXPECT_EQ(run({"--root", root + "/.", "--no-watchdog"}), 1);
    ASSERT_FALSE(logs.lines.empty());
    // Only the first line of the last entry is compared, as the text after it depends on the
    // failure. The root keeps its "/." because the message repeats what was typed.
    EXPECT_EQ(logs.lines.back().substr(0, logs.lines.back().find('\n')),
              "Failed to build workspace for '" + root + "/.'");
}

TEST_F(FlowTest, ListingsComeInTheirOrderAndEndTheRun) {
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    // Both listings are asked for and only the agents are printed, so that one comes first and
    // ends the run. The unknown agent is not refused here, and the default reported is the one
    // from the environment.
    EXPECT_EQ(run({"--list-agents", "--json", "--agent", "nosuch", "--list-templates"}), 0);
    EXPECT_EQ(console.output.str(), "{\"default\": \"codex\", \"source\": \"env\"}\n");
    EXPECT_TRUE(requested.empty());

    // The stream gathers the output of successive runs, so it is emptied before each one that is
    // checked.
    console.output.str("");
    EXPECT_EQ(run({"--list-templates", "--json"}), 0);
    const std::string json = console.output.str();
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins this way.
    EXPECT_EQ(json.rfind("{\"templates\": [{\"name\": \"default\", \"layout\": ", 0), 0u) << json;
    EXPECT_THAT(json, HasSubstr("}, {\"name\": \"hub\", "));
    EXPECT_THAT(json, HasSubstr("\"panes\": [{\"role\": "));
    const std::string end = "}]}], \"default\": \"default\"}\n";
    // Compares the tail. The output has to be at least as long as the expected end, or the
    // subtraction wraps around and substr throws.
    EXPECT_EQ(json.substr(json.size() - end.size()), end);

    console.output.str("");
    EXPECT_EQ(run({"--list-agents", "--agent", "claude"}), 0);
    // The plain listing marks the agent named by --agent as the default, although ZEMBREL_AGENT
    // still says codex. The sandbox provides none of the three programs.
    EXPECT_EQ(console.output.str(), "claude: not found (default)\ncursor: not found\ncodex: not found\n");

    console.output.str("");
    EXPECT_EQ(run({"--list-templates"}), 0);
    EXPECT_EQ(console.output.str().rfind("default\n  ", 0), 0u);
    EXPECT_THAT(console.output.str(), HasSubstr("\nhub\n  "));
    EXPECT_THAT(console.output.str(), HasSubstr(" [claude] "));
    EXPECT_TRUE(requested.empty());

    // The listing shows the templates as this run would build them: with its Claude program.
    ::unsetenv("ZEMBREL_CLAUDE_BINARY");
    console.output.str("");
    // The program is not created in this test: the listing puts the path into the command without
    // needing the file, while a build looks the program up.
    EXPECT_EQ(run({"--list-templates", "--ai", "/opt/claudemax"}), 0);
    EXPECT_THAT(console.output.str(), HasSubstr("\n  chief [claude] /opt/claudemax --"));
}

TEST_F(FlowTest, TemplateListingSortsByCodePointAndEscapesOnlyInJson) {
    const std::string path = (sandbox.root() / "candidate.toml").string();
    // The name "Pair" is capitalised to test the sorting: P is 0x50 and d is 0x64, so it precedes
    // "default" by code point, where an order that ignores case would put it after. The bytes c3
    // a9 are U+00E9 in UTF-8.
    files::write_text(path,
                      "[templates.Pair]\nlayout = \"default_main_left_grid_right\"\nroles = [\"implementer\"]\n"
                      "entry_role = \"implementer\"\n[templates.Pair.commands]\nimplementer = \"caf\xc3\xa9\"\n");
    EXPECT_EQ(run({"--list-templates", "--json", "--templates-path", path}), 0);
    const std::string json = console.output.str();
    // The template names no agent, which shows as null rather than as the default agent's name.
    EXPECT_EQ(json.rfind("{\"templates\": [{\"name\": \"Pair\", \"layout\": \"default_main_left_grid_right\", "
                         "\"entryRole\": \"implementer\", \"agent\": null, \"panes\": [{\"role\": \"implementer\", ",
                         0),
              0u)
        << json;
    EXPECT_THAT(json, HasSubstr("\"command\": \"caf\\u00e9\"}]}, {\"name\": \"default\""));
}

TEST_F(FlowTest, RestoreListsAndOnlyListsWithoutATerminal) {
    // Restoring takes precedence over the hub and cmux options: it still speaks of tmux sessions,
    // and neither option leaves a trace in the environment or in a request.
    EXPECT_EQ(run({"--restore", "--hub", "--cmux"}), 0);
    EXPECT_EQ(console.output.str(), "No zembrel tmux sessions found.\n");
    EXPECT_EQ(env("ZEMBREL_TERMINAL"), std::nullopt);
    EXPECT_TRUE(requested.empty());

    // The second entry has no roles, to cover the text printed in their place. Its instance is set
    // but does not appear in the listing.
    restorable = std::vector<RestorableWorkspace>{
        {.session = "zb-1c9f04ab-add-oauth-login", .workspace = "/work/shop", .instance = "", .roles = {"chief", "researcher"}},
        {.session = "zb-7e21d3c0-3f2a9c1e", .workspace = "/work/blog", .instance = "i", .roles = {}},
    };
    console.output.str("");
    EXPECT_EQ(run({"--restore"}), 0);
    EXPECT_EQ(console.output.str(),
              "[1] zb-1c9f04ab-add-oauth-login  root=/work/shop  roles=chief, researcher\n"
              "[2] zb-7e21d3c0-3f2a9c1e  root=/work/blog  roles=(none tagged)\n"
              "\n"
              "Attach with: zembrel --tmux --root <root>\n"
              "         or: tmux -L zembrel attach -t <session>\n");
    // The scripted console is no terminal unless told so, so the command prints how to attach
    // instead of asking.
    EXPECT_TRUE(console.prompts.empty());

    // Without a value the fake query throws, which has to end in status 1 and not look like an
    // empty list.
    restorable.reset();
    LogCapture logs;
    EXPECT_EQ(run({"--restore"}), 1);
    EXPECT_EQ(logs.lines.front().substr(0, logs.lines.front().find('\n')), "Failed to list restorable tmux sessions");
}

TEST(CliRestore, TheQuestionTakesOneAnswer) {
    const RestorableWorkspace a{.session = "a", .workspace = "/a", .instance = "", .roles = {}};
    const RestorableWorkspace b{.session = "b", .workspace = "/b", .instance = "", .roles = {}};
    const RestorableWorkspace c{.session = "c", .workspace = "/c", .instance = "", .roles = {}};
    struct Case {
        std::vector<RestorableWorkspace> entries;
        // No value stands for the end of input, which is different from an empty answer.
        std::optional<std::string> answer;
        std::optional<std::string> chosen;
        std::string said;
    };
    // With one entry the answer is yes unless it says no, after trimming and without regard to
    // case, so even "maybe" attaches. With several, a blank skips and numbers start at 1: " 2 "
    // picks the second, b. A sign, leading zeros and single underscores are accepted, so "1_0" is
    // 10 and out of range for three entries, while "1__0" is no number. A rejected text is quoted
    // with double quotes if it holds an apostrophe. End of input chooses nothing and ends the
    // prompt's line.
    const std::vector<Case> cases{
        {{a}, "", "a", ""},
        {{a}, "maybe", "a", ""},
        {{a}, " No ", std::nullopt, ""},
        {{a}, "NO", std::nullopt, ""},
        {{a}, std::nullopt, std::nullopt, "\n"},
        {{a, b, c}, " 2 ", "b", ""},
        {{a, b, c}, "+2", "b", ""},
        {{a, b, c}, "02", "b", ""},
        {{a, b, c}, "", std::nullopt, ""},
        {{a, b, c}, "1_0", std::nullopt, "Out of range: 10\n"},
        {{a, b, c}, "-1", std::nullopt, "Out of range: -1\n"},
        {{a, b, c}, "0", std::nullopt, "Out of range: 0\n"},
        {{a, b, c}, "two", std::nullopt, "Not a number: 'two'\n"},
        {{a, b, c}, "2.0", std::nullopt, "Not a number: '2.0'\n"},
        {{a, b, c}, "it's", std::nullopt, "Not a number: \"it's\"\n"},
        {{a, b, c}, "1__0", std::nullopt, "Not a number: '1__0'\n"},
    };
    for (const Case& k : cases) {
        ScriptedConsole console;
        console.terminal = true;
        console.answers = {k.answer};
        const std::optional<RestorableWorkspace> chosen = _prompt_selection(k.entries, console);
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->session) : std::nullopt, k.chosen) << k.answer.value_or("EOF");
        // The wording is fixed to the table: one entry has to be the session a, and a longer list
        // has to hold three. A case of another size needs its own prompt here.
        const std::string prompt = k.entries.size() == 1 ? "Attach to a? [Y/n] " : "Attach to which? [1-3, blank to skip] ";
        // The prompt appears once in the output, so a bad answer is reported and the question is
        // not asked again.
        EXPECT_EQ(console.output.str(), prompt + k.said) << k.answer.value_or("EOF");
    }
}

}  // namespace
}  // namespace zembrel::cli
