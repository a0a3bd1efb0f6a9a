/*
 * Writes single settings through set_config_value into a sandboxed home directory and compares the
 * resulting files byte for byte. The first segment of the dotted key picks the file: agent, launch
 * and terminal live in config.toml, while roles, agents and templates live in templates.toml.
 * Accepted values are read back as raw text and in places through the loaders as well, so both the
 * layout and the meaning are covered. Refused ones must surface as InvalidValue and leave the disk
 * as it was.
 */
#include "zembrel/config/set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/seed.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;

class ConfigSet : public SandboxTest {
protected:
    // The directory is reached in two ways: as an absolute path for existence checks and expected
    // messages, and as a path starting at home/ for the sandbox's own file helpers.
    fs::path dir() const { return sandbox.home() / ".config/zembrel"; }
    std::string read(const char* name) const { return sandbox.read_file(fs::path("home/.config/zembrel") / name); }
};

TEST_F(ConfigSet, CreatesTheSettingsFileWithATable) {
    // Starting without the directory is what proves that the setter creates it along with the
    // file.
    ASSERT_FALSE(fs::exists(dir()));
    set_config_value("agent.default", "codex");
    EXPECT_EQ(read("config.toml"), "[agent]\ndefault = \"codex\"\n");
    // With an empty detected list, codex has to come from the file just written and not from
    // agents found on the machine.
    EXPECT_EQ(load_agent({.detected = std::vector<std::string>{}}), "codex");

    set_config_value("launch.isolate", "false");
    // The last segment is the key and everything before it is the table, so this writes viewer
    // under [terminal.tmux]. A missing table is appended after a blank line.
    set_config_value("terminal.tmux.viewer", "my viewer");
    // The switch is written as the boolean it is, not as a text.
    EXPECT_EQ(read("config.toml"), "[agent]\ndefault = \"codex\"\n\n[launch]\nisolate = false\n\n"
                                   "[terminal.tmux]\nviewer = \"my viewer\"\n");
    EXPECT_FALSE(load_launch_isolate());
    EXPECT_EQ(load_tmux_viewer(), "my viewer");
    // A second write to the same key replaces its line. The substring spans header and line, so a
    // value that landed in another table would not match.
    set_config_value("launch.isolate", "true");
    EXPECT_THAT(read("config.toml"), ::testing::HasSubstr("[launch]\nisolate = true\n"));
    EXPECT_TRUE(load_launch_isolate());

    // One letter decides the file here: agent.* goes to config.toml, agents.* to templates.toml.
    set_config_value("agents.codex.command", "codex --beta");
    EXPECT_EQ(read("templates.toml"), "[agents.codex]\ncommand = \"codex --beta\"\n");
}

TEST_F(ConfigSet, ChangesExactlyOneLineOfASeededFile) {
    ensure_preamble_seeded();
    ensure_default_template_seeded();
    ensure_agent_seeded("codex");
    // Taken after all the seeding calls, so the edit below is the only difference between the two
    // snapshots.
    const std::string before = read("templates.toml");
    set_config_value("roles.reviewer", "deep");
    const std::string after = read("templates.toml");

    std::string expected = before;
    // The search text includes the padding before the equals sign, which the edit must keep. If
    // the seeded spelling changes, find returns npos and replace throws std::out_of_range, so the
    // test cannot pass by accident.
    const std::string line = "reviewer    = \"standard\"\n";
    expected.replace(expected.find(line), line.size(), "reviewer    = \"deep\"\n");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(_load_templates_dict()["roles"]["reviewer"].value<std::string>(), "deep");
}

TEST_F(ConfigSet, RefusalsLeaveBothFilesUntouched) {
    // Both files must exist beforehand, one hand-written with a comment and one seeded, so that a
    // stray rewrite of either would show.
    sandbox.write_file("home/.config/zembrel/config.toml", "# mine\n[agent]\ndefault = \"claude\"\n");
    ensure_preamble_seeded();
    const std::string templates = (dir() / "templates.toml").string();
    const std::string config = (dir() / "config.toml").string();
    const std::string config_before = read("config.toml");
    const std::string templates_before = read("templates.toml");
    // Equal text would not reveal a rewrite with the same bytes; the modification times are there
    // to catch that.
    const auto config_time = fs::last_write_time(config);
    const auto templates_time = fs::last_write_time(templates);

    struct Case {
        std::string key;
        std::string value;
        std::string message;
    };
    // Matching is case-sensitive for values and namespaces alike: 'Claude', 'TMUX' and
    // 'Agent.default' are all refused. The path in a message follows the namespace, and
    // 'roles.reviewer.x' fails because its parent already holds a string.
    const std::vector<Case> cases{
        {"roles.reviewer", "turbo", "Unknown tier 'turbo' for 'roles.reviewer'. Known tiers: deep, light, max, standard"},
        {"agent.default", "Claude", "Unknown agent 'Claude'. Known agents: claude, cursor, codex"},
        {"launch.isolate", "no", "Invalid value 'no' for 'launch.isolate'. Expected 'true' or 'false'."},
        {"terminal.backend", "TMUX", "Unknown terminal backend 'TMUX'. Known backends: cmux, tmux"},
        {"colors.theme", "dark",
         "Unknown config key 'colors.theme'. Settable namespaces: agent, agents, launch, roles, templates, terminal"},
        {"Agent.default", "codex",
         "Unknown config key 'Agent.default'. Settable namespaces: agent, agents, launch, roles, templates, terminal"},
        {"roles", "deep", "Cannot set 'roles' in '" + templates + "': it names a whole table; set one of its keys instead"},
        {"agent", "codex", "Cannot set 'agent' in '" + config + "': it names a whole table; set one of its keys instead"},
        {"roles.reviewer.x", "deep",
         "Cannot set 'roles.reviewer.x' in '" + templates + "': 'roles.reviewer' holds a value, not a table"},
    };
    for (const Case& c : cases) {
        try {
            set_config_value(c.key, c.value);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.key;
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(read("config.toml"), config_before);
    EXPECT_EQ(read("templates.toml"), templates_before);
    EXPECT_EQ(fs::last_write_time(config), config_time);
    EXPECT_EQ(fs::last_write_time(templates), templates_time);
    // The router reports an unknown namespace as MissingKey, whereas set_config_value reports the
    // same mistake as InvalidValue.
    EXPECT_THROW(_route_path("colors"), MissingKey);
    EXPECT_EQ(_route_path("terminal"), config);
}

TEST_F(ConfigSet, AFileThatIsNotTomlIsNotWritten) {
    sandbox.write_file("home/.config/zembrel/config.toml", "[agent\n");
    try {
        set_config_value("agent.default", "codex");
        FAIL();
    } catch (const InvalidValue& error) {
        // Only the prefix is compared, because the parser's own description follows the colon.
        const std::string expected = "Invalid TOML in '" + (dir() / "config.toml").string() + "': ";
        EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
    }
    EXPECT_EQ(read("config.toml"), "[agent\n");
}

TEST_F(ConfigSet, AKeyNamingATableIsRefusedEvenBeforeTheTableExists) {
    const std::string config = (dir() / "config.toml").string();
    const std::string templates = (dir() / "templates.toml").string();
    // Neither file exists yet, so the refusal must rest on the shape of the key and not on parsed
    // content. Depth alone does not decide: 'terminal.tmux' is a table, while 'agent.default' is a
    // value.
    const std::vector<std::pair<std::string, std::string>> tables{
        {"agent", config},       {"terminal", config},       {"launch", config},
        {"terminal.tmux", config}, {"roles", templates},     {"agents", templates},
        {"agents.codex", templates}, {"agents.codex.tiers", templates}, {"templates", templates},
        {"templates.mine", templates}, {"templates.mine.commands", templates},
    };
    for (const auto& [key, path] : tables) {
        try {
            set_config_value(key, "x");
            ADD_FAILURE() << key << " was set";
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), "Cannot set '" + key + "' in '" + path +
                                        "': it names a whole table; set one of its keys instead");
        }
    }
    // A refusal has to come before any file is created.
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(templates));

    // The keys under those tables stay settable.
    set_config_value("agent.default", "codex");
    set_config_value("agents.codex.command", "codex --beta");
    set_config_value("templates.mine.layout", "grid");
    EXPECT_EQ(read("config.toml"), "[agent]\ndefault = \"codex\"\n");
    EXPECT_EQ(read("templates.toml"),
              "[agents.codex]\ncommand = \"codex --beta\"\n\n[templates.mine]\nlayout = \"grid\"\n");
}

TEST_F(ConfigSet, AFileWithAByteOrderMarkOrWithoutAFinalLineFeed) {
    struct Case {
        std::string before;
        std::string key;
        std::string after;
    };
    // A missing nested table goes right behind its parent, not at the end of the file:
    // [terminal.tmux] lands between [terminal] and [agent], with a blank line on each side.
    const std::vector<Case> cases{
        // A table header on line 1, right after the mark, is the table's home.
        {"\xEF\xBB\xBF[agent]\ndefault = \"claude\"\n", "agent.choice",
         "\xEF\xBB\xBF[agent]\ndefault = \"claude\"\nchoice = \"v\"\n"},
        {"\xEF\xBB\xBF[terminal]\nbackend = \"tmux\"\n[agent]\n", "terminal.tmux.viewer",
         "\xEF\xBB\xBF[terminal]\nbackend = \"tmux\"\n\n[terminal.tmux]\nviewer = \"v\"\n\n[agent]\n"},
        // Whatever the edit, the file written ends with a line feed.
        {"[terminal.tmux]\nviewer = \"old\"", "terminal.tmux.viewer", "[terminal.tmux]\nviewer = \"v\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // Each case overwrites the whole file, so nothing carries over from the one before.
        sandbox.write_file("home/.config/zembrel/config.toml", c.before);
        set_config_value(c.key, "v");
        EXPECT_EQ(read("config.toml"), c.after);
    }
}

}  // namespace
}  // namespace zembrel::config
