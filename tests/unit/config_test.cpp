/*
 * Exercises the readers of the settings file against a sandboxed home directory, covering which
 * source wins, how odd values are converted and what text a refusal carries. Tests write
 * config.toml through the fixture, hand environment values in through an Env map, and compare what
 * a loader returns; outcome turns a refusal into text so one table can hold accepted and refused
 * input. Rows of a table rewrite the same file, which works because no SettingsSnapshot is open
 * there: inside one, an earlier reading may still answer. The last test leaves files aside and
 * compares the built-in role, tier and command tables with each other.
 */
#include "zembrel/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {
namespace {

namespace fs = std::filesystem;

using testing::SandboxTest;

class ConfigFile : public SandboxTest {
protected:
    // This path starts at the sandbox root while path() starts at sandbox.home(). Both have to
    // name the same file, because expected messages are built from path().
    void write_config(const std::string& text) const { sandbox.write_file("home/.config/zembrel/config.toml", text); }
    std::string path() const { return (sandbox.home() / ".config/zembrel/config.toml").string(); }
};

// What a reader gave: its value, or the text of the error it threw.
template <typename F>
std::string outcome(F&& read) {
    // Only InvalidValue becomes text. Another exception type passes through and fails the test,
    // and the "error: " prefix keeps a refusal from being mistaken for an ordinary value.
    try {
        return read();
    } catch (const InvalidValue& error) {
        return std::string("error: ") + error.what();
    }
}

TEST_F(ConfigFile, WithoutAFileEverySettingHasItsDefault) {
    // The first pass runs with no file at all, the second with a file holding just an unrelated
    // table. Both must give the same defaults.
    for (const bool empty_file : {false, true}) {
        if (empty_file) write_config("# nothing here\n[other]\nx = 1\n");
        EXPECT_EQ(config_path(), path());
        EXPECT_EQ(load_terminal_backend(), DEFAULT_TERMINAL_BACKEND);
        EXPECT_EQ(load_tmux_viewer(), "ghostty");
        EXPECT_EQ(load_tmux_persistence(), (TmuxPersistence{true, 15}));
        EXPECT_TRUE(load_launch_isolate());
        EXPECT_EQ(load_autocompact_tokens("implementer"), "250000");
        EXPECT_EQ(load_autocompact_tokens("reviewer"), "200000");
        // A role the tables do not know gets the same 200000 as the reviewer instead of an error.
        EXPECT_EQ(load_autocompact_tokens("not-a-role"), "200000");
        EXPECT_TRUE(load_implementer_design_paths("/p").empty());
    }
}

TEST_F(ConfigFile, TerminalBackendFromTheEnvironmentThenTheFile) {
    struct Case {
        std::optional<std::string> env;
        std::string file;
        std::string expected;
    };
    // A valid environment value ends the search before the file is parsed: "tmux" wins even over
    // the broken text "[terminal". Names match exactly, so "TMUX" and " tmux" are refused. An
    // empty environment value counts as unset and lets the file decide, but an empty value in the
    // file is refused. A boolean is reported as 'True'. A table without backend, or a plain text
    // named terminal where a table belongs, leaves the default.
    const std::vector<Case> cases{
        {"tmux", "[terminal]\nbackend = \"cmux\"\n", "tmux"},
        {"tmux", "[terminal\n", "tmux"},
        {"TMUX", "[terminal\n", "error: Unknown ZEMBREL_TERMINAL 'TMUX'. Known backends: cmux, tmux"},
        {" tmux", "", "error: Unknown ZEMBREL_TERMINAL ' tmux'. Known backends: cmux, tmux"},
        {"", "[terminal]\nbackend = \"tmux\"\n", "tmux"},
        {std::nullopt, "[terminal]\nbackend = \"\"\n", "error: Unknown terminal backend '' in 'PATH'. Known backends: cmux, tmux"},
        {std::nullopt, "[terminal]\nbackend = true\n", "error: Unknown terminal backend 'True' in 'PATH'. Known backends: cmux, tmux"},
        {std::nullopt, "[terminal]\nbackend = \"cmux\"\n", "cmux"},
        {"cmux", "", "cmux"},
        {std::nullopt, "[terminal]\nviewer = \"x\"\n", "DEFAULT"},
        {std::nullopt, "terminal = \"tmux\"\n", "DEFAULT"},
    };
    for (const Case& c : cases) {
        write_config(c.file);
        // A new map for each row keeps one row's variable from reaching the next. The key is added
        // only when the row has a value, so unset and empty stay different cases. The loader gets
        // a pointer, so the map has to outlive the call.
        Env env;
        if (c.env) env["ZEMBREL_TERMINAL"] = *c.env;
        std::string expected = c.expected;
        // The sandbox path is known only at run time, so the four letters PATH in the table stand
        // for it.
        if (const auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path());
        if (expected == "DEFAULT") expected = DEFAULT_TERMINAL_BACKEND;
        EXPECT_EQ(outcome([&] { return load_terminal_backend({.env = &env}); }), expected) << c.file;
    }
}

TEST_F(ConfigFile, WithinASnapshotAnUnchangedFileIsReadOnceAndARewrittenOneAfresh) {
    write_config("[terminal.tmux]\nviewer = \"iterm2\"\n");
    // These times are put back after each rewrite in place, so that the file's metadata cannot
    // give the change away.
    struct stat before {};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    // The same file, the same size and modification time, other content: only a reading that
    // was kept can still answer "iterm2".
    const auto rewrite_in_place = [&](const std::string& viewer) {
        {
            // Opening for both reading and writing neither truncates nor replaces the file, so it
            // stays the same file on disk. The size stays equal because "iterm2" and "kitty1" both
            // have six characters; a viewer name of another length would spoil the check. The
            // inner scope closes the stream first, since a later flush would move the modification
            // time again.
            std::ofstream out(path(), std::ios::in | std::ios::out);
            out << "[terminal.tmux]\nviewer = \"" << viewer << "\"\n";
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        // A failed ASSERT returns from this lambda only, and the calling test goes on.
        ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    };
    {
        const SettingsSnapshot outer;
        // This first reading is the one the snapshot keeps.
        EXPECT_EQ(load_tmux_viewer(), "iterm2");
        rewrite_in_place("kitty1");
        {
            // The nested snapshot answers from the reading the outer one already holds, and its
            // end does not discard it: the call after this block still gives "iterm2".
            const SettingsSnapshot nested;
            EXPECT_EQ(load_tmux_viewer(), "iterm2");
        }
        EXPECT_EQ(load_tmux_viewer(), "iterm2");
        EXPECT_EQ(load_tmux_persistence(), (TmuxPersistence{true, 15}));

        // Replaced as the tool writes settings (a new file renamed over it): read afresh.
        sandbox.write_file("home/.config/zembrel/config.new", "[terminal.tmux]\nviewer = \"wezterm\"\n");
        // After the rename the path leads to another file, which also has another size, so the
        // kept reading no longer applies.
        fs::rename(sandbox.home() / ".config/zembrel/config.new", path());
        EXPECT_EQ(load_tmux_viewer(), "wezterm");
        fs::remove(path());
        // A removed file is noticed as well: the default comes back, not the last value read.
        EXPECT_EQ(load_tmux_viewer(), "ghostty");
        // A file that does not parse is refused at every reading, never kept.
        write_config("[terminal\n");
        EXPECT_EQ(outcome([] { return load_tmux_viewer(); }).rfind("error: Invalid TOML in '", 0), 0u);
        EXPECT_EQ(outcome([] { return load_tmux_viewer(); }).rfind("error: Invalid TOML in '", 0), 0u);
    }
    // Without a snapshot every call reads the file as it is.
    write_config("[terminal.tmux]\nviewer = \"iterm2\"\n");
    // The file has just been written anew, so its times are taken again. rewrite_in_place holds
    // before by reference and therefore restores these newer times.
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    EXPECT_EQ(load_tmux_viewer(), "iterm2");
    rewrite_in_place("kitty1");
    EXPECT_EQ(load_tmux_viewer(), "kitty1");
}

TEST(ConfigDefaults, TheBuiltInBackendIsCmuxOnlyWhereTheCmuxApplicationRuns) {
    EXPECT_EQ(DEFAULT_TERMINAL_BACKEND, platform::ON_MACOS ? "cmux" : "tmux");
}

TEST_F(ConfigFile, InvalidTomlNamesTheFile) {
    write_config("[terminal\n");
    const std::string message = outcome([] { return load_tmux_viewer(); });
    // A search with rfind from position 0 can match only at the start, which leaves the parser's
    // own detail after the path open.
    EXPECT_EQ(message.rfind("error: Invalid TOML in '" + path() + "': ", 0), 0u) << message;
    // The broken table is [terminal], yet settings from other tables are refused too, because the
    // file is parsed as a whole.
    EXPECT_THROW(load_launch_isolate(), InvalidValue);
    // One detected agent would be enough to decide, but the file comes before detection, so its
    // error is not hidden.
    EXPECT_THROW(load_agent({.detected = std::vector<std::string>{"claude"}}), InvalidValue);
}

TEST_F(ConfigFile, ViewerAndPersistence) {
    struct Case {
        std::string tmux_table;
        std::string viewer;
        std::string persistence;  // "persist/interval" or the error
    };
    // An empty viewer falls back to the default, unlike an empty backend, which is refused. The
    // text "false" and the number 0 both turn persistence off. An interval may be text, as "30",
    // and loses its fraction, as 7.9 gives 7; 0 is kept and not replaced by 15. Text that is no
    // number and a list are refused with the value quoted. The viewer is still read in those rows,
    // so a bad interval does not affect its neighbour.
    const std::vector<Case> cases{
        {"viewer = \"\"", "ghostty", "1/15"},
        {"viewer = \"iterm2\"\npersist = false", "iterm2", "0/15"},
        {"persist = \"false\"\npersist_interval_minutes = \"30\"", "ghostty", "1/30"},
        {"persist = 0\npersist_interval_minutes = 7.9", "ghostty", "0/7"},
        {"persist_interval_minutes = 0", "ghostty", "1/0"},
        {"persist_interval_minutes = \"soon\"", "ghostty",
         "error: Invalid persist_interval_minutes 'soon' in 'PATH': expected a whole number of minutes"},
        {"persist_interval_minutes = [1]", "ghostty",
         "error: Invalid persist_interval_minutes '[1]' in 'PATH': expected a whole number of minutes"},
    };
    for (const Case& c : cases) {
        write_config("[terminal.tmux]\n" + c.tmux_table + "\n");
        EXPECT_EQ(load_tmux_viewer(), c.viewer) << c.tmux_table;
        std::string expected = c.persistence;
        if (const auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path());
        EXPECT_EQ(outcome([] {
                      const TmuxPersistence p = load_tmux_persistence();
                      // The flag prints as 1 or 0, so "0/15" means persistence off with the
                      // default interval.
                      return std::to_string(p.persist) + "/" + std::to_string(p.interval_minutes);
                  }),
                  expected)
            << c.tmux_table;
    }
}

TEST_F(ConfigFile, LaunchIsolation) {
    struct Case {
        std::optional<std::string> env;
        std::string file_value;  // the [launch] isolate value, or "" for no file
        bool expected;
    };
    // Isolation is turned off by an empty environment value, "0" or "false", ignoring case and
    // outer spaces; "no" and "off" leave it on. In the rows with a variable the file says the
    // opposite of the expected result, so an answer taken from the file would fail. In the file,
    // false, 0 and the text " False " turn it off, while "no" does not.
    const std::vector<Case> cases{
        {"", "true", false},          {" FALSE ", "true", false}, {"0", "true", false},
        {"no", "false", true},        {"off", "false", true},     {std::nullopt, "\"false\"", false},
        {std::nullopt, "false", false}, {std::nullopt, "\"no\"", true}, {std::nullopt, "0", false},
        {std::nullopt, "\" False \"", false}, {std::nullopt, "", true},
    };
    for (const Case& c : cases) {
        // An empty file_value writes a [launch] table without the isolate key, so that row tests a
        // missing key in a present table.
        write_config(c.file_value.empty() ? "[launch]\n" : "[launch]\nisolate = " + c.file_value + "\n");
        Env env;
        if (c.env) env["ZEMBREL_ISOLATE"] = *c.env;
        EXPECT_EQ(load_launch_isolate({.env = &env}), c.expected) << c.env.value_or("(unset)") << " / " << c.file_value;
    }
}

TEST_F(ConfigFile, AutocompactTakesTheRolesOwnKeyThenClaudes) {
    struct Case {
        std::string file;
        std::string role;
        std::string expected;
    };
    // Both bounds are accepted, 100000 and 1000000, while 99999 and 1000001 give the role's
    // default. Text is trimmed and may hold underscores, so " 300_000 " becomes 300000, and
    // 300000.9 loses its fraction. A boolean, "1e6" and a list count as invalid. An invalid value
    // in the role's own table ends the search: "lots" gives the implementer 250000 although
    // [claude] offers 300000, which the reviewer still gets from the same file. An unknown role
    // may have its own table, and a role set to plain text simply has no such key.
    const std::vector<Case> cases{
        {"[roles.reviewer]\nautocompact = \"  AUTO \"\n", "reviewer", "auto"},
        {"[claude]\nautocompact = 100000\n", "reviewer", "100000"},
        {"[claude]\nautocompact = \"1000000\"\n", "reviewer", "1000000"},
        {"[claude]\nautocompact = \" 300_000 \"\n", "analyst", "300000"},
        {"[claude]\nautocompact = 300000.9\n", "analyst", "300000"},
        {"[claude]\nautocompact = 99999\n", "reviewer", "200000"},
        {"[claude]\nautocompact = 1000001\n", "conductor", "250000"},
        {"[claude]\nautocompact = true\n", "reviewer", "200000"},
        {"[claude]\nautocompact = \"1e6\"\n", "reviewer", "200000"},
        {"[claude]\nautocompact = [300000]\n", "reviewer", "200000"},
        {"[roles.implementer]\nautocompact = \"lots\"\n[claude]\nautocompact = 300000\n", "implementer", "250000"},
        {"[roles.implementer]\nautocompact = \"lots\"\n[claude]\nautocompact = 300000\n", "reviewer", "300000"},
        {"[roles.mystery]\nautocompact = 400000\n", "mystery", "400000"},
        {"[roles]\nimplementer = \"deep\"\n", "implementer", "250000"},
    };
    for (const Case& c : cases) {
        write_config(c.file);
        EXPECT_EQ(load_autocompact_tokens(c.role), c.expected) << c.file << " for " << c.role;
    }
}

TEST_F(ConfigFile, DesignPathsAreJoinedToTheRootAndNormalised) {
    write_config("[roles.implementer]\ndesign_paths = [\"docs/design.md\", \"/abs/spec.md\", \"\", 5, \"a/../b.md\", "
                 "\"./c//d.md/\", \" \"]\n");
    // Entries that are empty or not text are dropped, and an absolute path ignores the root. The
    // others are joined and tidied: "a/../b.md" becomes /p/b.md and "./c//d.md/" becomes
    // /p/c/d.md. A single space is not empty, so it survives as "/p/ ".
    EXPECT_EQ(load_implementer_design_paths("/p"),
              (std::vector<std::string>{"/p/docs/design.md", "/abs/spec.md", "/p/b.md", "/p/c/d.md", "/p/ "}));
    write_config("[roles.implementer]\ndesign_paths = \"docs/design.md\"\n");
    // A plain text in place of the list gives no paths, not a list of one.
    EXPECT_TRUE(load_implementer_design_paths("/p").empty());
}

TEST_F(ConfigFile, TheAgentOfARun) {
    using Agents = std::vector<std::string>;
    struct Case {
        std::optional<std::string> cli;
        std::optional<std::string> env;
        std::string file;
        Agents detected;
        std::string agent;   // load_agent
        std::string status;  // resolve_agent_status: "agent/source"
    };
    const std::string several =
        "error: Multiple coding agents are installed (claude, codex) and none is configured. Run 'zembrel config set "
        "agent.default <name>' (e.g. 'claude') to choose one.";
    const std::string nothing =
        "error: No supported coding agent was found installed. zembrel looks for: claude, cursor, codex. Install one "
        "and re-run, or run 'zembrel doctor'.";
    // load_agent asks the override, the environment, the file and then detection, skipping empty
    // values, and refuses the first name it does not know. resolve_agent_status ignores the
    // override, as the first row shows with codex against claude/env, and passes over what it
    // cannot use: with "gemini" in the environment and codex in the file it reports codex/config.
    // A file that does not parse stops load_agent but sends the status on to detection.
    const std::vector<Case> cases{
        {"codex", "claude", "[agent]\ndefault = \"cursor\"\n", {}, "codex", "claude/env"},
        {"Claude", std::nullopt, "", {"claude"}, "error: Unknown agent 'Claude'. Known agents: claude, cursor, codex",
         "claude/fallback"},
        {"", "", "[agent]\ndefault = \"cursor\"\n", {}, "cursor", "cursor/config"},
        {std::nullopt, "gemini", "[agent]\ndefault = \"codex\"\n", {},
         "error: Unknown agent 'gemini'. Known agents: claude, cursor, codex", "codex/config"},
        {std::nullopt, std::nullopt, "[agent\n", {"claude"}, "error: Invalid TOML", "claude/fallback"},
        {std::nullopt, std::nullopt, "[agent]\ndefault = \"\"\n", {"codex"}, "codex", "codex/fallback"},
        {std::nullopt, std::nullopt, "[agent]\ndefault = \"Codex\"\n", {"codex"},
         "error: Unknown agent 'Codex'. Known agents: claude, cursor, codex", "codex/fallback"},
        {std::nullopt, std::nullopt, "[agent]\ndefault = 5\n", {"codex"},
         "error: Unknown agent '5'. Known agents: claude, cursor, codex", "codex/fallback"},
        {std::nullopt, std::nullopt, "agent = \"claude\"\n", {"codex"}, "codex", "codex/fallback"},
        {std::nullopt, std::nullopt, "", {"claude"}, "claude", "claude/fallback"},
        {std::nullopt, std::nullopt, "", {}, nothing, "-/none"},
        {std::nullopt, std::nullopt, "", {"claude", "codex"}, several, "-/ambiguous"},
    };
    for (const Case& c : cases) {
        write_config(c.file);
        Env env;
        if (c.env) env["ZEMBREL_AGENT"] = *c.env;
        const AgentOptions options{.cli_override = c.cli, .env = &env, .detected = c.detected};
        const std::string agent = outcome([&] { return load_agent(options); });
        // Only the beginning is compared, which lets a row give "error: Invalid TOML" without the
        // path and the parser's detail.
        EXPECT_EQ(agent.substr(0, c.agent.size()), c.agent) << c.file;
        const AgentResolution status = resolve_agent_status(options);
        EXPECT_EQ(status.agent.value_or("-") + "/" + std::string(source_name(status.source)), c.status) << c.file;
    }
}

TEST_F(ConfigFile, DetectionRunsOnlyWhenNothingEarlierDecided) {
    int calls = 0;
    // The callback counts its runs through a reference, so the copy of these options made below
    // adds to the same counter.
    const AgentOptions options{.detect = [&] {
        ++calls;
        return std::vector<std::string>{"cursor"};
    }};
    Env env{{"ZEMBREL_AGENT", "codex"}};
    AgentOptions with_env = options;
    with_env.env = &env;
    EXPECT_EQ(load_agent(with_env), "codex");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(load_agent(options), "cursor");
    EXPECT_EQ(resolve_agent_status(options), (AgentResolution{"cursor", AgentResolutionSource::fallback}));
    // Two calls without the variable ran detection twice, so its result is not carried over from
    // one call to the next.
    EXPECT_EQ(calls, 2);
}

TEST_F(ConfigFile, TheRunsAgentIsChosenAmongTheProgramsTheAdaptersFindOnPath) {
    // Agents really installed on the machine running the tests would otherwise change the result.
    for (const char* program : {"claude", "cursor-agent", "codex"}) sandbox.hide_program(program);
    EXPECT_EQ(resolve_agent_status().source, AgentResolutionSource::none);
    sandbox.install_program("cursor-agent", "/bin/true");
    // The program is called cursor-agent but the agent it stands for is cursor.
    EXPECT_EQ(resolve_agent_status(), (AgentResolution{"cursor", AgentResolutionSource::fallback}));
    EXPECT_EQ(load_agent(), "cursor");
    sandbox.install_program("codex", "/bin/true");
    EXPECT_EQ(resolve_agent_status().source, AgentResolutionSource::ambiguous);
}

}  // namespace
}  // namespace zembrel::config

namespace zembrel::config {
namespace {

TEST_F(ConfigFile, TheBuiltInTablesAgreeWithEachOther) {
    std::vector<std::string_view> roles(DEFAULT_ROLES.begin(), DEFAULT_ROLES.end());
    // The comparison is made in sorted order, so the built-in table is free to list its roles in
    // another order. A role missing from one table, or listed twice in it, breaks the equality.
    std::sort(roles.begin(), roles.end());
    EXPECT_TRUE(std::equal(roles.begin(), roles.end(), state::CANONICAL_ROLES.begin(), state::CANONICAL_ROLES.end()));
    std::vector<std::string_view> tiered;
    for (const RoleTier& entry : ROLE_TIERS) tiered.push_back(entry.role);
    std::sort(tiered.begin(), tiered.end());
    EXPECT_EQ(tiered, roles);

    for (const std::string_view role : DEFAULT_ROLES) {
        const bool web = role == "researcher" || role == "analyst";
        EXPECT_EQ(role_tools(role)->size(), web ? 8u : 6u) << role;
    }
    EXPECT_EQ(role_tools("mystery"), std::nullopt);
    // role_tools reports an unknown role as absent, while tools_for still hands out a set of six.
    EXPECT_EQ(tools_for("mystery").size(), 6u);

    const auto commands = role_commands();
    // The size is asserted before indexing, because a shorter list would make the next access
    // invalid.
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_EQ(commands[0], (std::pair<std::string, std::string>{
                               "chief", "claude " + tiers::models::flags_for(*tiers::models::preset_rung("standard")) + " --permission-mode auto"}));
    const auto legacy = legacy_role_commands();
    // Sixteen entries fit two spellings for each of eight roles. The analyst shows the pair side
    // by side, with a dash and with a colon, both running the same command.
    EXPECT_EQ(legacy.size(), 16u);
    EXPECT_EQ(legacy[2], (std::pair<std::string, std::string>{"zembrel-analyst", _assemble("claude", "max")}));
    EXPECT_EQ(legacy[3], (std::pair<std::string, std::string>{"zembrel:analyst", _assemble("claude", "max")}));

    EXPECT_EQ(_assemble("cursor", "light"), "cursor-agent --model composer-2.5 --force");
    EXPECT_EQ(builtin_tier_flags("codex", "deep"), builtin_tier_flags("codex", "max"));
    EXPECT_EQ(builtin_tier_flags("cursor", "deep"), builtin_tier_flags("cursor", "max"));
    // The exception is caught by hand because its text matters: it is the missing key in single
    // quotes. Reaching ADD_FAILURE means nothing was thrown.
    try {
        _assemble("gemini", "light");
        ADD_FAILURE();
    } catch (const MissingKey& error) {
        EXPECT_STREQ(error.what(), "'gemini'");
    }
    EXPECT_THROW(_assemble("codex", "turbo"), MissingKey);
}

}  // namespace
}  // namespace zembrel::config
