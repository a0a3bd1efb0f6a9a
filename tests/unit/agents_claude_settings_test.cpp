/*
 * Checks the settings and MCP files that zembrel writes for the Claude sessions it starts. A role
 * settings document combines zembrel's hooks, permission rules for the session's marker directory
 * and a status line with the few things taken over from the user: the `tui` text and the textual
 * deny rules. A pane that isn't isolated gets a smaller file with the marker permissions alone.
 * The marker directory is the one the settings file itself lies in, so the tests derive it from
 * the returned path and rebuild the expected rules from it. Files are compared as parsed JSON, and
 * in places as bytes, because layout, escaping and file mode matter too.
 */
#include "zembrel/agents/claude_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/sandbox.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::SandboxTest;

// Gives the keys in document order, so the tests check where a key stands as well as whether it is
// there.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

// The allow rules of a session whose marker directory is `dir`, after "mcp__zembrel" when `with_mcp`.
Json allow_rules(const std::string& dir, bool with_mcp) {
    // The order of the rules counts, since JSON arrays are compared item by item. `dir` goes in as
    // it is, so a directory with glob characters has to be passed already escaped.
    Json rules = with_mcp ? Json::array({"mcp__zembrel"}) : Json::array();
    for (const char* rule : {"Bash(printenv ZEMBREL_MARKER_DIR)", "Bash(printenv ZEMBREL_THINK)", "Bash(zembrel defer --role:*)",
                             R"(Bash(rm -f "$ZEMBREL_MARKER_DIR/run.complete"))", R"(Bash(rm -f "$ZEMBREL_MARKER_DIR/conductor-run"))"}) {
        rules.push_back(rule);
    }
    for (const char* name : {"*.done", "*.blocked", "run.complete", "conductor-run"}) {
        rules.push_back("Edit(/" + dir + "/" + name + ")");
    }
    return rules;
}

class RoleSettingsTest : public SandboxTest {
protected:
    void user_settings(const std::string& text) const { sandbox.write_file("home/.claude/settings.json", text); }

    // For files that a test has just written: a missing one would mean dereferencing an empty
    // optional.
    Json written(const std::string& path) const { return Json::parse(*files::read_text(path)); }
};

TEST_F(RoleSettingsTest, WithoutUserSettingsHoldsHooksPermissionsAndStatusLine) {
    const std::string path = write_role_settings("/work/app", "3f2c9a1e", "Edit|Write");
    EXPECT_EQ(path, role_settings_path("/work/app", "3f2c9a1e"));
    EXPECT_THAT(path, ::testing::EndsWith("/s/3f2c9a1e/role-settings.json"));

    const Json doc = written(path);
    EXPECT_THAT(keys(doc), ElementsAre("hooks", "permissions", "statusLine"));
    std::vector<std::string> events{"Stop", "PreToolUse"};
    // The role settings list the events in the same order as the installed hooks: handoff, guard,
    // then the observed ones.
    events.insert(events.end(), OBSERVE_EVENTS.begin(), OBSERVE_EVENTS.end());
    EXPECT_THAT(keys(doc["hooks"]), ElementsAreArray(events));
    EXPECT_EQ(doc["hooks"]["Stop"], Json::parse(R"j([{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}])j"));
    EXPECT_EQ(doc["hooks"]["PreToolUse"],
              Json::parse(R"j([{"matcher": "Edit|Write", "hooks": [{"type": "command", "command": "zembrel-guard"}]}])j"));
    EXPECT_EQ(doc["hooks"]["PostModelSwitch"],
              Json::parse(R"j([{"hooks": [{"type": "command", "command": "zembrel-observe"}]}])j"));
    const std::string marker_dir = fs::path(path).parent_path().string();
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(doc["permissions"], (Json{{"allow", allow_rules(marker_dir, true)},
                                        {"additionalDirectories", Json::array({marker_dir})}}));
    EXPECT_THAT(keys(doc["statusLine"]), ElementsAre("type", "command", "refreshInterval"));
    // The status line is a shell command, so the path of the executable is quoted in case it
    // contains blanks or other special characters.
    EXPECT_EQ(doc["statusLine"]["command"],
              shlex::quote(process::current_executable()) + " zembrel hub statusline");
    EXPECT_EQ(doc["statusLine"]["refreshInterval"], 1);

    const std::string text = *files::read_text(path);
    // Parsing the file and formatting it again gives the same text, so the written layout is that
    // of `json_document_text`: spread over lines, with one newline at the end.
    EXPECT_EQ(text, json_document_text(doc));
    EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");
}

TEST_F(RoleSettingsTest, CarriesOverOnlyTheUsersTextDenyRulesAndTextTui) {
    user_settings(R"j({"apiKeyHelper": "secret-helper", "env": {"TOKEN": "t0ps3cret"}, "tui": "fullscreen",
        "permissions": {"allow": ["Bash"], "deny": ["Read(./.env)", "WebFetch", 3, "Bash(rm:*)", "caf\u00e9"]}})j");
    const Json doc = role_settings_document("M", "/state/s/i1");
    // `apiKeyHelper` and `env` leave no key behind, and `tui` takes its place between the hooks
    // and the permissions.
    EXPECT_THAT(keys(doc), ElementsAre("hooks", "tui", "permissions", "statusLine"));
    EXPECT_EQ(doc["tui"], "fullscreen");
    // The user's allow rule `Bash` is not taken over. Of the deny list the number 3 is dropped and
    // the texts keep their order.
    EXPECT_EQ(doc["permissions"], (Json{{"allow", allow_rules("/state/s/i1", true)},
                                        {"additionalDirectories", Json::array({"/state/s/i1"})},
                                        {"deny", Json::parse(R"j(["Read(./.env)", "WebFetch", "Bash(rm:*)", "caf\u00e9"])j")}}));

    const std::string text = *files::read_text(write_role_settings("/work/app", "i1", "M"));
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("\"caf\\u00e9\""), std::string::npos);
    for (const unsigned char c : text) ASSERT_LE(c, 0x7e);
}

TEST_F(RoleSettingsTest, IgnoresUserSettingsOfTheWrongShape) {
    // The first three files are valid JSON with a wrong type or an empty deny list where something
    // could be taken over, and the fourth isn't an object. The others can't be read as a whole:
    // `1e400` is beyond the range of a double, so even the good `tui` next to it is lost. An empty
    // deny list leaves no `deny` key.
    const std::string cases[] = {
        R"j({"tui": {"mode": "x"}, "permissions": {"deny": []}})j",
        R"j({"tui": 3, "permissions": {"deny": "Bash"}})j",
        R"j({"permissions": ["deny"]})j",
        R"j(["tui", "x"])j",
        R"j({"tui": "x", )j",
        "\xff\xfe",
        R"j({"tui": "x", "n": 1e400})j",
        // Too deep to walk: unreadable too, rather than the end of every build.
        R"j({"tui": "x", "deep": )j" + std::string(50000, '[') + std::string(50000, ']') + "}",
    };
    for (const std::string& text : cases) {
        user_settings(text);
        // Only the first forty characters are printed on failure, as one of the cases is over
        // 100,000 characters long.
        EXPECT_THAT(keys(role_settings_document("M", "/d")), ElementsAre("hooks", "permissions", "statusLine"))
            << text.substr(0, 40);
        EXPECT_EQ(role_settings_document("M", "/d")["permissions"],
                  (Json{{"allow", allow_rules("/d", true)}, {"additionalDirectories", Json::array({"/d"})}}))
            << text.substr(0, 40);
    }
}

TEST_F(RoleSettingsTest, ReadsTheUserSettingsFromThePrimaryConfigurationDirectory) {
    user_settings(R"j({"tui": "home"})j");
    sandbox.write_file("other/settings.json", R"j({"tui": "other"})j");
    ::setenv("CLAUDE_CONFIG_DIR", (sandbox.root() / "other").c_str(), 1);
    // With `CLAUDE_CONFIG_DIR` set, that directory is the first in the list, and only its file is
    // read; the two aren't merged.
    EXPECT_EQ(role_settings_document("M", "/d")["tui"], "other");
    ::setenv("ZEMBREL_CONFIG_DIRS", ":", 1);
    // The list of configuration directories is now empty, so the settings come from the home's
    // `.claude`, although `CLAUDE_CONFIG_DIR` still names the other one.
    EXPECT_EQ(role_settings_document("M", "/d")["tui"], "home");
}

TEST_F(RoleSettingsTest, EachInstanceHasItsOwnRoleSettingsAndTheProjectOneMcpConfig) {
    const std::string first = write_role_settings("/work/app", "one", "M");
    const std::string second = write_role_settings("/work/app", "two", "M");
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    // Without an instance the role settings lie in the project's own directory, next to the MCP
    // config.
    EXPECT_EQ(fs::path(role_settings_path("/work/app", std::nullopt)).parent_path(),
              fs::path(mcp_config_path("/work/app")).parent_path());
    EXPECT_EQ(write_mcp_config("/work/app"), mcp_config_path("/work/app"));
    // From `s/one/role-settings.json` the three steps lead to `s/one`, to `s` and to the project's
    // directory, where all instances share one MCP config.
    EXPECT_EQ(fs::path(first).parent_path().parent_path().parent_path(),
              fs::path(mcp_config_path("/work/app")).parent_path());
}

TEST_F(RoleSettingsTest, AnUnisolatedPaneGetsOnlyTheMarkerAccess) {
    // The user's own settings (hooks, rules) apply to such a pane; this file adds nothing else.
    user_settings(R"j({"tui": "fullscreen", "permissions": {"deny": ["WebFetch"]}})j");
    const std::string path = write_marker_access_settings("/work/app", "one");
    EXPECT_EQ(path, marker_access_settings_path("/work/app", "one"));
    // Both kinds of settings for one instance share a directory, so the marker rules name the same
    // place in either file.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(role_settings_path("/work/app", "one")).parent_path());
    const std::string marker_dir = fs::path(path).parent_path().string();
    // `permissions` is the only key, and the rule for zembrel's MCP tools is missing from its
    // allow list.
    EXPECT_EQ(written(path), (Json{{"permissions", {{"allow", allow_rules(marker_dir, false)},
                                                    {"additionalDirectories", Json::array({marker_dir})}}}}));
}

TEST_F(RoleSettingsTest, TheMarkerRulesNameTheDirectoryLiterallyOrNotAtAll) {
    // A glob character left as it is would also allow writes in other directories; the program's
    // matcher takes "*", "[" and "]" literally only when escaped, and a backslash, "?" or a brace
    // not even then, so such a directory gets no rule (a write there asks, as it did before).
    struct Case {
        std::string dir;
        // The path as it has to appear inside a rule, or nothing when no rule can name the
        // directory. Blanks, parentheses, quotes and accented letters stay as they are, and a
        // relative path gets no rule.
        std::optional<std::string> literal;
    };
    const Case cases[] = {
        {"/home/a b/.zembrel/projects/app/s1", "/home/a b/.zembrel/projects/app/s1"},
        {"/st a(te)[1]*/s", R"(/st a(te)\[1\]\*/s)"},
        {"/Users/Jos\xc3\xa9/it's!#$&/s", "/Users/Jos\xc3\xa9/it's!#$&/s"},
        {"/a\\b/s", std::nullopt},
        {"/a?b/s", std::nullopt},
        {"/a{b,c}/s", std::nullopt},
        {"/a\nb/s", std::nullopt},
        {"relative/s", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(literal_rule_path(c.dir), c.literal) << c.dir;
        const Json allow = marker_access_permissions(c.dir)["allow"];
        if (c.literal) {
            EXPECT_EQ(allow, allow_rules(*c.literal, false)) << c.dir;
        } else {
            // The command rules name no directory and stay.
            EXPECT_EQ(allow, Json::parse(R"j(["Bash(printenv ZEMBREL_MARKER_DIR)", "Bash(printenv ZEMBREL_THINK)",
                "Bash(zembrel defer --role:*)", "Bash(rm -f \"$ZEMBREL_MARKER_DIR/run.complete\")",
                "Bash(rm -f \"$ZEMBREL_MARKER_DIR/conductor-run\")"])j")) << c.dir;
        }
        // This entry is a plain path and not a pattern, so it holds the directory unescaped and is
        // present even when the `Edit` rules are not.
        EXPECT_EQ(marker_access_permissions(c.dir)["additionalDirectories"], Json::array({c.dir})) << c.dir;
    }
}

TEST_F(RoleSettingsTest, RewritesAnExistingFileWholeKeepingItsMode) {
    const std::string path = write_role_settings("/work/app", "one", "old");
    ::chmod(path.c_str(), 0600);
    // The file was narrowed to owner access just before, so the rewrite has to keep that mode
    // rather than fall back to the one a new file gets.
    write_role_settings("/work/app", "one", "new");
    EXPECT_EQ(written(path)["hooks"]["PreToolUse"][0]["matcher"], "new");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permission bits, including setuid, setgid
    // and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(McpConfig, NamesTheToolsOwnServerFromTheSelfInvocationPrefix) {
    // The first word of the prefix is the command and the rest go in front of `mcp` in the
    // arguments. Each word stays a separate JSON string, so the blank in the path needs no quoting
    // here.
    EXPECT_EQ(mcp_config_document({"/Apps/My Tools/zembrel-exec", "zembrel"}),
              Json::parse(R"j({"mcpServers": {"zembrel": {"command": "/Apps/My Tools/zembrel-exec",
                  "args": ["zembrel", "mcp"]}}})j"));
    EXPECT_EQ(mcp_config_document({"/opt/bin/zembrel"}),
              Json::parse(R"j({"mcpServers": {"zembrel": {"command": "/opt/bin/zembrel", "args": ["mcp"]}}})j"));
    // The same prefix becomes a single shell command line, where the word with the blank has to be
    // quoted and `zembrel` doesn't.
    EXPECT_EQ(status_line_command({"/Apps/My Tools/zembrel-exec", "zembrel"}),
              "'/Apps/My Tools/zembrel-exec' zembrel hub statusline");
    // Called without a prefix, the document names the running executable, which in this case is
    // the test program.
    EXPECT_EQ(mcp_config_document()["mcpServers"]["zembrel"]["command"], process::current_executable());
}

}  // namespace
}  // namespace zembrel::agents
