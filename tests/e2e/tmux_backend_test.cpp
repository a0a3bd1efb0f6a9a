// The tmux backend against the real tmux on the sandbox's socket, with the fake `claude` in its
// panes: building lazy and eager workspaces, the pane launch, prompt delivery, lazy reveal and
// the relaunch of a role.
#include "zembrel/backends/tmux/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_pane.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/backends/layouts.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::backends::tmux {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::agent_events;
using testing::eventually;
using testing::LogCapture;
using testing::SandboxTest;

// What `work` answers when run in a child process (its errors answer "error: ...").
std::string in_another_process(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string answer;
        try {
            answer = work();
        } catch (const std::exception& error) {
            answer = std::string("error: ") + error.what();
        }
        const ssize_t written = ::write(fds[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

const std::vector<std::string> FIVE_ROLES = {"researcher", "planner", "principal", "implementer", "reviewer"};

config::Template five_role_template(std::vector<std::string> roles = FIVE_ROLES) {
    config::Template template_{.layout = "main_left_grid_right", .panes = {}, .entry_role = "researcher"};
    for (const std::string& role : roles) template_.panes.push_back({.role = role, .command = "claude"});
    return template_;
}

class TmuxBackendE2eTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");
        // The panes' login shells read /etc/profile, which may set PATH afresh; the user's own
        // profile puts the agent programs back on it, as here.
        sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
        // The observation hook: records the agent's session end as its turn hook would.
        const fs::path observe = sandbox.write_file(
            "hooks/zembrel-observe",
            "#!/bin/sh\ninput=$(cat)\ncase \"$input\" in *SessionEnd*)\n"
            "  printf '{\"verdict\": \"dead\", \"source\": \"turn-hook\", \"at\": %s, \"detail\": \"SessionEnd\"}' "
            "\"$(date +%s.%N)\" > \"$ZEMBREL_MARKER_DIR/$ZEMBREL_ROLE.turn\";;\nesac\n");
        ::chmod(observe.c_str(), 0755);
        sandbox.install_program("zembrel-observe", observe);
        ::setenv("FAKE_AGENT_LOG", path("agent.jsonl").c_str(), 1);
        ::setenv("ZEMBREL_ISOLATE", "0", 1);
        fs::create_directories(root);
    }

    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }
    std::vector<Json> events(const std::string& name) const { return agent_events(path("agent.jsonl"), name); }

    std::string option(const std::string& pane_id, const std::string& key) const {
        return tmux::cli::show_pane_option(pane_id, key).value_or("");
    }
    std::vector<tmux::text::Row> panes_of(const std::string& session) const {
        return tmux::cli::list_panes(session, {"pane_id", "@zb_role", "pane_left", "pane_top", "pane_width",
                                              "pane_height", "pane_title"});
    }
    tmux::text::Row pane_row(const std::string& session, const std::string& pane_id) const {
        for (const auto& row : panes_of(session)) {
            if (row.at("pane_id") == pane_id) return row;
        }
        return {};
    }
    bool shows_input(const std::string& pane_id, const std::string& text) const {
        return eventually([&] { return tmux::cli::capture_pane(pane_id).find(text) != std::string::npos; });
    }
    // The "tmux" calls the recording wrapper saw whose words include `word`.
    std::size_t tmux_calls_with(const std::string& word) const {
        const auto calls = sandbox.fake_calls("tmux");
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const testing::FakeCall& call) {
            return std::find(call.args.begin(), call.args.end(), word) != call.args.end();
        }));
    }

    // A pane of a new session in which claude was started as a launch script starts a role's agent.
    std::string start_claude(const std::string& session) const {
        const std::string pane = tmux::cli::new_session(session, root);
        launch_claude(pane);
        return pane;
    }
    // Tags the pane as role `role` of this test's session and starts claude in its shell, its
    // process id recorded as a launch records it.
    void launch_claude(const std::string& pane, const std::string& role = "chief") const {
        testing::tag_pane(pane, {.marker = root, .instance = "feed01", .role = role});
        const std::string pid_path = common::agent_pid_path(root, "feed01", role);
        files::make_dirs(paths::dirname(pid_path));
        tmux::cli::send_keys_literal(pane, common::recording_agent_pid(pid_path, "claude"));
        tmux::cli::send_enter(pane);
    }

    const std::string root = path("project");
    testing::PacedClock clock;
    TmuxBackend backend{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15}, {.clock = &clock}};
    // For waits that must run out: no real time passes.
    clock::FakeClock instant;
    TmuxBackend impatient{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15}, {.clock = &instant}};
};

TEST_F(TmuxBackendE2eTest, LazyBuildLaunchesOnlyTheEntryRoleAndPrefillsItsPrefix) {
    const config::Template template_ = five_role_template();
    const WindowPtr window = backend.build_workspace(
        {.marker = root, .root = root, .template_name = "five", .template_ = template_, .lazy = true});
    const TmuxWindow& built = as_tmux_window(window);
    EXPECT_EQ(built.session, _session_name(root, built.instance));
    const auto panes = panes_of(built.session);
    ASSERT_EQ(panes.size(), 1u);
    const std::string pane = panes[0].at("pane_id");
    EXPECT_EQ(option(pane, "@zb_role"), "researcher");
    EXPECT_EQ(option(pane, "@zb_lazy"), "1");
    EXPECT_EQ(option(pane, "@zb_instance"), built.instance);
    ASSERT_TRUE(shows_input(pane, "\u276f /researcher")) << tmux::cli::capture_pane(pane);
    EXPECT_TRUE(events("submit").empty());

    // Another process, with a backend of its own, finds it by its root alone.
    EXPECT_EQ(in_another_process([&] {
                  TmuxBackend other{{.viewer = "ghostty", .persist = false, .persist_interval_minutes = 15}};
                  const WindowPtr found = other.find_workspace(root);
                  if (found == nullptr) return std::string("none");
                  return as_tmux_window(found).session + " " + found->instance + " " +
                         (other.get_lazy({.marker = root}) ? "lazy " : "eager ") +
                         other.get_template_name({.marker = root}).value_or("-");
              }),
              built.session + " " + built.instance + " lazy five");
}

TEST_F(TmuxBackendE2eTest, LaunchPaneTagsTitlesAndStartsTheAgentThroughItsScript) {
    const std::string session = "zb-launch";
    const std::string pane = tmux::cli::new_session(session, root);
    const std::string instance = "3f2a9c1e-0b7d-4c11-9e2a-5d6f7a8b9c0d";
    _launch_pane(pane,
                 {.marker = root,
                  .instance = instance,
                  .root = root,
                  .template_name = "t",
                  .pane_cfg = {.role = "chief", .command = "claude"},
                  .auto_handoff = false,
                  .lazy = true,
                  .think = false},
                 backend.pacing());
    EXPECT_EQ(option(pane, "@zb_workspace"), root);
    EXPECT_EQ(option(pane, "@zb_instance"), instance);
    EXPECT_EQ(option(pane, "@zb_role"), "chief");
    EXPECT_EQ(option(pane, "@zb_auto_handoff"), "0");
    EXPECT_EQ(option(pane, "@zb_lazy"), "1");
    EXPECT_EQ(option(pane, "@zb_template"), "t");
    EXPECT_EQ(pane_row(session, pane)["pane_title"], "3f2a9c1e \u00b7 chief");
    const std::optional<std::string> script = files::read_text(common::launch_script_path(root, instance, "chief"));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->back(), '\n');
    ASSERT_TRUE(eventually([&] { return !events("start").empty(); })) << tmux::cli::capture_pane(pane);
    const Json started = events("start").front();
    EXPECT_EQ(started["env"]["ZEMBREL_TERMINAL"], "tmux") << started.dump();
    EXPECT_EQ(started["env"]["ZEMBREL_ROLE"], "chief");
}

TEST_F(TmuxBackendE2eTest, EagerBuildMakesOnePanePerRoleSizedToTheLayout) {
    sandbox.install_fake("tmux");
    const config::Template template_ = five_role_template({"reviewer", "researcher", "planner", "principal", "implementer"});
    const WindowPtr window = backend.build_workspace(
        {.marker = root, .root = root, .template_name = "five", .template_ = template_, .lazy = false});
    const std::string session = as_tmux_window(window).session;
    const auto panes = panes_of(session);
    ASSERT_EQ(panes.size(), 5u);
    std::map<std::string, std::string> pane_of_role;
    for (const auto& row : panes) pane_of_role[row.at("@zb_role")] = row.at("pane_id");
    EXPECT_EQ(pane_of_role.size(), 5u);

    // Each pane is asked for its rectangle's share of the window, rounded half to even; tmux then
    // takes the borders and title lines out of what it can give.
    const tmux::cli::Dims window_size = tmux::cli::window_dims(panes[0].at("pane_id"));
    const backends::layouts::RoleMap<backends::layouts::PaneRect> rects = backends::layouts::get_layout("main_left_grid_right").rects();
    for (const auto& [role, rect] : rects) {
        const auto cells = [](double share, int total) {
            return std::to_string(std::max(1, static_cast<int>(std::nearbyint(share * total))));
        };
        const std::vector<std::string> resize{"resize-pane", "-t", pane_of_role[role],
                                              "-x", cells(rect.width, window_size.width),
                                              "-y", cells(rect.height, window_size.height)};
        const auto calls = sandbox.fake_calls("tmux");
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const testing::FakeCall& call) {
            return std::search(call.args.begin(), call.args.end(), resize.begin(), resize.end()) != call.args.end();
        })) << role;
        const tmux::text::Row row = pane_row(session, pane_of_role[role]);
        EXPECT_NEAR(std::stoi(row.at("pane_width")), rect.width * window_size.width, 3) << role;
        EXPECT_NEAR(std::stoi(row.at("pane_height")), rect.height * window_size.height, 3) << role;
        EXPECT_EQ(option(pane_of_role[role], "@zb_lazy"), "0");
        EXPECT_TRUE(shows_input(pane_of_role[role], "\u276f /" + role)) << role;
    }
}

TEST_F(TmuxBackendE2eTest, EagerBuildRefusesARoleOnTwoPanesBeforeAnySplit) {
    config::Template template_ = five_role_template();
    template_.panes.push_back({.role = "planner", .command = "claude"});
    template_.panes.push_back({.role = "reviewer", .command = "claude"});
    try {
        backend.build_workspace({.marker = root, .root = root, .template_name = "five", .template_ = template_});
        FAIL() << "built";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(),
                     "Template panes repeat role(s) ['planner', 'reviewer'] - layout 'main_left_grid_right' makes one "
                     "pane per role");
    }
    // Nothing was split, and the session the build had created is gone with it.
    EXPECT_TRUE(tmux::cli::list_panes_all({"pane_id", "@zb_workspace"}).empty());
    EXPECT_TRUE(events("start").empty());
}

TEST_F(TmuxBackendE2eTest, SendRolePromptPastesOnceAndPressesEnterOnceForAReadyAgent) {
    sandbox.install_fake("tmux");
    const std::string pane = start_claude("zb-send");
    ASSERT_TRUE(shows_input(pane, "\u276f"));
    LogCapture log;
    const std::string text = "first line of the prompt\nsecond line";
    EXPECT_TRUE(backend.send_role_prompt("planner", make_pane(pane, "zb-send"), {.text = text, .submit = true}));
    ASSERT_TRUE(eventually([&] { return !events("submit").empty(); }));
    EXPECT_EQ(events("submit").size(), 1u);
    EXPECT_EQ(events("submit").front()["text"], text);
    EXPECT_EQ(tmux_calls_with("paste-buffer"), 1u);
    EXPECT_EQ(tmux_calls_with("Enter"), 2u);  // the one that started claude, then the submit
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST_F(TmuxBackendE2eTest, SendRolePromptSkipsANeverReadyAgentAfterFifteenSeconds) {
    ::setenv("FAKE_AGENT_MODE", "never-ready", 1);
    sandbox.install_fake("tmux");
    const std::string pane = start_claude("zb-send");
    ASSERT_TRUE(eventually([&] { return !events("start").empty(); }));
    LogCapture log;
    EXPECT_FALSE(impatient.send_role_prompt("chief", make_pane(pane, "zb-send"), {.text = "hello", .submit = true}));
    EXPECT_THAT(log.lines, ElementsAre("Gave up waiting for claude to be ready in role 'chief' - skipping prompt send "
                                       "(tmux)"));
    EXPECT_GE(instant.monotonic(), 1000.0 + 15.0);
    EXPECT_EQ(tmux_calls_with("paste-buffer"), 0u);
    EXPECT_EQ(tmux_calls_with("set-buffer"), 0u);
    EXPECT_EQ(tmux_calls_with("load-buffer"), 0u);
}

TEST_F(TmuxBackendE2eTest, SendRolePromptGivesUpAfterThreeEntersTheAgentIgnores) {
    ::setenv("FAKE_AGENT_MODE", "ignore-enter", 1);
    sandbox.install_fake("tmux");
    const std::string pane = start_claude("zb-send");
    ASSERT_TRUE(shows_input(pane, "\u276f"));
    LogCapture log;
    EXPECT_FALSE(impatient.send_role_prompt("chief", make_pane(pane, "zb-send"), {.text = "stay here", .submit = true}));
    EXPECT_THAT(log.lines,
                ElementsAre("Submit for role 'chief' did not register on attempt 1/3 - retrying (tmux)",
                            "Submit for role 'chief' did not register on attempt 2/3 - retrying (tmux)",
                            "Submit for role 'chief' did not register on attempt 3/3 - retrying (tmux)",
                            "Submit for role 'chief' never registered after 3 attempts - prompt is left prefilled; "
                            "user will need to press Enter manually"));
    EXPECT_EQ(tmux_calls_with("paste-buffer"), 1u);
    EXPECT_EQ(tmux_calls_with("Enter"), 4u);
}

// A pane whose agent has exited is a shell; a prompt such as Starship's draws the agent's ready
// glyph too. Whatever reached it would run as commands.
TEST_F(TmuxBackendE2eTest, NothingIsTypedIntoAShellWhosePromptDrawsTheReadyGlyph) {
    const std::string pane = tmux::cli::new_session("zb-shell", root);
    tmux::cli::send_keys_literal(pane, "PS1='\u276f '");
    tmux::cli::send_enter(pane);
    ASSERT_TRUE(eventually([&] { return tmux::cli::capture_pane(pane).ends_with("\u276f"); }))
        << tmux::cli::capture_pane(pane);
    testing::tag_pane(pane, {.marker = root, .instance = "feed01", .role = "chief"});
    sandbox.install_fake("tmux");
    const PanePtr handle = make_pane(pane, "zb-shell");
    const std::string refusal = "The agent of role 'chief' is not running in its pane - nothing was typed.";
    const auto refused = [&](const std::function<void()>& typing) {
        try {
            typing();
        } catch (const AgentNotRunningError& error) {
            return std::string(error.what()) == refusal;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { impatient.send_role_prompt("chief", handle, {.text = "hi\ntouch X", .submit = true}); }));
    EXPECT_TRUE(refused([&] { impatient.interrupt_pane(handle); }));
    EXPECT_TRUE(refused([&] { impatient.reset_input(handle); }));
    EXPECT_TRUE(refused([&] { impatient.send_new(handle); }));
    EXPECT_EQ(tmux_calls_with("send-keys"), 0u);
    EXPECT_EQ(tmux_calls_with("paste-buffer"), 0u);
    EXPECT_FALSE(fs::exists(fs::path(root) / "X"));

    // The role's agent started in the same pane gets the keys.
    launch_claude(pane);
    ASSERT_TRUE(eventually([&] { return !events("ready").empty(); }));
    EXPECT_TRUE(backend.send_role_prompt("chief", handle, {.text = "now it listens", .submit = true}));
    ASSERT_TRUE(eventually([&] { return !events("submit").empty(); }));
    EXPECT_EQ(events("submit").front()["text"], "now it listens");
}

// An eager workspace prefills "/reviewer " into the reviewer's input; the hand-off's text starts
// with the same prefix.
TEST_F(TmuxBackendE2eTest, APrefilledRolePrefixIsReplacedNotRepeated) {
    const std::string pane = start_claude("zb-prefill");
    ASSERT_TRUE(shows_input(pane, "\u276f"));
    const PanePtr handle = make_pane(pane, "zb-prefill");
    EXPECT_TRUE(backend.send_role_prompt("reviewer", handle, {.text = "/reviewer ", .submit = false}));
    ASSERT_TRUE(shows_input(pane, "\u276f /reviewer"));
    const std::string text = "/reviewer implementer finished - report at docs/x.md";
    EXPECT_TRUE(backend.send_role_prompt("reviewer", handle, {.text = text, .submit = true}));
    ASSERT_TRUE(eventually([&] { return !events("submit").empty(); }));
    EXPECT_EQ(events("submit").size(), 1u);
    EXPECT_EQ(events("submit").front()["text"], text);
}

// A new-session clear stopped between its text and its Enter leaves "/new" in the input; the next
// prompt is submitted on its own, not glued to it (nor taken for a new session).
TEST_F(TmuxBackendE2eTest, ALeftoverNewSessionTextIsClearedNotGluedToTheNextPrompt) {
    const std::string pane = start_claude("zb-leftover");
    ASSERT_TRUE(shows_input(pane, "\u276f"));
    tmux::cli::send_keys_literal(pane, "/new");
    ASSERT_TRUE(shows_input(pane, "\u276f /new"));
    const std::string text = "/conductor read docs/design/x.md from reviewer and continue";
    EXPECT_TRUE(backend.send_role_prompt("conductor", make_pane(pane, "zb-leftover"), {.text = text, .submit = true}));
    ASSERT_TRUE(eventually([&] { return !events("submit").empty(); }));
    EXPECT_EQ(events("submit").size(), 1u);
    EXPECT_EQ(events("submit").front()["text"], text);
    EXPECT_TRUE(events("new-session").empty());
    EXPECT_TRUE(events("exit").empty());
}

TEST_F(TmuxBackendE2eTest, RevealSplitsTowardsThreeColumnsThenStacksInTheFewestPaneColumn) {
    const config::Template template_ = five_role_template();
    const WindowPtr window = backend.build_workspace(
        {.marker = root, .root = root, .template_name = "five", .template_ = template_, .lazy = true});
    const TmuxWindow& built = as_tmux_window(window);
    const PanePtr entry = backend.find_role_pane({.marker = root, .role = "researcher"});
    ASSERT_NE(entry, nullptr);
    const auto reveal = [&](const std::string& role) {
        const PanePtr pane = backend.reveal_role({.marker = root, .instance = built.instance, .root = root,
                                                  .template_ = template_, .role = role, .source = entry});
        return pane_row(built.session, as_tmux_pane(pane).pane_id);
    };
    const auto left = [](const tmux::text::Row& row) { return std::stoi(row.at("pane_left")); };
    const auto top = [](const tmux::text::Row& row) { return std::stoi(row.at("pane_top")); };

    const int first_row = top(pane_row(built.session, as_tmux_pane(entry).pane_id));
    const auto planner = reveal("planner");  // a second column, right of the entry
    EXPECT_GT(left(planner), 0);
    EXPECT_EQ(top(planner), first_row);
    const auto principal = reveal("principal");  // a third column, right of the planner
    EXPECT_GT(left(principal), left(pane_row(built.session, planner.at("pane_id"))));
    const auto implementer = reveal("implementer");  // three columns: stacked below the entry
    EXPECT_EQ(left(implementer), 0);
    EXPECT_GT(top(implementer), first_row);
    const auto reviewer = reveal("reviewer");  // the middle column, the smaller left of the two one-pane ones
    EXPECT_EQ(left(reviewer), left(pane_row(built.session, planner.at("pane_id"))));
    EXPECT_GT(top(reviewer), first_row);

    EXPECT_EQ(option(reviewer.at("pane_id"), "@zb_lazy"), "1");
    EXPECT_EQ(option(reviewer.at("pane_id"), "@zb_template"), "five");
    std::vector<std::string> roles;
    for (const RolePane& pane : backend.each_pane({.marker = root})) roles.push_back(pane.role);
    std::sort(roles.begin(), roles.end());
    EXPECT_THAT(roles, ElementsAre("implementer", "planner", "principal", "researcher", "reviewer"));
}

TEST_F(TmuxBackendE2eTest, RelaunchQuitsTheAgentAndLaunchesTheRoleAgainThroughARewrittenScript) {
    agents::get_agent("claude")->install_hooks();  // the agent reports its session's end
    const config::Template template_ = five_role_template();
    const WindowPtr window = backend.build_workspace(
        {.marker = root, .root = root, .template_name = "five", .template_ = template_, .lazy = true});
    const std::string instance = window->instance;
    const PanePtr pane = backend.find_role_pane({.marker = root, .role = "researcher"});
    ASSERT_TRUE(shows_input(as_tmux_pane(pane).pane_id, "\u276f /researcher"));
    // The prefilled prefix would turn the exit command into a prompt.
    ASSERT_TRUE(backend.reset_input(pane));
    ASSERT_TRUE(eventually([&] { return tmux::cli::capture_pane(as_tmux_pane(pane).pane_id).find("/researcher") == std::string::npos; }));
    const std::string script = common::launch_script_path(root, instance, "researcher");
    fs::remove(script);

    EXPECT_TRUE(backend.relaunch_role("researcher", pane,
                                      {.marker = root, .instance = instance, .root = root, .template_ = template_}));
    EXPECT_TRUE(fs::is_regular_file(script));
    EXPECT_EQ(events("exit").size(), 1u);
    ASSERT_TRUE(eventually([&] { return events("start").size() == 2; }));
    EXPECT_EQ(option(as_tmux_pane(pane).pane_id, "@zb_lazy"), "1");
}

TEST_F(TmuxBackendE2eTest, AfterARestoreTheRehydrationStartsTheAgentAgainWithItsPaneEnvironment) {
    const config::Template template_ = five_role_template();
    const WindowPtr window = backend.build_workspace(
        {.marker = root, .root = root, .template_name = "five", .template_ = template_, .lazy = true});
    const TmuxWindow& built = as_tmux_window(window);
    ASSERT_TRUE(eventually([&] { return events("start").size() == 1; }));
    tmux::persist::dump();

    // The reboot: the session comes back at the same place, its pane a plain shell. The server
    // stays up meanwhile, as it does while a restore creates its sessions: a server left without
    // sessions exits, and a new-session client that reaches it while it goes fails with "server
    // exited unexpectedly".
    tmux::cli::run({"set-option", "-s", "exit-empty", "off"});
    tmux::cli::kill_session(built.session);
    const std::string restored = tmux::cli::new_session(built.session, root);
    // As after a real restore, the pane's shell has started by the time the hook runs.
    ASSERT_TRUE(eventually([&] {
        return tmux::cli::run({"display-message", "-p", "-t", restored, "#{pane_current_command}"}) == "bash";
    }));
    tmux::persist::rehydrate();

    EXPECT_EQ(option(restored, "@zb_role"), "researcher");
    ASSERT_TRUE(eventually([&] { return events("start").size() == 2; })) << tmux::cli::capture_pane(restored);
    const Json again = events("start").back();
    EXPECT_EQ(again["env"]["ZEMBREL_ROLE"], "researcher");
    EXPECT_EQ(again["env"]["ZEMBREL_INSTANCE"], built.instance);
    EXPECT_EQ(again["env"]["ZEMBREL_TERMINAL"], "tmux");
    EXPECT_EQ(as_tmux_window(backend.find_workspace(root)), built);
}

// A save and a restore hook may run while the workspace lives (the server never went down): the
// launch line typed into a running agent would arrive as a message in its prompt.
TEST_F(TmuxBackendE2eTest, RehydrationTypesNothingIntoAPaneWhoseAgentStillRuns) {
    const config::Template template_ = five_role_template();
    backend.build_workspace({.marker = root, .root = root, .template_name = "five", .template_ = template_, .lazy = true});
    ASSERT_TRUE(eventually([&] { return events("start").size() == 1; }));
    const std::string pane = as_tmux_pane(backend.find_role_pane({.marker = root, .role = "researcher"})).pane_id;
    tmux::persist::dump();

    const LogCapture capture{log::Level::info};
    sandbox.install_fake("tmux");
    tmux::persist::rehydrate();

    for (const testing::FakeCall& call : sandbox.fake_calls("tmux")) {
        EXPECT_EQ(std::find(call.args.begin(), call.args.end(), "send-keys"), call.args.end())
            << ::testing::PrintToString(call.args);
    }
    EXPECT_THAT(capture.lines, ::testing::Contains(HasSubstr("zembrel-tmux-persist rehydrate: researcher on " + pane +
                                                             " still runs its agent - not relaunched")));
    EXPECT_EQ(option(pane, "@zb_role"), "researcher");
    EXPECT_EQ(events("start").size(), 1u);
}


// ---- the shipped plugin pair ------------------------------------------------------------------

// Every pane of the server, as "session|window index|window name|pane index|directory|active",
// in tmux's order; a window that names itself after its program shows no name.
std::vector<std::string> server_panes() {
    std::vector<std::string> panes;
    const std::string listing = tmux::cli::run({"list-panes", "-a", "-F",
                                                "#{session_name}|#{window_index}|#{?automatic-rename,,#{window_name}}|"
                                                "#{pane_index}|#{pane_current_path}|#{pane_active}"});
    for (std::string_view line : tmux::text::split(listing, '\n')) panes.emplace_back(line);
    return panes;
}

bool any_file_named(const fs::path& root, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (entry.path().filename() == name) return true;
    }
    return false;
}

// Runs the resurrect plugin's save or restore script inside the server, as the continuum plugin
// and the key bindings do.
// (A save or a restore runs a few tmux commands per pane: a loaded machine needs a long bound.)
void run_plugin_script(const std::string& option) {
    tmux::cli::run({"run-shell", "sh \"$(tmux show-option -gqv " + option + ")\""}, {.timeout = 120});
}

// The pair in the dedicated server: a save, a server that goes away and a server that starts
// again bring back the sessions, windows, panes and working directories, and the restore hook
// gives the workspace pane its options and its agent back. Folder and window names that look like
// shell code or tmux formats come back as they were and run nowhere.
TEST_F(TmuxBackendE2eTest, ThePluginPairSavesTheServerAndRestoresItWhenTheServerStartsAgain) {
    const tmux::persist::DataHome& home = tmux::persist::paths();
    testing::install_tmux_plugins(home.plugins_dir);
    tmux::persist::write_conf({.persist = true, .interval_minutes = 15,
                               .command = tmux::persist::PersistCommand{ZEMBREL_BIN_DIR "/zembrel-tmux-persist", std::nullopt}});
    TmuxBackend persisting{{.viewer = "ghostty", .persist = true, .persist_interval_minutes = 15}, {.clock = &clock}};
    const WindowPtr window = persisting.build_workspace(
        {.marker = root, .root = root, .template_name = "five", .template_ = five_role_template(), .lazy = true});
    const TmuxWindow built = as_tmux_window(window);
    ASSERT_TRUE(eventually([&] { return events("start").size() == 1; }));

    const fs::path odd = sandbox.root() / "it's a \"dir\" #{pane_id} $HOME $(touch PWNED)";
    const fs::path tabbed = sandbox.root() / "tab\there #1";
    fs::create_directories(odd);
    fs::create_directories(tabbed);
    const std::string first = tmux::cli::new_session("notes", odd.string());
    tmux::cli::run({"split-window", "-d", "-t", first, "-c", tmux::text::escape_format(tabbed.string())});
    tmux::cli::run({"new-window", "-d", "-t", "notes:4", "-c", "/tmp"});
    tmux::cli::run({"rename-window", "-t", "notes:4", tmux::text::escape_format("logs #2 $x")});
    ASSERT_TRUE(eventually([&] {
        const auto panes = server_panes();
        return std::count_if(panes.begin(), panes.end(), [&](const std::string& pane) {
                   return pane.find(odd.string() + "|") != std::string::npos ||
                          pane.find(tabbed.string() + "|") != std::string::npos;
               }) == 2;
    })) << ::testing::PrintToString(server_panes());
    const std::vector<std::string> before = server_panes();
    const std::string saver = tmux::cli::run({"show-options", "-gqv", "@continuum-saver-pid"});
    ASSERT_FALSE(saver.empty());

    run_plugin_script("@resurrect-save-script-path");
    const fs::path saved = home.data_home + "/tmux/resurrect/last";
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(saved.c_str(), &file), 0);
    ASSERT_EQ(::stat(saved.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_THAT(files::read_text(home.last_tags_path).value_or(""), HasSubstr("\"@zb_role\": \"researcher\""));

    // The reboot: the server goes, and its saver with it.
    testing::kill_tmux_server();
    EXPECT_TRUE(eventually([&] { return !testing::process_running(std::stoi(saver)); }));
    const std::optional<double> restored_before = tmux::persist::marker_mtime();

    // The next start restores, then runs the restore hook.
    tmux::cli::new_session("probe");
    ASSERT_TRUE(eventually([&] { return tmux::persist::marker_mtime() != restored_before; }, 120));
    tmux::cli::kill_session("probe");
    const PanePtr pane = persisting.find_role_pane({.marker = root, .role = "researcher"});
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(as_tmux_window(persisting.find_workspace(root)), built);
    EXPECT_EQ(option(as_tmux_pane(pane).pane_id, "@zb_lazy"), "1");
    ASSERT_TRUE(eventually([&] { return events("start").size() == 2; })) << tmux::cli::capture_pane(as_tmux_pane(pane).pane_id);
    EXPECT_EQ(events("start").back()["env"]["ZEMBREL_ROLE"], "researcher");
    EXPECT_TRUE(eventually([&] { return server_panes() == before; }))
        << ::testing::PrintToString(server_panes()) << "\n" << ::testing::PrintToString(before);

    // A restore by hand while everything is there adds nothing and types nothing.
    const std::optional<double> restored_once = tmux::persist::marker_mtime();
    run_plugin_script("@resurrect-restore-script-path");
    EXPECT_NE(tmux::persist::marker_mtime(), restored_once);
    EXPECT_EQ(server_panes(), before);
    EXPECT_EQ(events("start").size(), 2u);
    EXPECT_FALSE(any_file_named(sandbox.root(), "PWNED"));
}

}  // namespace
}  // namespace zembrel::backends::tmux
