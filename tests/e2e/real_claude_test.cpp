// The Claude adapter against the real `claude` program (installed by scripts/bootstrap), run
// against the stand-in model API: the command lines the adapter builds pass the program's own
// parser, the hooks it installs run for the events they name, and the settings and MCP files it
// writes load without complaint. Skipped, with the reason, when the program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/eventually.hpp"
#include "support/gui_peer.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/claude_settings.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* SESSION_ID = "6b1f3c2d-8e4a-4f7b-9c0d-1e2f3a4b5c6d";

// What the program says about a command line it does not accept, a value it refuses, a model it
// does not know, or a settings or MCP file it skips.
const regex::Regex& complaint_re() {
    static const regex::Regex re(
        R"(unknown option|too many arguments|is invalid|invalid value|Invalid session ID|Invalid setting|)"
        R"(must be '?auto|not found|doesn't recognize the model|invalid MCP server config|Fix each problem)",
        {.ignore_case = true});
    return re;
}

// A file the adapter wrote names the running executable (this test program) as the tool; the
// real program may run what it names, so it is made to name the built zembrel executable, as it
// does when zembrel itself writes it.
void as_written_by_zembrel(const std::string& file) {
    const std::string self = process::current_executable();
    std::string text = files::read_text(file).value_or("");
    for (std::size_t at = text.find(self); at != std::string::npos; at = text.find(self, at)) {
        text.replace(at, self.size(), ZEMBREL_EXE);
        at += std::string_view(ZEMBREL_EXE).size();
    }
    files::atomic_write(file, text);
}

class RealClaudeTest : public SandboxTest {
protected:
    void SetUp() override {
        ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
        api = std::make_unique<ModelApi>(sandbox);
        ASSERT_TRUE(api->ok()) << api->error();
        claude = std::make_unique<RealClaude>(sandbox, *api);
        fs::create_directories(project);
        claude->trust(project);
    }

    // Runs a whole command line as a shell would split it, in the project, with `environment`
    // added; the program must finish within `seconds`.
    RunResult run_line(const std::string& line, const std::map<std::string, std::string>& environment = {},
                       double seconds = 120) const {
        const std::vector<std::string> argv = shlex::split(line);
        try {
            const auto done = process::run(argv, {.cwd = project.string(), .env = {.set = environment}, .timeout = seconds});
            return RunResult{done.returncode < 0 ? 128 - done.returncode : done.returncode, done.out, done.err,
                             done.timed_out};
        } catch (const Error& e) {
            return RunResult{127, "", e.what(), false};
        }
    }

    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }

    // The hook commands the adapter names, as recording stand-ins that keep their input.
    void record_hooks() {
        for (const char* hook : {"zembrel-handoff", "zembrel-guard", "zembrel-observe"}) {
            sandbox.install_fake(hook);
            std::string key = std::string("ZEMBREL_FAKE_") + hook + "_INPUT";
            for (char& c : key) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            ::setenv(key.c_str(), "1", 1);
        }
    }

    // The events each hook command received, in order, from the input it was given.
    std::vector<std::pair<std::string, Json>> hook_runs() const {
        std::vector<std::pair<std::string, Json>> runs;
        for (const auto& record : sandbox.fake_records()) {
            const std::string program = record.value("program", "");
            if (program.rfind("zembrel-", 0) != 0) continue;
            runs.emplace_back(program, Json::parse(record.value("input", "{}"), nullptr, false));
        }
        return runs;
    }

    const fs::path project = sandbox.root() / "it's a \"project\" dir";
    std::unique_ptr<ModelApi> api;
    std::unique_ptr<RealClaude> claude;
    agents::ClaudeAgent adapter;
};

// ---- every command line the adapter builds passes the real parser ----

struct LineCase {
    std::string name;
    // Builds the lines to run in order (a resumed session needs the new one first) and the
    // environment they get.
    std::function<std::vector<std::string>(const agents::ClaudeAgent&, const fs::path& project)> lines;
    std::map<std::string, std::string> environment{};
};

// Test listings name the row.
void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

// A pane launch line as the program runs it with -p: "claude -p hi <the rest>".
std::string printed(const std::string& launch) {
    const std::size_t blank = launch.find(' ');
    if (blank == std::string::npos) return launch + " -p hi";
    return launch.substr(0, blank) + " -p hi" + launch.substr(blank);
}

std::string tier_command(const std::string& tier) { return config::_assemble("claude", tier); }

// A persona file in the project, whose path holds blanks and quotes.
std::string persona(const fs::path& project) {
    const fs::path file = project / "prompts dir" / "planner's \"persona\".md";
    fs::create_directories(file.parent_path());
    files::write_text(file.string(), "You plan.\n");
    return file.string();
}

std::vector<LineCase> line_cases() {
    std::vector<LineCase> cases;
    for (const std::string tier : {"max", "deep", "standard", "light"}) {
        cases.push_back({"Tier_" + tier, [tier](const agents::ClaudeAgent& agent, const fs::path&) {
                             return std::vector{printed(agent.launch_command("chief", tier_command(tier), {.isolate = false}))};
                         }});
    }
    cases.push_back({"IsolatedWithPersonaToolsAndAutocompact", [](const agents::ClaudeAgent& agent, const fs::path& project) {
                         const std::string line = agent.launch_command(
                             "planner", tier_command("standard"),
                             {.prompt_file = persona(project),
                              .read_only = true,
                              .instance = INSTANCE,
                              .root = project.string(),
                              .tools = std::vector<std::string>{"Read", "Grep", "Bash(git log:*)", "mcp__zembrel"},
                              .isolate = true,
                              .autocompact = "200000"});
                         as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));
                         return std::vector{printed(line)};
                     }});
    cases.push_back({"ManualAsksTheUserAndAutocompactsAuto", [](const agents::ClaudeAgent& agent, const fs::path& project) {
                         // --manual: the role may ask the user, so AskUserQuestion joins its tools.
                         const std::string line = agent.launch_command(
                             "implementer", tier_command("standard"),
                             {.instance = INSTANCE,
                              .root = project.string(),
                              .tools = std::vector<std::string>{"Read", "Edit", "Write", "AskUserQuestion"},
                              .isolate = true,
                              .autocompact = "auto"});
                         as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));
                         return std::vector{printed(line)};
                     }});
    cases.push_back({"UnisolatedWithPersonaAndLargestAutocompact", [](const agents::ClaudeAgent& agent, const fs::path& project) {
                         return std::vector{printed(agent.launch_command(
                             "planner", tier_command("deep"),
                             {.prompt_file = persona(project), .instance = "", .isolate = false, .autocompact = "1000000"}))};
                     }});
    cases.push_back({"HeadlessNewThenResumed", [](const agents::ClaudeAgent& agent, const fs::path& project) {
                         const agents::LaunchOptions launch{.prompt_file = persona(project),
                                                            .instance = INSTANCE,
                                                            .root = project.string(),
                                                            .tools = std::vector<std::string>{"Read", "Write"},
                                                            .isolate = true,
                                                            .autocompact = "100000"};
                         std::vector<std::string> lines{
                             agent.headless_command("implementer", tier_command("standard"), "hi",
                                                    {.session_id = SESSION_ID, .resume = false, .launch = launch}),
                             agent.headless_command("implementer", tier_command("standard"), "hi again",
                                                    {.session_id = SESSION_ID, .resume = true, .launch = launch})};
                         as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));
                         return lines;
                     }});
    cases.push_back({"HubEntry",
                     [](const agents::ClaudeAgent& agent, const fs::path& project) {
                         const agents::HubEntryLaunch hub = agent.hub_entry_launch(project.string(), INSTANCE);
                         as_written_by_zembrel(agents::mcp_config_path(project.string()));
                         // The entry pane's flags come last on its line.
                         return std::vector{printed(agent.launch_command("chief", tier_command("standard"), {.isolate = false}) +
                                                    " " + hub.flags)};
                     },
                     {{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}}});
    return cases;
}

class RealClaudeParserTest : public RealClaudeTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(RealClaudeParserTest, AcceptsTheCommandLine) {
    record_hooks();
    sandbox.install_zembrel();
    const LineCase& row = GetParam();
    const std::vector<std::string> lines = row.lines(adapter, project);
    api->script({ModelApi::text_turn("first answer"), ModelApi::text_turn("second answer")});
    for (const std::string& line : lines) {
        const RunResult run = run_line(line, row.environment);
        EXPECT_EQ(run.status, 0) << line << "\n" << run.err << run.out;
        EXPECT_FALSE(run.timed_out) << line;
        EXPECT_FALSE(complaint_re().search(run.err)) << line << "\n" << run.err;
        EXPECT_FALSE(complaint_re().search(run.out)) << line << "\n" << run.out;
        EXPECT_THAT(run.out, HasSubstr(&line == &lines.front() ? "first answer" : "second answer")) << line;
    }
    // The runs reached the model with their prompt.
    EXPECT_TRUE(api->wait_for([](const Json& r) { return ModelApi::has_user_text(r, "hi"); }, 1));
}

INSTANTIATE_TEST_SUITE_P(EveryLine, RealClaudeParserTest, ::testing::ValuesIn(line_cases()),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// The check above would see a refused line: the program's own complaints for a bad option, a bad
// value and a settings file that does not load.
TEST_F(RealClaudeTest, TheParserCheckSeesTheProgramsComplaints) {
    const std::string broken = sandbox.write_file("broken.json", R"({"permissions": {"deny": 5}})").string();
    for (const std::string& line : std::vector<std::string>{"claude -p hi --no-such-option", "claude -p hi --permission-mode bogus",
                                   "claude -p hi --autocompact 5", "claude -p hi --session-id nope",
                                   "claude -p hi --settings " + shlex::quote(broken)}) {
        const RunResult run = run_line(line);
        EXPECT_TRUE(complaint_re().search(run.err + run.out)) << line << "\n" << run.err << run.out;
    }
}

// ---- the installed hooks run for the events they name ----

TEST_F(RealClaudeTest, RunsTheRoleSettingsHooksForTheirEvents) {
    record_hooks();
    const std::string target = (project / "notes.md").string();
    api->script({ModelApi::tool_turn("Write", {{"file_path", target}, {"content", "written by the stand-in\n"}},
                                     "the file is written")});
    const std::string line = adapter.launch_command("implementer", "claude --permission-mode acceptEdits",
                                                    {.instance = INSTANCE, .root = project.string(), .isolate = true});
    as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));

    const RunResult run = run_line(printed(line));
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_THAT(run.out, HasSubstr("the file is written"));
    EXPECT_EQ(files::read_text(target), "written by the stand-in\n");

    // The hooks of a session end may still be running when -p returns.
    ASSERT_TRUE(eventually([&] {
        for (const auto& [hook, input] : hook_runs()) {
            if (input.value("hook_event_name", "") == "SessionEnd") return true;
        }
        return false;
    }, 30));
    std::map<std::string, std::set<std::string>> events_by_hook;
    for (const auto& [hook, input] : hook_runs()) {
        ASSERT_TRUE(input.is_object()) << hook;
        EXPECT_EQ(input.value("cwd", ""), project.string()) << hook;
        EXPECT_FALSE(input.value("session_id", "").empty()) << hook;
        events_by_hook[hook].insert(input.value("hook_event_name", ""));
        if (hook == "zembrel-guard") {
            EXPECT_EQ(input.value("tool_name", ""), "Write");
            EXPECT_EQ(input["tool_input"].value("file_path", ""), target);
        }
    }
    EXPECT_EQ(events_by_hook["zembrel-handoff"], std::set<std::string>{"Stop"});
    EXPECT_EQ(events_by_hook["zembrel-guard"], std::set<std::string>{"PreToolUse"});
    EXPECT_EQ(events_by_hook["zembrel-observe"], (std::set<std::string>{"UserPromptSubmit", "SessionEnd"}));
    for (const auto& [hook, input] : hook_runs()) {
        if (hook != "zembrel-observe") continue;
        const std::string event = input.value("hook_event_name", "");
        EXPECT_EQ(adapter.turn_verdict(event), event == "UserPromptSubmit" ? "busy" : "idle") << event;
    }
}

// In the program's default permission mode (no --permission-mode: every file write asks, an
// additional directory included), a role writes its marker files without a question, with
// isolation on (role settings) and off (the marker-access settings); any other file of the
// marker directory still needs one (a -p run refuses it). The hooks are recording stand-ins: the
// permission decision is the program's own.
TEST_F(RealClaudeTest, InTheDefaultPermissionModeARoleWritesItsMarkersButNoOtherFileOfTheMarkerDirectory) {
    record_hooks();
    struct Case {
        bool isolate;
        std::string file;
        bool written;
    };
    const Case cases[] = {
        {true, "researcher.done", true},  {true, "implementer.blocked", true},     {true, "role-settings.json", false},
        {false, "run.complete", true},    {false, "launch-researcher.sh", false},
    };
    const std::string marker_dir = state::session_marker_dir(project.string(), INSTANCE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string line = adapter.launch_command("researcher", "claude",
                                                        {.instance = INSTANCE, .root = project.string(), .isolate = c.isolate});
        if (c.isolate) as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));
        const std::string target = marker_dir + "/" + c.file;
        const std::string before = files::read_text(target).value_or("");
        api->script({ModelApi::tool_turn("Write", {{"file_path", target}, {"content", "docs/research/x.md\n"}}, "my turn ends")});
        const std::size_t requests_before = api->requests().size();
        const RunResult run = run_line(printed(line));
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_THAT(run.out, HasSubstr("my turn ends"));
        std::string told;
        const std::vector<Json> requests = api->requests();
        for (std::size_t i = requests_before; i < requests.size(); ++i) told += requests[i].dump();
        if (c.written) {
            EXPECT_EQ(files::read_text(target), "docs/research/x.md\n");
            EXPECT_THAT(told, Not(HasSubstr("haven't granted")));
        } else {
            EXPECT_EQ(files::read_text(target).value_or(""), before);
            EXPECT_THAT(told, HasSubstr("haven't granted it yet"));
        }
    }
}

// The commands the prompts' steps run besides the marker writes (the chief's and the
// conductor's removal of a run marker, a deferral in autonomous mode, the reviewer's listing of
// the marker directory) run without a question in
// the default permission mode, with isolation on and off; the same commands with anything more,
// or on another file of the marker directory, still ask (a -p run refuses them).
TEST_F(RealClaudeTest, InTheDefaultPermissionModeTheStepsCommandsRunAndNothingBeyondThem) {
    record_hooks();
    sandbox.install_zembrel();
    // The project's own name puts quotes and blanks into the directory: the rules hold anyway.
    const std::string marker_dir = state::session_marker_dir(project.string(), INSTANCE);
    const std::string defer = "zembrel defer --role chief --kind autonomous --summary \"The retry limit stays at three, "
                              "as the brief says.\" --pointer docs/brief.md";
    const std::string other = marker_dir + "/launch-x.sh";
    struct Case {
        bool isolate;
        std::string command;
        std::string file;  // removed when the command runs, kept otherwise ("" for none)
        bool runs;
    };
    const Case cases[] = {
        {true, R"(rm -f "$ZEMBREL_MARKER_DIR/run.complete")", marker_dir + "/run.complete", true},
        {false, R"(rm -f "$ZEMBREL_MARKER_DIR/conductor-run")", marker_dir + "/conductor-run", true},
        {true, defer, "", true},
        {false, defer, "", true},
        // The reviewer's look for the conductor's run marker.
        {true, "ls " + shlex::quote(marker_dir), "", true},
        {true, R"(rm -f "$ZEMBREL_MARKER_DIR/role-settings.json")", marker_dir + "/role-settings.json", false},
        {false, R"(rm -f "$ZEMBREL_MARKER_DIR/run.complete" "$ZEMBREL_MARKER_DIR/launch-x.sh")", other, false},
        {true, R"(rm -f "$ZEMBREL_MARKER_DIR/run.complete"; rm -f "$ZEMBREL_MARKER_DIR/launch-x.sh")", other, false},
        {true, defer + R"( && rm -f "$ZEMBREL_MARKER_DIR/launch-x.sh")", other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string line = adapter.launch_command("chief", "claude",
                                                        {.instance = INSTANCE, .root = project.string(), .isolate = c.isolate});
        if (c.isolate) as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));
        for (const std::string& file : {marker_dir + "/run.complete", marker_dir + "/conductor-run", other}) {
            files::write_text(file, "docs/x.md\n");
        }
        api->script({ModelApi::tool_turn("Bash", {{"command", c.command}, {"description", "as the steps say"}}, "my turn ends")});
        const std::size_t requests_before = api->requests().size();
        const RunResult run = run_line(printed(line), {{"ZEMBREL_MARKER_DIR", marker_dir}});
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_THAT(run.out, HasSubstr("my turn ends"));
        std::string told;
        const std::vector<Json> requests = api->requests();
        for (std::size_t i = requests_before; i < requests.size(); ++i) told += requests[i].dump();
        // The program's words for a command it would have asked about.
        const bool asked = std::ranges::any_of(std::vector<std::string>{"needs approval", "requires approval",
                                                                          "can't be checked", "haven't granted"},
                                               [&](const std::string& words) { return told.find(words) != std::string::npos; });
        EXPECT_EQ(asked, !c.runs);
        if (!c.file.empty()) {
            EXPECT_EQ(fs::exists(c.file), !c.runs);
        }
    }
}

// The tool's own hooks in the real program: the guard stops a read-only role's Write (the model
// is told why) and lets the implementer's through, the observation hook journals the prompt, and
// the Stop reaches the hand-off hook; each hook also tells the GUI peer of its event.
TEST_F(RealClaudeTest, TheToolsHooksGuardObserveAndHandOffForTheRealProgram) {
    sandbox.install_zembrel();
    const std::string socket = path("gui.sock");
    GuiPeer peer(socket, "{\"ok\": true}\n");
    fs::create_directories(project / "src");
    for (const std::string role : {"chief", "implementer"}) {
        SCOPED_TRACE(role);
        const std::string target = (project / "src" / (role + ".py")).string();
        api->script({ModelApi::tool_turn("Write", {{"file_path", target}, {"content", "print(1)\n"}}, "my turn ends")});
        const std::string line = adapter.launch_command(role, "claude --permission-mode acceptEdits",
                                                        {.instance = INSTANCE, .root = project.string(), .isolate = true});
        as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));
        const std::size_t requests_before = api->requests().size();
        const RunResult run = run_line(printed(line), {{"ZEMBREL_ROLE", role},
                                                       {"ZEMBREL_ROOT", project.string()},
                                                       {"ZEMBREL_ORIGIN_ROOT", project.string()},
                                                       {"ZEMBREL_INSTANCE", INSTANCE},
                                                       {"ZEMBREL_TERMINAL", "gui"},
                                                       {"ZEMBREL_SOCK", socket},
                                                       {"ZEMBREL_TOKEN", "tok-1"},
                                                       {"ZEMBREL_SESSION", "s"}});
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_THAT(run.out, HasSubstr("my turn ends"));
        // What the model was told after its Write: the guard's reason for the chief only.
        std::string told;
        const std::vector<Json> requests = api->requests();
        for (std::size_t i = requests_before; i < requests.size(); ++i) told += requests[i].dump();
        if (role == "chief") {
            EXPECT_FALSE(fs::exists(target));
            EXPECT_THAT(told, HasSubstr("zembrel blocked this write: the 'chief' role"));
        } else {
            EXPECT_EQ(files::read_text(target), "print(1)\n");
            EXPECT_THAT(told, Not(HasSubstr("zembrel blocked this write")));
        }
    }
    const std::string journal = files::read_text(state::journal_path(project.string(), INSTANCE)).value_or("");
    EXPECT_THAT(journal, HasSubstr("\"role\": \"chief\", \"event\": \"guard_denied\""));
    EXPECT_THAT(journal, Not(HasSubstr("\"role\": \"implementer\", \"event\": \"guard_denied\"")));
    for (const std::string role : {"chief", "implementer"}) {
        EXPECT_THAT(journal, HasSubstr("\"role\": \"" + role + "\", \"event\": \"observe\", \"item\": null, "
                                       "\"dispatched_by\": null, \"detail\": \"UserPromptSubmit\""));
    }
    // The peer heard every kind of event, and the Stop of each run reached the hand-off hook.
    ASSERT_TRUE(eventually([&] {
        std::size_t stops = 0;
        for (const std::string& request : peer.requests()) stops += request.find("\"type\": \"hook.stop\"") != std::string::npos;
        return stops == 2;
    }, 30));
    std::set<std::string> kinds;
    for (const std::string& request : peer.requests()) {
        EXPECT_THAT(request, HasSubstr("\"token\": \"tok-1\""));
        const Json parsed = Json::parse(request, nullptr, false);
        kinds.insert(parsed.value("type", ""));
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"hook.preToolUse", "hook.observe", "hook.stop"}));
}

// The program's own JSON writer hands its hooks a lone surrogate of the model's text as
// "\ud800": the guard reads that input, and its denial blocks the read-only role's write.
TEST_F(RealClaudeTest, TheGuardReadsAWriteWithALoneSurrogateAndItsDenialBlocksIt) {
    sandbox.install_zembrel();
    fs::create_directories(project / "src");
    const std::string target = (project / "src" / "chief.py").string();
    const std::string input = R"({"file_path": )" + json_out::quote(target) + R"(, "content": "x = '\ud800'\n"})";
    api->script({Json{{"tool", Json{{"name", "Write"}, {"input_json", input}}}, {"text", "my turn ends"}}});
    const std::string line = adapter.launch_command("chief", "claude --permission-mode acceptEdits",
                                                    {.instance = INSTANCE, .root = project.string(), .isolate = true});
    as_written_by_zembrel(agents::role_settings_path(project.string(), INSTANCE));
    const RunResult run = run_line(printed(line), {{"ZEMBREL_ROLE", "chief"},
                                                   {"ZEMBREL_ROOT", project.string()},
                                                   {"ZEMBREL_ORIGIN_ROOT", project.string()},
                                                   {"ZEMBREL_INSTANCE", INSTANCE}});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_THAT(run.out, HasSubstr("my turn ends"));
    EXPECT_FALSE(fs::exists(target));
    std::string told;
    for (const Json& request : api->requests()) told += request.dump();
    EXPECT_THAT(told, HasSubstr("zembrel blocked this write: the 'chief' role"));
    const std::string journal = files::read_text(state::journal_path(project.string(), INSTANCE)).value_or("");
    EXPECT_THAT(journal, HasSubstr("\"role\": \"chief\", \"event\": \"guard_denied\""));
}

// ---- the adapter reads the program's screen ----

TEST_F(RealClaudeTest, TheAdapterReadsThePromptTheBusyTurnAndTheInterruptOffTheScreen) {
    // A tool run long enough to be interrupted (perl: the program refuses a bare long sleep).
    api->script({ModelApi::tool_turn(
        "Bash",
        {{"command", "for i in $(seq 1 60); do echo $i; perl -e 'select(undef,undef,undef,1)'; done"},
         {"description", "count slowly"}},
        "counted")});
    AgentPane pane(sandbox);
    ASSERT_TRUE(pane.start("cd " + shlex::quote(project.string()) +
                           " && claude --permission-mode acceptEdits --allowedTools Bash"))
        << pane.error();
    ASSERT_TRUE(eventually([&] { return shows_ready(pane.screen(), adapter.ready_marker()); }, 60)) << pane.screen();
    EXPECT_FALSE(adapter.is_busy(pane.screen())) << pane.screen();

    pane.type("count for me");
    pane.press("Enter");
    ASSERT_TRUE(eventually([&] { return adapter.is_busy(pane.screen()); }, 60)) << pane.screen();
    ASSERT_TRUE(eventually([&] { return pane.screen().find("count slowly") != std::string::npos ||
                                        pane.screen().find("seq 1 60") != std::string::npos; },
                           60))
        << pane.screen();
    ASSERT_EQ(adapter.interrupt_key(), "escape");
    pane.press("Escape");
    ASSERT_TRUE(eventually([&] { return adapter.user_interrupted(pane.screen()); }, 30)) << pane.screen();
    EXPECT_TRUE(eventually([&] { return !adapter.is_busy(pane.screen()); }, 30)) << pane.screen();
}

// A prompt left for the user to submit counts as delivered once it shows in the program's input:
// a short one as typed, one wrapped over screen lines, and a long one the program shows as a
// paste placeholder. (Nothing reaches the model: nothing is submitted.)
TEST_F(RealClaudeTest, APrefilledPromptIsSeenInTheProgramsInputAsTypedWrappedOrAsAPlaceholder) {
    const std::string id = start_agent_session("prefill", "cd " + shlex::quote(project.string()) + " && claude",
                                               {.marker = project.string(), .instance = "feed01", .role = "reviewer"});
    const std::string session = pyfmt::strip(backends::tmux::cli::run({"display-message", "-p", "-t", id, "#{session_name}"}));
    ASSERT_TRUE(eventually([&] { return shows_ready(backends::tmux::cli::capture_pane(id), "\u276f"); }, 60))
        << backends::tmux::cli::capture_pane(id);
    backends::tmux::TmuxBackend backend{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15}, {}};
    std::string wrapped = "/reviewer implementer finished - report at docs/design/x.md.";
    while (wrapped.size() < 300) wrapped += " Verify the actual diff and repository state yourself.";
    std::string placeholder = "/reviewer";
    while (placeholder.size() < 1200) placeholder += " check the report";
    for (const std::string& text : {std::string("/reviewer read docs/design/x.md"), wrapped, placeholder}) {
        EXPECT_TRUE(backend.send_role_prompt("reviewer", std::make_shared<backends::tmux::TmuxPane>(id, session),
                                             {.text = text, .submit = false, .agent = "claude"}))
            << text.size() << " characters\n" << backends::tmux::cli::capture_pane(id);
    }
    for (const ModelApi::Json& request : api->requests()) EXPECT_FALSE(ModelApi::is_conversation(request)) << request.dump();
}

// ---- the files the adapter writes load cleanly ----

TEST_F(RealClaudeTest, LoadsTheRoleSettingsAndMcpConfigurationWithoutComplaint) {
    sandbox.install_zembrel();
    // The user's own deny rules and tui value are carried into the role settings.
    sandbox.write_file("home/.claude/settings.json",
                       R"json({"tui": "fullscreen", "permissions": {"deny": ["Bash(rm -rf:*)", "Read(./.env)"]}})json");
    const std::string line = adapter.launch_command("planner", tier_command("standard"),
                                                    {.instance = INSTANCE, .root = project.string(), .isolate = true});
    const std::string settings = agents::role_settings_path(project.string(), INSTANCE);
    as_written_by_zembrel(settings);
    ASSERT_THAT(files::read_text(settings).value_or(""), HasSubstr("Read(./.env)"));
    const agents::HubEntryLaunch hub = adapter.hub_entry_launch(project.string(), INSTANCE);
    as_written_by_zembrel(agents::mcp_config_path(project.string()));

    const std::string debug = path("debug.txt");
    const RunResult run = run_line(printed(line + " --debug-file " + shlex::quote(debug) + " " + hub.flags));
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const std::string log = files::read_text(debug).value_or("");
    // The program did take the role settings (their permissions, the user's deny rules among
    // them, and their hooks) and tried the MCP server; it skipped nothing.
    const auto logged = [&](const std::string& text) { return log.find(text) != std::string::npos; };
    EXPECT_TRUE(logged(R"x(to destination 'flagSettings': ["mcp__zembrel","Bash(printenv ZEMBREL_MARKER_DIR)")x")) << debug;
    EXPECT_TRUE(logged(R"x(to destination 'flagSettings': ["Bash(rm -rf:*)","Read(./.env)"])x")) << debug;
    EXPECT_TRUE(logged("Hooks: Stop [zembrel-handoff]")) << debug;
    EXPECT_TRUE(logged("MCP server \"zembrel\": Starting connection")) << debug;
    EXPECT_FALSE(logged("Invalid setting")) << debug;
    EXPECT_FALSE(logged("invalid MCP server config")) << debug;
    EXPECT_FALSE(complaint_re().search(run.err)) << run.err;
}

}  // namespace
}  // namespace zembrel::testing
