// The doctor's agent checks and the template pin check, with the fake agent programs on PATH and
// the user's config.toml and templates.toml in the sandbox's home.
#include "zembrel/maintenance/doctor_agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_agent.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/tables.hpp"

namespace zembrel::maintenance::environment {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::SandboxTest;

// Tests steer the checks through files in the sandbox's home and through the callbacks of
// at_terminal. What those callbacks receive lands in printed, while log output is kept apart in a
// LogCapture that a test makes itself, so a menu line and a log line cannot be mistaken for each
// other.
class DoctorAgentsTest : public SandboxTest {
protected:
    void install(std::initializer_list<const char*> programs) {
        for (const char* program : programs) sandbox.install_fake(program);
    }
    std::string config_text() const { return sandbox.read_file("home/.config/zembrel/config.toml"); }
    void write_config(const std::string& text) const { sandbox.write_file("home/.config/zembrel/config.toml", text); }
    void write_templates(const std::string& text) const {
        sandbox.write_file("home/.config/zembrel/templates.toml", text);
    }
    // Goes through the config loader rather than the file's text, so a test can compare the
    // agent's name without depending on how the TOML is laid out.
    static std::string recorded() { return config::load_agent(); }

    // At a terminal, answering `answer` and keeping what is printed and asked.
    Questions at_terminal(std::optional<std::string> answer) {
        // The callbacks keep a pointer to the fixture and their own copy of the answer, so the
        // returned Questions may outlive the argument but not the test.
        return {.stdin_is_terminal = [] { return true; },
                .read_line = [this, answer](std::string_view prompt) {
                    // The prompt joins the same list as the printed lines, which lets one
                    // comparison check the menu, the prompt and their order.
                    printed.emplace_back(prompt);
                    // An answer of nullopt stands for end of input, which differs from the empty
                    // string of a user who just presses Enter.
                    return answer;
                },
                .print_line = [this](std::string_view line) { printed.emplace_back(line); }};
    }
    // Grows over the whole test; a loop that calls the check several times has to clear it between
    // runs.
    std::vector<std::string> printed;
};

// With one agent there is nothing to choose, so the check writes it to config.toml by itself. It
// then logs the heading and, indented by two spaces, one line for each degradation of that agent.
TEST_F(DoctorAgentsTest, TheOnlyInstalledAgentIsRecordedWithWhatItLacks) {
    install({"cursor-agent"});
    LogCapture log;
    EXPECT_TRUE(run_agent_doctor_check());
    EXPECT_EQ(config_text(), "[agent]\ndefault = \"cursor\"\n");
    std::vector<std::string> expected{"Default agent: cursor (only one detected, recorded automatically)"};
    for (const std::string& line : agents::degradations(*agents::get_agent("cursor"))) expected.push_back("  " + line);
    // This has to stop the test on failure: the next statement forms an iterator expected.size()
    // lines into the log, which would run past the end of a shorter one. Only that leading part is
    // compared, so lines logged afterwards do not matter.
    ASSERT_GE(log.lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(log.lines.begin(), log.lines.begin() + expected.size()), expected);
    EXPECT_EQ(expected.size(), 1 + agents::degradations(*agents::get_agent("cursor")).size());
    // If cursor had no degradations, the comparison above would cover the heading alone and show
    // nothing about the indented lines.
    EXPECT_GT(expected.size(), 1u);

    // A config.toml without an [agent] table gets one, the rest kept.
    write_config("[terminal]\nbackend = \"tmux\"\n");
    EXPECT_TRUE(run_agent_doctor_check());
    // The whole text is compared, so the blank line that separates the added table from the user's
    // own is part of the expectation.
    EXPECT_EQ(config_text(), "[terminal]\nbackend = \"tmux\"\n\n[agent]\ndefault = \"cursor\"\n");
}

// With nobody to ask, claude wins over codex by priority. The check still succeeds and records the
// choice, but the log names both candidates and the command that changes it.
TEST_F(DoctorAgentsTest, SeveralAgentsWithoutATerminalTakeThePriorityOrder) {
    install({"claude", "codex"});
    LogCapture log;
    EXPECT_TRUE(run_agent_doctor_check());
    EXPECT_EQ(recorded(), "claude");
    EXPECT_THAT(log.lines, Contains("Multiple agents detected (claude, codex); using priority order (claude). Change "
                                    "with 'zembrel config set agent.default <name>'."));
    EXPECT_THAT(log.lines, Contains("Default agent: claude"));
    EXPECT_TRUE(printed.empty());
}

TEST_F(DoctorAgentsTest, SeveralAgentsAtATerminalAreChosenFromTheMenu) {
    install({"claude", "codex"});
    struct Case {
        std::optional<std::string> answer;
        std::string agent;
        bool answered;
    };
    // Menu numbers start at 1 and blanks around them are ignored: " 2 " gives codex. An empty
    // answer accepts the default, 1. With two agents, "0", "-1" and "3" are out of range and, like
    // "x" or end of input, fall back to claude.
    const std::vector<Case> cases{{"2", "codex", true}, {" 2 ", "codex", true}, {"", "claude", true},
                                  {"x", "claude", false}, {"0", "claude", false}, {"-1", "claude", false},
                                  {"3", "claude", false}, {std::nullopt, "claude", false}};
    for (const Case& c : cases) {
        // The previous case has recorded its agent; if the file stayed, the next call would
        // confirm that default and ask nothing. In the first round there is no file, which
        // fs::remove reports by returning false, not by throwing.
        fs::remove(sandbox.home() / ".config/zembrel/config.toml");
        printed.clear();
        LogCapture log;
        EXPECT_TRUE(run_agent_doctor_check({.questions = at_terminal(c.answer)}));
        EXPECT_EQ(recorded(), c.agent) << c.answer.value_or("<end of input>");
        // The exact list also shows that a wrong answer is not asked for again: the prompt appears
        // once in each case.
        EXPECT_THAT(printed, ElementsAre("Which coding agent should zembrel panes run?", "  1) claude", "  2) codex",
                                         "Default [1]: "));
        // An empty answer and an unusable one both end at claude; only this notice tells them
        // apart.
        EXPECT_EQ(log.count("No answer given; using priority order: claude"), c.answered ? 0u : 1u);
        EXPECT_THAT(log.lines, Contains("Default agent: " + c.agent));
    }
    // --yes asks nothing.
    fs::remove(sandbox.home() / ".config/zembrel/config.toml");
    printed.clear();
    // The prepared answer "2" would select codex, so recording claude shows that it was not used.
    EXPECT_TRUE(run_agent_doctor_check({.assume_yes = true, .questions = at_terminal("2")}));
    EXPECT_EQ(recorded(), "claude");
    EXPECT_THAT(printed, IsEmpty());
}

// Three situations end in false with a single log line: no agent at all, a recorded default that
// is not installed, and a config.toml that does not parse. The first needs to run before claude is
// installed.
TEST_F(DoctorAgentsTest, WhatCannotBeTrustedFailsWithItsErrorAndWritesNothing) {
    {
        LogCapture log;
        EXPECT_FALSE(run_agent_doctor_check());
        EXPECT_THAT(log.lines, ElementsAre("No supported coding agent was found installed. zembrel looks for: claude, "
                                           "cursor, codex. Install one and re-run."));
    }
    install({"claude"});
    const std::string path = (sandbox.home() / ".config/zembrel/config.toml").string();
    struct Case {
        std::string text;
        std::string error;
    };
    // A supported agent that is missing (codex) and a name outside the supported list (gemini) get
    // the same message. In neither case does the check replace the user's choice with claude,
    // though claude is installed.
    const std::vector<Case> cases{
        {"[agent]\ndefault = \"codex\"\n",
         "'codex' is configured as the default agent but is not installed (detected: claude). Install it, or run "
         "'zembrel config set agent.default <name>' to choose a different one."},
        {"[agent]\ndefault = \"gemini\"\n",
         "'gemini' is configured as the default agent but is not installed (detected: claude). Install it, or run "
         "'zembrel config set agent.default <name>' to choose a different one."},
        {"[agent\ndefault = 1\n", "Invalid TOML in '" + path + "': "},
    };
    for (const Case& c : cases) {
        write_config(c.text);
        LogCapture log;
        EXPECT_FALSE(run_agent_doctor_check());
        // Reading lines[0] below is valid only when a line was logged, hence the assertion that
        // ends the test.
        ASSERT_EQ(log.lines.size(), 1u) << c.text;
        // A prefix is enough because the TOML error goes on with the parser's own detail.
        EXPECT_THAT(log.lines[0], StartsWith(c.error));
        // Even the text that does not parse must be left exactly as the user wrote it.
        EXPECT_EQ(config_text(), c.text);
    }
}

// Two agents are installed, yet a recorded default settles the matter without a question. The
// trailing "# mine" makes a rewrite visible, since the file is compared as text afterwards.
TEST_F(DoctorAgentsTest, ARecordedInstalledDefaultIsConfirmedAsItStands) {
    install({"claude", "codex"});
    write_config("[agent]\ndefault = \"claude\"  # mine\n");
    LogCapture log;
    EXPECT_TRUE(run_agent_doctor_check());
    EXPECT_EQ(log.lines.front(), "Default agent: claude");
    // The count works because a degradation line carries the agent's name right after the
    // two-space indent.
    EXPECT_EQ(log.count("  claude: "), agents::degradations(*agents::get_agent("claude")).size());
    // Having no catalogue is only worth a notice; the check has returned true all the same.
    EXPECT_THAT(log.lines, Contains("claude has no model catalogue to check against."));
    EXPECT_EQ(config_text(), "[agent]\ndefault = \"claude\"  # mine\n");
}

// The run's agent comes first, then the agents pinned in the user's templates.
TEST_F(DoctorAgentsTest, AgentsInPlayAreTheRunsAgentAndTheUsersPins) {
    install({"claude"});
    write_config("[agent]\ndefault = \"claude\"\n");
    EXPECT_THAT(_agents_in_play(), ElementsAre("claude"));
    write_templates("[templates.mine]\nlayout = \"x\"\nroles = [\"researcher\", \"reviewer\"]\n"
                    "agents = { reviewer = \"codex\", researcher = \"cursor\" }\n");
    // cursor precedes codex although the agents table names codex first, so the result does not
    // follow the order in which the pins are written there.
    EXPECT_THAT(_agents_in_play(), ElementsAre("claude", "cursor", "codex"));
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    write_templates("");
    // The environment variable takes the place of the recorded default instead of adding to it:
    // claude drops out, and with the template file emptied no pin brings another agent in.
    EXPECT_THAT(_agents_in_play(), ElementsAre("codex"));
}

TEST_F(DoctorAgentsTest, CodexHookTrustIsReportedAndAskedForOnlyAtATerminal) {
    bool trusted = false;
    // The lambda holds a reference to trusted, so changing that variable later changes the answer
    // without building new options.
    AgentCheckOptions options{.hooks_trusted = [&](const agents::Agent&) { return trusted; }};
    {
        LogCapture log;
        run_codex_hook_trust_check("claude", options);  // not Codex: nothing to trust
        options.questions = at_terminal("");
        // assume_yes makes the run count as non-interactive even though at_terminal reports a
        // terminal, so Codex is not launched.
        options.assume_yes = true;
        run_codex_hook_trust_check("codex", options);
        // The exact match covers both calls, and so also shows that the one for claude logged
        // nothing.
        EXPECT_THAT(log.lines, ElementsAre(StartsWith("Codex hooks are not yet trusted, and this is a non-interactive "
                                                      "run. Run 'codex' once and choose 'Trust all and continue'")));
    }
    {
        // At a terminal the ceremony runs Codex, which is not installed here.
        sandbox.hide_program("codex");
        options.assume_yes = false;
        LogCapture log;
        run_codex_hook_trust_check("codex", options);
        // The failed launch is reported, not thrown, and the check carries on to its closing line.
        // The count is asserted first because the lines are then read by index.
        ASSERT_EQ(log.lines.size(), 3u);
        EXPECT_EQ(log.lines[0], "Codex needs a one-time interactive step to trust zembrel's hooks. Launching 'codex' - "
                                "choose 'Trust all and continue', then exit.");
        EXPECT_THAT(log.lines[1], StartsWith("Could not launch 'codex' for the trust ceremony: [Errno 2]"));
        EXPECT_THAT(log.lines[2], StartsWith("Codex hooks are still untrusted."));
    }
    trusted = true;
    LogCapture log;
    // The options still describe a terminal without assume_yes, the very setting that led to a
    // launch before; established trust now ends the check ahead of that step.
    run_codex_hook_trust_check("codex", options);
    EXPECT_THAT(log.lines, ElementsAre("Codex hook trust: already established."));
}

// An agent with a fixed catalogue, named after the agent whose tier table it is checked against.
class CataloguedAgent : public testing::ScriptedAgent {
public:
    // agent_name belongs to the base class, and a constructor's initializer list can only name its
    // own class's members and bases, so it is assigned in the body.
    CataloguedAgent(std::string name, std::vector<std::string> models) : models_(std::move(models)) {
        agent_name = std::move(name);
    }
    // The result holds a value even for an empty list: that means a catalogue with no models, not
    // an agent without a catalogue.
    std::optional<std::vector<std::string>> list_models() const override { return models_; }

private:
    std::vector<std::string> models_;
};

// The model names come from the tier table itself, so the test does not have to change when a tier
// gets another model.
TEST_F(DoctorAgentsTest, EveryTierWhoseModelTheCatalogueLacksIsWarnedAbout) {
    const std::optional<config::TierRow> row = config::tiers_row("codex");
    ASSERT_TRUE(row.has_value());
    // Every tier's model but the light tier's.
    const auto model_of = [](const std::string& flags) { return agents::get_agent("codex")->model_id(flags).value_or(""); };
    std::string light_model;
    for (const auto& [tier, flags] : *row) {
        if (tier == "light") light_model = model_of(flags);
    }
    // Without a light tier, or with light flags that name no model, the rest of the test would
    // compare against an empty name.
    ASSERT_FALSE(light_model.empty());
    std::vector<std::string> models;
    for (const auto& [tier, flags] : *row) {
        // The comparison is by model and not by tier name, because another tier using the light
        // model would put it back into the catalogue.
        if (model_of(flags) != light_model) models.push_back(model_of(flags));
    }
    LogCapture log;
    check_agent_model_catalogue(CataloguedAgent("codex", models));
    EXPECT_THAT(log.lines, ElementsAre("Configured model '" + light_model +
                                       "' for codex tier 'light' is not in codex's current catalogue."));
}

TEST_F(DoctorAgentsTest, PinsToMissingAgentsAreEachReported) {
    install({"claude", "codex"});
    write_config("[agent]\ndefault = \"claude\"\n");
    // Template one pins two roles to the missing cursor and leaves reviewer unpinned; template two
    // pins an installed agent. The expected errors come role by role, researcher before planner,
    // without merging the two that name the same agent.
    write_templates("[templates.one]\nlayout = \"x\"\nroles = [\"researcher\", \"reviewer\", \"planner\"]\n"
                    "agents = { researcher = \"cursor\", planner = \"cursor\" }\n"
                    "[templates.two]\nlayout = \"x\"\nroles = [\"reviewer\"]\nentry_role = \"reviewer\"\nagents = { reviewer = \"codex\" }\n");
    const std::string templates = (sandbox.home() / ".config/zembrel/templates.toml").string();
    // The variable may share its name with the namespace: before "::" the language looks only for
    // namespaces and types.
    LogCapture log(log::Level::info);
    EXPECT_FALSE(check_template_agent_pins());
    const std::string tail = "'cursor', which is not installed (installed: claude, codex). Install 'cursor', or edit "
                             "the pin in " + templates + ".";
    EXPECT_THAT(log.lines, ElementsAre("Template 'one' pins role 'researcher' to agent " + tail,
                                       "Template 'one' pins role 'planner' to agent " + tail));
    log.lines.clear();
    // Restricting the check to template two hides the bad pins of template one, and a name that
    // matches no template has nothing to report and passes.
    EXPECT_TRUE(check_template_agent_pins({.only_template = "two"}));
    EXPECT_TRUE(check_template_agent_pins({.only_template = "nothing-by-that-name"}));
    EXPECT_THAT(log.lines, IsEmpty());

    // Nothing installed, the run's agent still recorded: the list reads "(none)".
    sandbox.hide_program("claude");
    sandbox.hide_program("codex");
    EXPECT_FALSE(check_template_agent_pins({.only_template = "two"}));
    EXPECT_THAT(log.lines, ElementsAre(HasSubstr("which is not installed (installed: (none))")));
}

// The entry role, chief, is not a worker and may run an agent without a headless mode. Planner and
// reviewer are workers and may not, whether their agent comes from a pin or from the run.
TEST_F(DoctorAgentsTest, HubWorkersMustRunAnAgentWithAHeadlessMode) {
    install({"claude", "codex"});
    write_config("[agent]\ndefault = \"claude\"\n");
    // The text ends inside the [templates.h] table, so the agents line of a case can simply be
    // appended to it.
    const std::string hub = "[templates.h]\nlayout = \"x\"\nmode = \"hub\"\nentry_role = \"chief\"\n"
                            "roles = [\"chief\", \"planner\", \"reviewer\"]\n";
    struct Case {
        std::string pins;
        std::vector<std::string> errors;
    };
    const std::string headless = "which has no verified headless mode - it can't run as a worker. Pin it to an agent "
                                 "whose capabilities.headless is True (currently: claude).";
    // codex is installed but lacks the headless mode, so it passes for chief and fails for
    // planner. cursor is not installed, and that is the single error given for it; no second line
    // about headless mode follows.
    const std::vector<Case> cases{
        {"agents = { chief = \"codex\" }\n", {}},
        {"agents = { planner = \"codex\" }\n",
         {"Template 'h' is a hub template but role 'planner' runs agent 'codex', " + headless}},
        {"agents = { planner = \"cursor\" }\n", {"Template 'h' pins role 'planner' to agent 'cursor', which is not installed"}},
    };
    for (const Case& c : cases) {
        write_templates(hub + c.pins);
        LogCapture log(log::Level::info);
        EXPECT_EQ(check_template_agent_pins({.only_template = "h"}), c.errors.empty()) << c.pins;
        ASSERT_EQ(log.lines.size(), c.errors.size()) << c.pins;
        for (std::size_t i = 0; i < c.errors.size(); ++i) EXPECT_THAT(log.lines[i], StartsWith(c.errors[i]));
    }
    // Unpinned workers run the run's agent.
    write_templates(hub);
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    LogCapture log(log::Level::info);
    // ZEMBREL_AGENT overrides the recorded claude, so both unpinned workers resolve to codex and
    // give one error each, while chief gives none.
    EXPECT_FALSE(check_template_agent_pins({.only_template = "h"}));
    EXPECT_THAT(log.lines, ElementsAre("Template 'h' is a hub template but role 'planner' runs agent 'codex', " + headless,
                                       "Template 'h' is a hub template but role 'reviewer' runs agent 'codex', " + headless));
}

TEST_F(DoctorAgentsTest, BuiltInPanesAreJudgedByTheClaudeTheyRunWhateverTheRunsAgent) {
    install({"claude", "codex"});
    write_config("[agent]\ndefault = \"claude\"\n");
    LogCapture log(log::Level::info);
    // Through the environment (the doctor) and through the build's own choice (--agent codex).
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    EXPECT_TRUE(check_template_agent_pins());
    ::unsetenv("ZEMBREL_AGENT");
    // The variable is unset first, so that codex can reach this call only through choices.
    EXPECT_TRUE(check_template_agent_pins({.only_template = "hub", .choices = {.agent = "codex"}}));
    EXPECT_THAT(log.lines, IsEmpty());

    // Without claude the built-in hub could start none of its panes: refused, pane by pane.
    sandbox.hide_program("claude");
    // codex is installed and chosen for the run, but it does not stand in for the claude that the
    // built-in roles are pinned to.
    EXPECT_FALSE(check_template_agent_pins({.only_template = "hub", .choices = {.agent = "codex"}}));
    // One error per default role; taking the number from the table keeps the test right when roles
    // are added.
    ASSERT_EQ(log.lines.size(), config::DEFAULT_ROLES.size());
    EXPECT_THAT(log.lines.front(), StartsWith("Template 'hub' pins role 'chief' to agent 'claude', which is not installed "
                                              "(installed: codex)."));
}

}  // namespace
}  // namespace zembrel::maintenance::environment
