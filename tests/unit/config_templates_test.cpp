/*
 * Exercises the template registry from the built-in definitions to the listings a user sees.
 * Loading parses templates.toml, upgrades templates still in the older panes shape after saving a
 * backup, and then settles agent, command and tools for each role. The result is laid over the
 * built-ins, and lookups by name see that merged view. Agent and program choices also depend on
 * process environment variables, so the fixture pins the agent before each test and single tests
 * change it where needed. Log lines are captured because many odd inputs are tolerated with a
 * warning instead of an error.
 */
#include "zembrel/config/templates.hpp"
#include "zembrel/config/templates_detail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/config/seed.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/tiers/session.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SandboxTest;

// The order counts as well: the built-in panes are compared with this list as a sequence, chief
// first.
const std::vector<std::string> EIGHT_ROLES{"chief",       "conductor", "analyst", "principal",
                                           "implementer", "reviewer",  "planner", "researcher"};

// Keeps pane order and repeats, so a test can see whether duplicates were dropped and which
// position survived.
std::vector<std::string> roles_of(const Template& templ) {
    std::vector<std::string> roles;
    for (const PaneConfig& pane : templ.panes) roles.push_back(pane.role);
    return roles;
}

// Follows the map's own iteration order without sorting, which lets tests tell file order from
// alphabetical order.
std::vector<std::string> names_of(const TemplateMap& templates) {
    std::vector<std::string> names;
    for (const auto& entry : templates) names.push_back(entry.first);
    return names;
}

class Templates : public SandboxTest {
protected:
    // Pins the agent so that the panes built do not depend on the machine; the final 1 overwrites
    // a value that is already set.
    void SetUp() override { ::setenv("ZEMBREL_AGENT", "claude", 1); }
    std::string templates_path() const { return (sandbox.home() / ".config/zembrel/templates.toml").string(); }
    void write_templates(const std::string& text) const {
        sandbox.write_file("home/.config/zembrel/templates.toml", text);
    }
    std::string read_templates() const { return sandbox.read_file("home/.config/zembrel/templates.toml"); }
    // Needs the directory to exist, since directory_iterator throws otherwise, so call it only
    // after something was written. The iteration order is unspecified; callers therefore use the
    // count, or index the list only when it has one entry.
    std::vector<std::string> backups() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(sandbox.home() / ".config/zembrel")) {
            const std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (name.rfind("templates.toml.bak-", 0) == 0) found.push_back(name);
        }
        return found;
    }
    // What loading gave: the error text, or "ok".
    std::string load_error() const {
        try {
            load_user_templates();
            return "ok";
        } catch (const InvalidValue& error) {
            // Other exception types pass through and fail the calling test.
            return error.what();
        }
    }
};

TEST_F(Templates, TheBuiltInsAreEightClaudePanes) {
    const TemplateMap builtins = _builtin_templates();
    EXPECT_EQ(names_of(builtins), (std::vector<std::string>{"default", "hub"}));
    const auto commands = role_commands();
    for (const auto& [name, templ] : builtins) {
        EXPECT_EQ(templ.layout, "default_main_left_grid_right");
        EXPECT_EQ(templ.entry_role, "chief");
        // Of the fields checked here, only the mode tells the two built-ins apart.
        EXPECT_EQ(templ.mode, name == "hub" ? "hub" : "panes");
        // The template itself names no agent; the agent is settled on each pane.
        EXPECT_EQ(templ.agent, std::nullopt);
        EXPECT_TRUE(templ.isolate);
        EXPECT_EQ(roles_of(templ), EIGHT_ROLES);
        for (const PaneConfig& pane : templ.panes) {
            EXPECT_EQ(pane.agent, "claude");
            EXPECT_EQ(pane.command, *role_command(pane.role));
            EXPECT_EQ(pane.command.rfind("claude --model ", 0), 0u) << pane.command;
            // These two roles carry two tools more than the others, 8 against 6.
            const bool web = pane.role == "researcher" || pane.role == "analyst";
            EXPECT_EQ(pane.tools->size(), web ? 8u : 6u) << pane.role;
        }
    }
    // Building twice must give equal results, so no call may leave something behind that alters
    // the next.
    EXPECT_EQ(builtins, _builtin_templates());

    ::setenv("ZEMBREL_CLAUDE_BINARY", "/opt/c", 1);
    // Built again after the variable changed: the program must be looked up at each build and not
    // remembered from the first.
    const TemplateMap overridden = _builtin_templates();
    for (const PaneConfig& pane : overridden.at("default").panes) {
        EXPECT_EQ(pane.command.rfind("/opt/c --model ", 0), 0u) << pane.command;
    }
}

TEST_F(Templates, TheClaudeProgramOverride) {
    struct Case {
        const char* binary;  // nullptr: unset
        std::string command;
        std::string agent;
        std::string expected;
    };
    // The override replaces the first word, whatever it was, and keeps the rest to the letter:
    // 'other  --x' becomes '/opt/c  --x' with both spaces. It applies to the agent claude only. An
    // empty command stays empty, and an empty variable counts the same as an unset one.
    const std::vector<Case> cases{
        {"/opt/c", "claude", "claude", "/opt/c"},
        {"/opt/c", "claude --permission-mode auto", "claude", "/opt/c --permission-mode auto"},
        {"/opt/c", "other  --x", "claude", "/opt/c  --x"},
        {"/opt/my claude", "claude --x", "claude", "/opt/my claude --x"},
        {"/opt/c", "claude --x", "codex", "claude --x"},
        {"/opt/c", "", "claude", ""},
        {"", "claude --x", "claude", "claude --x"},
        {nullptr, "claude --x", "claude", "claude --x"},
    };
    for (const Case& c : cases) {
        // Set or cleared for every case, so the value of the previous one cannot leak in.
        if (c.binary) {
            ::setenv("ZEMBREL_CLAUDE_BINARY", c.binary, 1);
        } else {
            ::unsetenv("ZEMBREL_CLAUDE_BINARY");
        }
        EXPECT_EQ(_apply_ai_override(c.command, c.agent), c.expected) << c.command;
    }
}

TEST_F(Templates, EveryTemplateIsCheckedForItsEntryRole) {
    const PaneConfig implementer{"implementer", "x"};
    const PaneConfig researcher{"researcher", "x"};
    const PaneConfig planner{"planner", "x"};
    struct Case {
        Template fields;
        std::string error;  // empty: accepted
    };
    // The entry role defaults to researcher, which is why the first case fails without naming one.
    // The message sorts the roles: panes given as researcher, planner are listed as planner,
    // researcher. The last case shows what is not checked here: a repeated role and the mode
    // 'grid' pass, and both are dealt with when a user file is loaded.
    const std::vector<Case> cases{
        {{.layout = "l", .panes = {implementer}},
         "Template's entry_role 'researcher' is not one of its panes' roles ['implementer']"},
        {{.layout = "l", .panes = {}, .entry_role = "chief"}, "Template's entry_role 'chief' is not one of its panes' roles []"},
        {{.layout = "l", .panes = {researcher, planner}, .entry_role = "chief"},
         "Template's entry_role 'chief' is not one of its panes' roles ['planner', 'researcher']"},
        {{.layout = "l", .panes = {researcher}}, ""},
        {{.layout = "l", .panes = {planner, planner}, .entry_role = "planner", .mode = "grid"}, ""},
    };
    for (const Case& c : cases) {
        try {
            // A rejected template throws before the next expectation; an accepted one comes back
            // unchanged and must have no error listed.
            EXPECT_EQ(Template::checked(c.fields), c.fields);
            EXPECT_EQ(c.error, "");
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
    // No tools setting and an empty tools list are different values, and equality must keep them
    // apart.
    EXPECT_NE((PaneConfig{"r", "c", std::nullopt, std::nullopt}), (PaneConfig{"r", "c", std::nullopt, std::vector<std::string>{}}));
}

TEST_F(Templates, ToolsOfAUserTemplateRole) {
    LogCapture log;
    const std::vector<std::string> defaults(DEFAULT_ROLE_TOOLS.begin(), DEFAULT_ROLE_TOOLS.end());
    // The last three entries each break the rule in their own way: an empty list, a list holding a
    // number, and a string in place of a list.
    const toml::table table = parse_toml(
        "tools = { planner = [\"Read\", \"Grep\", \"Read\", \"\"], reviewer = [], principal = [1], chief = \"Read\" }\n", "t");
    // A usable list is taken as written, including the repeated name and the empty string.
    EXPECT_EQ(_resolve_tools("planner", table), (std::vector<std::string>{"Read", "Grep", "Read", ""}));
    EXPECT_EQ(_resolve_tools("implementer", table), defaults);
    EXPECT_EQ(_resolve_tools("mystery", table), defaults);
    // A role without an entry, known or not, falls back silently; only a malformed entry is worth
    // a warning.
    EXPECT_EQ(log.lines.size(), 0u);
    for (const char* role : {"reviewer", "principal", "chief"}) EXPECT_EQ(_resolve_tools(role, table), defaults);
    EXPECT_EQ(log.count("is not a non-empty list of strings; ignoring it."), 3u);
    EXPECT_EQ(log.lines[0], "Template tools override for role 'reviewer' is not a non-empty list of strings; ignoring it.");
    // Here tools is a list and not a table of roles. It is passed over without a further warning,
    // and researcher gets its own eight defaults.
    EXPECT_EQ(_resolve_tools("researcher", parse_toml("tools = [\"Read\"]\n", "t")).size(), 8u);
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST_F(Templates, PaneAgentsComeFromPinsThenTheTemplateThenTheRun) {
    LogCapture log;
    const toml::table pinned = parse_toml("agents = { reviewer = \"codex\", planner = \"\" }\nagent = \"cursor\"\n", "t");
    // All three sources are present and disagree: the pin says codex, the template cursor, the run
    // claude. The pin wins.
    EXPECT_EQ(_pane_agent("reviewer", pinned, "claude", "mine"), "codex");
    EXPECT_EQ(log.lines, std::vector<std::string>{"Template 'mine' runs role 'reviewer' on agent 'codex'"});
    // An empty pin counts as none, so the template's agent is next in line.
    EXPECT_EQ(_pane_agent("planner", pinned, "claude", "mine"), "cursor");
    EXPECT_EQ(_pane_agent("chief", toml::table{}, "claude", "mine"), "claude");
    // Three calls but two lines: a pane that stays on the run's agent is not reported.
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST_F(Templates, UserTemplatesAreParsedInFileOrder) {
    LogCapture log;
    // zeta stands before alpha so that file order and alphabetical order differ. It also packs
    // several tolerated oddities into one template: a repeated role, an unknown role, an unknown
    // mode, an empty agent, an empty command and a command for a role that is not listed.
    write_templates(R"([templates.zeta]
layout = "stack"
roles = ["planner", "reviewer", "planner", "mystery"]
entry_role = "planner"
mode = "grid"
isolate = false
agent = ""
commands = { reviewer = "my-reviewer --go", planner = "", chief = "ignored" }

[templates.alpha]
layout = "grid"
roles = ["researcher"]
agents = { researcher = "codex" }
)");
    const TemplateMap templates = load_user_templates({.agent = "claude"});
    EXPECT_EQ(names_of(templates), (std::vector<std::string>{"zeta", "alpha"}));
    const Template& zeta = templates.at("zeta");
    // The second planner is dropped and the first keeps its place. The unknown role mystery stays
    // and gets a pane of its own.
    EXPECT_EQ(roles_of(zeta), (std::vector<std::string>{"planner", "reviewer", "mystery"}));
    EXPECT_EQ(zeta.mode, "panes");
    EXPECT_FALSE(zeta.isolate);
    // The empty string is kept on the template as written, but the panes treat it as no choice and
    // use the run's agent.
    EXPECT_EQ(zeta.agent, "");
    // An empty command means no override, so the role's usual command is composed.
    EXPECT_EQ(zeta.panes[0].command, *role_command("planner"));
    EXPECT_EQ(zeta.panes[1].command, "my-reviewer --go");
    EXPECT_EQ(zeta.panes[2].command, *role_command("planner"));  // an unknown role runs at "standard"
    EXPECT_EQ(zeta.panes[2].tools, (std::vector<std::string>(DEFAULT_ROLE_TOOLS.begin(), DEFAULT_ROLE_TOOLS.end())));
    const Template& alpha = templates.at("alpha");
    EXPECT_EQ(alpha.panes[0].agent, "codex");
    // The pin changes more than the agent field: the whole command line is composed in the pinned
    // agent's syntax.
    EXPECT_EQ(alpha.panes[0].command, "codex --model gpt-5.5 -c model_reasoning_effort=low --sandbox workspace-write -a never");
    // Each oddity is logged once and the load carries on; compare the errors in the next test,
    // which end it.
    EXPECT_EQ(log.count("Template 'zeta' has unknown mode 'grid'; treating it as 'panes'."), 1u);
    EXPECT_EQ(log.count("Template 'zeta' lists role 'planner' more than once in 'roles'; using the first occurrence."), 1u);
    EXPECT_EQ(log.count("Template 'zeta' has a [commands] entry for role 'chief' not listed in 'roles'; ignoring it."), 1u);
    EXPECT_EQ(log.count("Role 'mystery' has no configured tier; defaulting to 'standard'."), 1u);
}

TEST_F(Templates, TheFirstBadTemplateEndsTheLoad) {
    const std::string path = templates_path();
    struct Case {
        std::string file;
        std::string error;
    };
    // Cases with several things wrong fix the order of the checks. A template without layout is
    // reported for that before its entry role is looked at. One without roles gets no panes, so
    // the entry role check is what reports it. In the case with a, b and c, the templates around b
    // are valid, yet b ends the load for all of them.
    const std::vector<Case> cases{
        {"[templates.t]\nroles = [\"researcher\"]\n",
         "Template 't' in '" + path + "' is missing a required field (each template needs 'layout' and 'roles'): 'layout'"},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"planner\"]\n",
         "Template 't' in '" + path + "': Template's entry_role 'researcher' is not one of its panes' roles ['planner']"},
        {"[templates.t]\nlayout = \"x\"\n",
         "Template 't' in '" + path + "': Template's entry_role 'researcher' is not one of its panes' roles []"},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"researcher\"]\nagents = { researcher = \"gemini\" }\n",
         "Template 't' in '" + path + "': Unknown agent 'gemini'. Known agents: claude, cursor, codex"},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"researcher\"]\nagent = \"Codex\"\n",
         "Template 't' in '" + path + "': Unknown agent 'Codex'. Known agents: claude, cursor, codex"},
        {"[roles]\nresearcher = \"turbo\"\n[templates.t]\nlayout = \"x\"\nroles = [\"researcher\"]\n",
         "Template 't' in '" + path +
             "': Unknown tier 'turbo' for role 'researcher' in [roles]. Known tiers: deep, light, max, standard"},
        {"[templates.t]\nlayout = \"x\"\nroles = \"researcher\"\n",
         "Template 't' in '" + path + "': 'roles' must be an array of role names, not researcher"},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"researcher\"]\ncommands = 5\n",
         "Template 't' in '" + path + "': 'commands' must be a table, not 5"},
        {"templates = 5\n", "'templates' in '" + path + "' must be a table of templates, not 5"},
        {"[templates]\nt = \"x\"\n", "Template 't' in '" + path + "': it must be a table, not x"},
        {"[templates.a]\nlayout = \"x\"\nroles = [\"researcher\"]\n[templates.b]\nroles = []\n[templates.c]\nlayout = \"x\"\n"
         "roles = [\"researcher\"]\n",
         "Template 'b' in '" + path + "' is missing a required field (each template needs 'layout' and 'roles'): 'layout'"},
        {"[templates\n", "Invalid TOML in '" + path + "': "},
        {"x = \"\xFF\"\n", "Invalid TOML in '" + path + "': "},
    };
    for (const Case& c : cases) {
        write_templates(c.file);
        const std::string error = load_error();
        // A prefix comparison, since the two TOML errors continue with the parser's own text. The
        // byte FF can never occur in UTF-8, which TOML requires.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.file;
    }
    // A file that does not exist means no user templates. Loading must not create it.
    fs::remove(path);
    EXPECT_TRUE(load_user_templates().empty());
    EXPECT_FALSE(fs::exists(path));
}

// A role becomes a file name, a tmux title and a word of the pane's launch line: one that could
// not stand there as itself is refused where the templates are read, and nothing is written.
TEST_F(Templates, RoleNamesThatAreNoPlainNameAreRefusedBeforeAnythingIsWritten) {
    const std::string path = templates_path();
    // This file would appear if a role name were ever run by a shell; its absence is checked after
    // the loop.
    const std::string marker = (sandbox.root() / "X").string();
    const std::string rule = " is not a valid role name (an ASCII letter or digit, then letters, digits, '.', '_' or '-')";
    struct Case {
        std::string file;
        std::string error;
    };
    // The entry role is held to the same rule, and before the check that it is among the panes:
    // '..' is reported as an invalid name, not as a role without a pane. The '#(...)' form is
    // included because tmux runs such text as a command when it expands a format.
    const std::vector<Case> cases{
        {"[templates.t]\nlayout = \"x\"\nroles = [\"researcher\", \"x/../../y\"]\n",
         "Template 't' in '" + path + "': role 'x/../../y'" + rule},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"a;b$(touch " + marker + ")\"]\nentry_role = \"a;b$(touch " + marker + ")\"\n",
         "Template 't' in '" + path + "': role 'a;b$(touch " + marker + ")'" + rule},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"researcher\"]\nentry_role = \"..\"\n",
         "Template 't' in '" + path + "': role '..'" + rule},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"rev#(touch X)\"]\nentry_role = \"rev#(touch X)\"\n",
         "Template 't' in '" + path + "': role 'rev#(touch X)'" + rule},
        {"[templates.t]\nlayout = \"x\"\nroles = [\"\"]\n", "Template 't' in '" + path + "': role ''" + rule},
        // The older shape is refused as it stands, before its upgrade rewrites the file.
        {"[templates.t]\nlayout = \"x\"\npanes = [{ role = \"researcher\", command = \"c\" },"
         " { role = \"../../.bashrc\", command = \"c\" }]\n",
         "Template 't' in '" + path + "': role '../../.bashrc'" + rule},
    };
    for (const Case& c : cases) {
        write_templates(c.file);
        EXPECT_EQ(load_error(), c.error) << c.file;
        // The file must still hold exactly what the test wrote, which matters most for the older
        // shape, where a load would otherwise rewrite it.
        EXPECT_EQ(read_templates(), c.file);
    }
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(fs::exists(marker));

    // Roles of a template's own, outside the eight, are names like any other.
    write_templates("[templates.t]\nlayout = \"x\"\nroles = [\"qa-lead\", \"sec_review.2\"]\nentry_role = \"qa-lead\"\n");
    // Dots, underscores and hyphens are fine after the first character, and such a role can be the
    // entry role too.
    EXPECT_EQ(roles_of(load_user_templates().at("t")), (std::vector<std::string>{"qa-lead", "sec_review.2"}));
}

TEST_F(Templates, OldShapeTemplatesAreUpgradedOnceWithABackup) {
    const std::string reviewer_command = "claude --model mine --permission-mode auto";
    const std::string planner_command = "planner-cli --deep";
    // The panes list planner twice, first with the built-in command and then with a custom one,
    // while roles already names reviewer. That forces the upgrade to merge with an existing list
    // and to choose between two commands.
    const std::string old = "# my templates, hand-written\n"
                            "[roles]\n"
                            "reviewer = \"standard\"  # keep me\n"
                            "\n"
                            "[templates.mine]  # the one I use\n"
                            "layout = \"grid\"\n"
                            "roles = [\"reviewer\"]\n"
                            "panes = [\n"
                            "  { role = \"planner\", command = \"" + *role_command("planner") + "\" },\n"
                            "  { role = \"reviewer\", command = \"" + reviewer_command + "\" },\n"
                            "  { role = \"planner\", command = \"" + planner_command + "\" },\n"
                            "]\n"
                            "entry_role = \"reviewer\"\n"
                            "\n"
                            "# trailing notes stay\n"
                            "[templates.plain]\n"
                            "layout = \"x\"\n"
                            "roles = [\"researcher\"]\n";
    write_templates(old);
    // An ordinary load performs the upgrade; no separate call is needed.
    const TemplateMap templates = load_user_templates();
    // The existing roles keep their order and new ones follow, giving reviewer, planner. Only
    // commands that differ from the built-in one are written, so the first planner pane leaves no
    // entry and the second supplies it. Comments, blank lines and the template already in the new
    // shape come through unchanged.
    EXPECT_EQ(read_templates(), "# my templates, hand-written\n"
                                "[roles]\n"
                                "reviewer = \"standard\"  # keep me\n"
                                "\n"
                                "[templates.mine]  # the one I use\n"
                                "layout = \"grid\"\n"
                                "roles = [\"reviewer\", \"planner\"]\n"
                                "entry_role = \"reviewer\"\n"
                                "\n"
                                "[templates.mine.commands]\n"
                                "reviewer = \"" + reviewer_command + "\"\n"
                                "planner = \"" + planner_command + "\"\n"
                                "\n"
                                "# trailing notes stay\n"
                                "[templates.plain]\n"
                                "layout = \"x\"\n"
                                "roles = [\"researcher\"]\n");
    const std::vector<std::string> saved = backups();
    // Asserted and not merely expected, because the next line indexes the list.
    ASSERT_EQ(saved.size(), 1u);
    // The backup must be the old file byte for byte, or the user could not go back to it.
    EXPECT_EQ(sandbox.read_file("home/.config/zembrel/" + saved[0]), old);
    const Template& mine = templates.at("mine");
    EXPECT_EQ(roles_of(mine), (std::vector<std::string>{"reviewer", "planner"}));
    EXPECT_EQ(mine.panes[0].command, reviewer_command);
    EXPECT_EQ(mine.panes[1].command, planner_command);

    load_user_templates();
    EXPECT_EQ(backups().size(), 1u);  // the upgrade is done once
}

TEST_F(Templates, OldShapeEdgeCases) {
    // Every command the built-in one: roles only, still a rewrite with a backup.
    write_templates("[[templates.t.panes]]\nrole = \"researcher\"\ncommand = \"" + *role_command("researcher") +
                    "\"\n\n[templates.t]\nlayout = \"x\"\n");
    // True means that the file was rewritten.
    EXPECT_TRUE(_migrate_old_shape(templates_path()));
    // The pane block stood before its template's header. It is removed whole, together with the
    // blank line after it.
    EXPECT_EQ(read_templates(), "[templates.t]\nlayout = \"x\"\nroles = [\"researcher\"]\n");
    EXPECT_EQ(backups().size(), 1u);

    // An empty panes list converts nothing; the template is parsed as it stands.
    write_templates("[templates.t]\nlayout = \"x\"\nroles = [\"researcher\"]\npanes = []\n");
    // False means nothing was converted, so neither the file nor the number of backups may change.
    EXPECT_FALSE(_migrate_old_shape(templates_path()));
    EXPECT_EQ(load_user_templates().size(), 1u);
    EXPECT_EQ(backups().size(), 1u);

    // A pane entry without its command stops everything: no backup, no rewrite.
    const std::string broken = "[templates.a]\nlayout = \"x\"\npanes = [{ role = \"researcher\", command = \"c\" }]\n"
                               "[templates.b]\nlayout = \"x\"\npanes = [{ role = \"planner\" }]\n";
    // Template a could be converted by itself, but b lacks a command. The whole file has to be
    // examined before the first write, or a would be rewritten and b left behind.
    write_templates(broken);
    EXPECT_EQ(load_error(), "Template 'b' in '" + templates_path() +
                                "' has a 'panes' entry missing a required field: 'command'");
    EXPECT_EQ(read_templates(), broken);
    EXPECT_EQ(backups().size(), 1u);

    // An inline template keeps its commands inline.
    write_templates("[templates]\nt = { layout = \"x\", panes = [{ role = \"researcher\", command = \"r\" }] }\n");
    EXPECT_TRUE(_migrate_old_shape(templates_path()));
    // TOML does not allow an inline table to be extended by a later header, so a
    // [templates.t.commands] section would make this file invalid.
    EXPECT_EQ(read_templates(),
              "[templates]\nt = { layout = \"x\", roles = [\"researcher\"], commands = { researcher = \"r\" } }\n");
}

TEST_F(Templates, AnOldShapeFileWithAByteOrderMarkIsUpgradedOnce) {
    // Both spellings of panes are covered. In the second, the block to be removed is the one
    // directly behind the mark, so the mark has to survive the removal.
    const std::vector<std::string> olds{
        "\xEF\xBB\xBF[templates.t]\nlayout = \"x\"\npanes = [{ role = \"researcher\", command = \"r\" }]\n",
        "\xEF\xBB\xBF[[templates.t.panes]]\nrole = \"researcher\"\ncommand = \"r\"\n\n[templates.t]\nlayout = \"x\"\n",
    };
    for (const std::string& old : olds) {
        SCOPED_TRACE(old);
        write_templates(old);
        // Clears the backups of the previous round so that the count below speaks for this one
        // alone.
        for (const std::string& name : backups()) fs::remove(sandbox.home() / ".config/zembrel" / name);
        EXPECT_EQ(load_error(), "ok");
        EXPECT_EQ(read_templates().find("panes"), std::string::npos) << read_templates();
        // The mark must still be the first thing in the file, with the template's header right
        // behind it.
        EXPECT_EQ(read_templates().rfind("\xEF\xBB\xBF[templates.t]\nlayout = \"x\"\n", 0), 0u) << read_templates();
        // Copied on purpose: the map is a temporary, and a reference into it would dangle after
        // this statement. This is also the second load, so the single backup below shows that the
        // upgrade did not run again.
        const Template loaded = load_user_templates().at("t");
        ASSERT_EQ(loaded.panes.size(), 1u);
        EXPECT_EQ(loaded.panes[0].command, "r");
        ASSERT_EQ(backups().size(), 1u);
        EXPECT_EQ(sandbox.read_file("home/.config/zembrel/" + backups()[0]), old);
    }
}

TEST_F(Templates, AnOverrideIsReportedOncePerProcessAndNeverForTheDefaultTheToolSeeded) {
    const std::string overrides = "User templates override built-in template(s)";
    // Seeded before the log capture starts, so lines from the seeding itself cannot affect the
    // counts.
    ASSERT_TRUE(ensure_default_template_seeded());
    LogCapture log;
    EXPECT_EQ(all_templates().at("default").layout, "default_main_left_grid_right");
    all_templates();
    EXPECT_EQ(log.count(overrides), 0u);

    // The user's own change is news, once: the registry is read several times per command.
    write_templates(read_templates() + "\n[templates.hub]\nlayout = \"mine\"\nroles = [\"chief\"]\n"
                                       "entry_role = \"chief\"\nmode = \"hub\"\n");
    // Three reads must yield one report.
    for (int read = 0; read < 3; ++read) all_templates();
    EXPECT_EQ(log.count(overrides), 1u);
    // The name directly after the colon matters: the seeded default is still in the file, and it
    // must not be listed ahead of hub.
    EXPECT_EQ(log.count(overrides + ": hub"), 1u);
    // A different override in the same process is news again, so one flag for having reported
    // something would not be enough.
    write_templates(std::string("[templates.default]\nlayout = \"mine\"\nroles = [\"chief\"]\nentry_role = \"chief\"\n"));
    all_templates();
    all_templates();
    EXPECT_EQ(log.count(overrides + ": default"), 1u);
}

TEST_F(Templates, TheRegistryLaysUserTemplatesOverTheBuiltIns) {
    EXPECT_EQ(list_templates(), (std::vector<std::string>{"default", "hub"}));
    LogCapture log;
    write_templates("[templates.blend]\nlayout = \"x\"\nroles = [\"researcher\"]\n"
                    "[templates.default]\nlayout = \"mine\"\nroles = [\"chief\"]\nentry_role = \"chief\"\n");
    const TemplateMap templates = all_templates();
    // An overridden built-in keeps its place and a new template goes to the end, although the file
    // lists blend first.
    EXPECT_EQ(names_of(templates), (std::vector<std::string>{"default", "hub", "blend"}));
    EXPECT_EQ(templates.at("default").layout, "mine");
    EXPECT_EQ(log.count("User templates override built-in template(s): default"), 1u);
    // The names-only listing is sorted, unlike the map, and the error for an unknown name below
    // uses the same order.
    EXPECT_EQ(list_templates(), (std::vector<std::string>{"blend", "default", "hub"}));

    try {
        get_template("x");
        ADD_FAILURE();
    } catch (const UnknownTemplate& error) {
        EXPECT_STREQ(error.what(), "Unknown template 'x'. Known templates: blend, default, hub");
    }
    EXPECT_EQ(get_template("blend").layout, "x");
    // No name and an unknown name both give an empty result here, where get_template would throw
    // for the latter.
    EXPECT_EQ(template_pane_agents(std::nullopt).size(), 0u);
    EXPECT_EQ(template_pane_agents("x").size(), 0u);
    const auto hub = template_pane_agents("hub");
    EXPECT_EQ(hub.size(), 8u);
    // In alphabetical order analyst would come first, so chief at the front shows that the pairs
    // keep pane order.
    EXPECT_EQ(hub.begin()->first, "chief");
    EXPECT_EQ(hub.begin()->second, "claude");
}

TEST_F(Templates, ListingsSurviveABrokenSetup) {
    write_templates("[templates\n");
    // The same broken file stops the strict read but leaves the status listing with the built-ins.
    EXPECT_THROW(all_templates(), InvalidValue);
    EXPECT_EQ(names_of(all_templates_for_status()), (std::vector<std::string>{"default", "hub"}));

    write_templates("[templates.good]\nlayout = \"x\"\nroles = [\"researcher\"]\n"
                    "[templates.bad]\nlayout = \"x\"\nroles = [\"planner\"]\n");
    // One bad template costs the listing all user templates, the good one included; there is no
    // partial result.
    EXPECT_EQ(names_of(all_templates_for_status()), (std::vector<std::string>{"default", "hub"}));

    write_templates("[templates.good]\nlayout = \"x\"\nroles = [\"researcher\"]\n");
    ::setenv("ZEMBREL_AGENT", "gemini", 1);
    // An unknown agent in the environment makes even a built-in template unavailable to the strict
    // lookup.
    EXPECT_THROW(get_template("default"), InvalidValue);
    sandbox.write_file("home/.config/zembrel/config.toml", "[agent]\ndefault = \"codex\"\n");
    const TemplateMap listed = all_templates_for_status();
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"default", "hub", "good"}));
    // The listing passes over the unusable environment value and takes the agent from config.toml.
    // That reaches the user's template only; the built-in panes stay on claude.
    EXPECT_EQ(listed.at("good").panes[0].agent, "codex");
    EXPECT_EQ(listed.at("default").panes[0].agent, "claude");

    // Several agents and none configured: the listing builds for claude.
    ::unsetenv("ZEMBREL_AGENT");
    fs::remove(sandbox.home() / ".config/zembrel/config.toml");
    // The resolution is handed in ready-made, so the undecided outcome does not depend on which
    // agents the machine has.
    const TemplateMap ambiguous =
        all_templates_for_status(AgentResolution{std::nullopt, AgentResolutionSource::ambiguous});
    EXPECT_EQ(ambiguous.at("good").panes[0].agent, "claude");
}

TEST_F(Templates, ASessionsOverridesReachUserTemplatesAndCanonicalPanes) {
    write_templates("[templates.t]\nlayout = \"x\"\nroles = [\"researcher\", \"implementer\"]\n"
                    "commands = { researcher = \"literal\" }\n");
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    ::setenv("ZEMBREL_SAVER", "1", 1);
    const tiers::SessionRef session{(sandbox.root() / "project").string(), "i1"};
    // Both roles get an override, but only implementer can show it: researcher has a literal
    // command in the template, and that stands whatever the tier.
    tiers::set_override(session, "implementer", "deep");
    tiers::set_override(session, "researcher", "max");
    const std::string deep = "codex --model gpt-5.6-terra -c model_reasoning_effort=high --sandbox workspace-write -a never";
    const Template with = get_template("t", &session);
    EXPECT_EQ(with.panes[0].command, "literal");
    EXPECT_EQ(with.panes[1].command, deep);
    // Without the session the same template is built at its usual tier, so the override belongs to
    // the session and is not stored in the template.
    EXPECT_NE(get_template("t").panes[1].command, deep);
    // Built-in templates come out the same with or without a session.
    EXPECT_EQ(get_template("default", &session), get_template("default"));
    // A pane composed for a single role does take the session's override, unlike the panes inside
    // a built-in template.
    EXPECT_EQ(canonical_pane("implementer", &session).command, deep);
    EXPECT_NE(canonical_pane("implementer").command, deep);
}

TEST_F(Templates, CanonicalPanesComposeFromTheRoleTablesAlone) {
    write_templates("[roles]\nreviewer = \"deep\"\n[templates.t]\nlayout = \"x\"\nroles = [\"reviewer\"]\n"
                    "entry_role = \"reviewer\"\ncommands = { reviewer = \"literal\" }\nagents = { reviewer = \"codex\" }\n");
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    // The template gives reviewer a literal command, which must not be used here. What counts is
    // the tier deep from [roles], composed for the agent in the environment.
    const PaneConfig reviewer = canonical_pane("reviewer");
    EXPECT_EQ(reviewer, (PaneConfig{"reviewer",
                                    "codex --model gpt-5.6-terra -c model_reasoning_effort=high --sandbox workspace-write -a never",
                                    "codex", std::vector<std::string>(DEFAULT_ROLE_TOOLS.begin(), DEFAULT_ROLE_TOOLS.end())}));
    EXPECT_EQ(canonical_pane("researcher").tools->size(), 8u);
    ::setenv("ZEMBREL_AGENT", "claude", 1);
    ::setenv("ZEMBREL_CLAUDE_BINARY", "/opt/c", 1);
    // A role without a configured tier still gets a command, and the program override applies to
    // it as well.
    EXPECT_EQ(canonical_pane("mystery").command.rfind("/opt/c --model ", 0), 0u);
}

}  // namespace
}  // namespace zembrel::config
