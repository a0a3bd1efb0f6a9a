// The adapter against the real `codex` (pinned in tests/real_agents.txt, installed into the test
// tool cache by scripts/install-test-agents): every launch line the adapter builds passes Codex's
// own argument parser, the hook file it writes is the one Codex loads, under the trust keys the
// adapter looks for, and Codex's screen in a pane reads as the program means it: its empty input
// as empty, and the tool starts a new conversation there. Codex never reaches a model here: the
// launch lines are checked with --help, the hook listing runs in a network namespace of its own,
// and the panes' Codex asks the stand-in model API, which answers it "not found".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/agents/codex.hpp"
#include "zembrel/agents/codex_hooks.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

fs::path real_codex() { return fs::path(ZEMBREL_REAL_CODEX_DIR) / "node_modules/.bin/codex"; }

class RealCodexTest : public SandboxTest {
protected:
    void SetUp() override {
        std::error_code ec;
        if (!fs::exists(fs::path(ZEMBREL_REAL_CODEX_DIR) / ".installed", ec) || !fs::exists(real_codex(), ec)) {
            GTEST_SKIP() << "the real codex is not installed at " << real_codex() << " (scripts/install-test-agents)";
        }
        sandbox.install_program("codex", real_codex());
        ::setenv("CODEX_HOME", (sandbox.home() / ".codex").c_str(), 1);
        // Nothing is to be asked of a service; should anything try, it finds no one there.
        ::setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1", 1);
        for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY"}) ::unsetenv(name);
    }
};

TEST_F(RealCodexTest, EveryLaunchLineTheAdapterBuildsPassesCodexsParser) {
    const agents::CodexAgent codex;
    std::vector<std::string> bases;
    for (const std::string_view tier : config::TIER_ROW_ORDER) bases.push_back(config::_assemble("codex", tier));
    // Forms a user may configure, sandbox option attached or short.
    bases.insert(bases.end(), {"codex --sandbox=workspace-write -m gpt-5.5", "codex -sworkspace-write",
                               "codex -s=danger-full-access", "codex -c 'model_reasoning_effort=\"low\"'", "codex"});
    std::vector<std::string> lines;
    for (const bool trusted : {false, true}) {
        if (trusted) {
            ASSERT_FALSE(codex.install_hooks().empty());
            const std::string file = agents::codex_hooks::hooks_path();
            sandbox.write_file("home/.codex/config.toml", "[hooks.state]\n\"" + file + ":stop:0:0\" = {}\n\"" + file +
                                                              ":pre_tool_use:0:0\" = {}\n");
            ASSERT_TRUE(codex.hooks_trusted());
        }
        for (const std::string& base : bases) {
            for (const bool read_only : {false, true}) {
                lines.push_back(codex.launch_command("reviewer", base, {.prompt_file = "/p.md", .read_only = read_only}));
            }
        }
    }
    // The first read-only line without trust: the configured sandbox value turned read-only.
    EXPECT_THAT(lines[1], ::testing::HasSubstr("--sandbox read-only -a never"));
    for (const std::string& line : lines) {
        // As the pane's shell runs it; --help makes Codex stop after parsing.
        const RunResult r = run_program({"/bin/sh", "-c", line + " --help"}, {}, 60);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        EXPECT_THAT(r.out, ::testing::HasSubstr("Usage: codex")) << line;
    }
    // The check has teeth: Codex refuses a second sandbox option and an unknown mode.
    EXPECT_NE(run_program({"/bin/sh", "-c", "codex -s read-only --sandbox read-only --help"}).status, 0);
    EXPECT_NE(run_program({"/bin/sh", "-c", "codex -s readonly --help"}).status, 0);
}

// Codex's own listing of the hooks it loaded from its hook file, keyed by trust key: event and
// command of each. Runs the app server without a network, asks "hooks/list" and keeps its input
// open until the answer is there.
std::map<std::string, std::pair<std::string, std::string>> codex_hooks_listing(const fs::path& cwd, const fs::path& out) {
    const std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"zembrel-test","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"initialized"})"
        "\n" +
        Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {cwd.string()}}}}}.dump() +
        "\n";
    const std::string script =
        "{ printf '%s' \"$1\"; i=0; while ! grep -q '\"id\":2' \"$2\" && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); "
        "done; } | unshare -rn codex app-server > \"$2\" 2>/dev/null";
    const RunResult r = run_program({"/bin/sh", "-c", script, "sh", requests, out.string()}, {}, 180);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::pair<std::string, std::string>> hooks;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const Json reply = Json::parse(line, nullptr, false);
        if (!reply.is_object() || reply.value("id", 0) != 2) continue;
        const Json& listing = reply.at("result").at("data").at(0);
        EXPECT_THAT(listing.at("errors"), IsEmpty()) << listing.dump();
        for (const Json& hook : listing.at("hooks")) {
            EXPECT_EQ(hook.value("trustStatus", ""), "untrusted") << hook.dump();
            hooks[hook.at("key")] = {hook.at("eventName"), hook.at("command")};
        }
    }
    return hooks;
}

TEST_F(RealCodexTest, CodexLoadsTheHookFileUnderTheTrustKeysTheAdapterLooksFor) {
    if (run_program({"unshare", "-rn", "true"}).status != 0) GTEST_SKIP() << "no network namespace for codex here";
    const fs::path project = sandbox.root() / "project";
    fs::create_directories(project);
    const agents::CodexAgent codex;
    ASSERT_FALSE(codex.install_hooks().empty());
    const std::string file = agents::codex_hooks::hooks_path();
    using Hook = std::pair<std::string, std::string>;
    EXPECT_THAT(codex_hooks_listing(project, sandbox.root() / "list1.jsonl"),
                UnorderedElementsAre(std::pair{file + ":stop:0:0", Hook{"stop", "zembrel-handoff"}},
                                     std::pair{file + ":pre_tool_use:0:0", Hook{"preToolUse", "zembrel-guard"}}));

    // A user's entry in front of ours moves our key, as the adapter reckons positions.
    Json doc = Json::parse(sandbox.read_file("home/.codex/hooks.json"));
    doc["hooks"]["Stop"].insert(doc["hooks"]["Stop"].begin(),
                                Json{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}});
    sandbox.write_file("home/.codex/hooks.json", doc.dump());
    EXPECT_THAT(codex_hooks_listing(project, sandbox.root() / "list2.jsonl"),
                UnorderedElementsAre(std::pair{file + ":stop:0:0", Hook{"stop", "true"}},
                                     std::pair{file + ":stop:1:0", Hook{"stop", "zembrel-handoff"}},
                                     std::pair{file + ":pre_tool_use:0:0", Hook{"preToolUse", "zembrel-guard"}}));
    sandbox.write_file("home/.codex/config.toml",
                       "[hooks.state]\n\"" + file + ":stop:1:0\" = {}\n\"" + file + ":pre_tool_use:0:0\" = {}\n");
    EXPECT_TRUE(codex.hooks_trusted());
}

// Codex started in panes of the tool's tmux server the way a launch starts a role's agent, in a
// trusted project, its model provider the stand-in model API, which knows none of its requests: it
// starts, draws its screen and, given a prompt, ends the turn at once with the error.
class RealCodexPaneTest : public RealCodexTest {
protected:
    void SetUp() override {
        RealCodexTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(api.ok()) << api.error();
        fs::create_directories(project);
        sandbox.write_file("home/.codex/config.toml",
                           "model = \"gpt-5\"\nmodel_provider = \"standin\"\n\n"
                           "[model_providers.standin]\nname = \"standin\"\nbase_url = \"" + api.base_url() + "/v1\"\n"
                           "wire_api = \"responses\"\n\n"
                           "[projects." + Json(project.string()).dump() + "]\ntrust_level = \"trusted\"\n");
    }

    // A pane `width` x `height` running Codex in the project as role `role`'s agent; its id.
    std::string start_codex(const std::string& role, int width = 120, int height = 40) const {
        const PaneTags tags{.marker = project.string(), .instance = "feed01", .role = role};
        const std::string pid_path = backends::common::agent_pid_path(tags.marker, tags.instance, tags.role);
        files::make_dirs(paths::dirname(pid_path));
        const std::string command = "cd " + shlex::quote(project.string()) + " && codex";
        const std::string id =
            start_session(role, backends::common::recording_agent_pid(pid_path, command), {}, width, height);
        tag_pane(id, tags);
        return id;
    }

    // Codex's input box in the pane, as the adapter reads the tool's capture of it.
    agents::InputBox input_box(const std::string& pane_id) const {
        return codex.input_box(backends::tmux::cli::capture_pane(pane_id));
    }
    bool drawn(const std::string& pane_id) const { return input_box(pane_id).drawn(); }

    const fs::path project = sandbox.root() / "project";
    const agents::CodexAgent codex;
    // Answers Codex's requests with "not found", which ends a turn at once.
    ModelApi api{sandbox};
};

TEST_F(RealCodexPaneTest, ItsEmptyInputReadsEmptyInPanesOfEverySize) {
    for (const auto& [width, height] : {std::pair{80, 24}, std::pair{50, 16}, std::pair{26, 12}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const std::string id = start_codex("r" + size, width, height);
        ASSERT_TRUE(eventually([&] { return drawn(id); }, 60)) << size << "\n" << backends::tmux::cli::capture_pane(id);
        const std::string screen = backends::tmux::cli::capture_pane(id);
        EXPECT_EQ(codex.input_box(screen).state, agents::InputBox::State::empty) << size << "\n" << screen;
    }
}

// A new topic clears a Codex pane as it clears any other: Codex, idle after a turn, takes the
// new-session text typed into its empty input, and the old conversation is gone from its screen.
TEST_F(RealCodexPaneTest, ACodexPaneIsClearedForANewTopic) {
    const std::string id = start_codex("reviewer");
    const std::string session = pyfmt::strip(backends::tmux::cli::run({"display-message", "-p", "-t", id, "#{session_name}"}));
    const auto screen = [&] { return backends::tmux::cli::capture_pane(id); };
    // Codex draws its box seconds before it has started, and until then takes a prompt late or
    // not at all; once started, its status line names the model.
    ASSERT_TRUE(eventually([&] { return screen().find("gpt-5 default") != std::string::npos; }, 120)) << screen();
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr pane = std::make_shared<backends::tmux::TmuxPane>(id, session);
    ASSERT_TRUE(backend.send_role_prompt("reviewer", pane, {.text = "read the old topic", .submit = true, .agent = "codex"}))
        << screen();
    // The turn ends at once on the provider's answer, its error shown, and leaves the conversation
    // on the screen, Codex idle at its empty input.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string shown = screen();
            return shown.find("\u203a read the old topic") != std::string::npos &&
                   shown.find("unexpected status 404") != std::string::npos &&
                   shown.find("esc to interrupt") == std::string::npos &&
                   input_box(id).state == agents::InputBox::State::empty;
        },
        120))
        << screen();

    EXPECT_TRUE(backend.send_new(pane, "codex")) << screen();
    EXPECT_TRUE(eventually([&] { return screen().find("read the old topic") == std::string::npos; }, 30)) << screen();
    EXPECT_TRUE(eventually([&] { return input_box(id).state == agents::InputBox::State::empty; }, 30)) << screen();
}

}  // namespace
}  // namespace zembrel::testing
