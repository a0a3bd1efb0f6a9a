/*
 * Checks which Claude configuration directories are found, in what order, and when the default
 * homes of the Claude, Codex and Cursor adapters are fixed. Each test lays out directories in a
 * sandbox home, sets environment variables and compares the whole resulting list.
 * `ZEMBREL_CONFIG_DIRS` replaces the search altogether; otherwise `CLAUDE_CONFIG_DIR` comes first,
 * then the default directory, then its siblings. Because the default homes are remembered after
 * first use, a changed `HOME` shows only after `forget_homes()`.
 */
#include "zembrel/agents/claude_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "support/sandbox.hpp"
#include "zembrel/agents/codex_hooks.hpp"
#include "zembrel/agents/cursor_hooks.hpp"
#include "zembrel/agents/homes.hpp"

namespace zembrel::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::SandboxTest;

class ClaudeConfigDirsTest : public SandboxTest {
protected:
    // The empty case is handled apart because joining a path with "" would leave a trailing slash,
    // and the results are compared as exact strings.
    std::string home(const std::string& relative = "") const {
        return relative.empty() ? sandbox.home().string() : (sandbox.home() / relative).string();
    }
};

TEST_F(ClaudeConfigDirsTest, DefaultsToTheHomeDirectorysClaudeEvenWhenItIsMissing) {
    EXPECT_THAT(claude_config_dirs(), ElementsAre(home(".claude")));
    EXPECT_FALSE(fs::exists(home(".claude")));
}

// Each adapter takes its default home once, when first asked; a HOME changed later moves none.
TEST_F(ClaudeConfigDirsTest, TheAgentsDefaultHomesAreTakenOnceWhenFirstUsed) {
    ::unsetenv("CODEX_HOME");
    // These first calls are what fix the homes, so they have to come before `HOME` is changed
    // below.
    EXPECT_EQ(default_claude_config_dir(), home(".claude"));
    EXPECT_EQ(codex_hooks::resolve_codex_home(), home(".codex"));
    EXPECT_EQ(cursor_hooks::hooks_path(), home(".cursor/hooks.json"));
    const std::string moved = (sandbox.root() / "moved").string();
    fs::create_directories(moved);
    ::setenv("HOME", moved.c_str(), 1);
    EXPECT_EQ(default_claude_config_dir(), home(".claude"));
    EXPECT_EQ(claude_config_dirs().front(), home(".claude"));
    EXPECT_EQ(codex_hooks::resolve_codex_home(), home(".codex"));
    EXPECT_EQ(cursor_hooks::hooks_path(), home(".cursor/hooks.json"));
    forget_homes();
    EXPECT_EQ(default_claude_config_dir(), moved + "/.claude");
    EXPECT_EQ(codex_hooks::resolve_codex_home(), moved + "/.codex");
}

TEST_F(ClaudeConfigDirsTest, AddsSiblingDirectoriesThatHoldASettingsFileInNameOrder) {
    sandbox.write_file("home/.claude/settings.json", "{}");
    sandbox.write_file("home/.claude-work/settings.json", "{}");
    sandbox.write_file("home/.claude-a/settings.json", "{}");
    // Four near misses and one match follow: a directory without settings, a plain file, and a
    // directory whose `settings.json` is itself a directory are left out, while a link to a
    // directory that holds a settings file counts.
    fs::create_directories(home(".claude-empty"));
    sandbox.write_file("home/.claude-file", "x");
    sandbox.write_file("home/.claude-dirsettings/settings.json/x", "");
    sandbox.write_file("elsewhere/settings.json", "{}");
    fs::create_directory_symlink(sandbox.root() / "elsewhere", home(".claude-linked"));

    EXPECT_THAT(claude_config_dirs(),
                ElementsAre(home(".claude"), home(".claude-a"), home(".claude-linked"), home(".claude-work")));
}

TEST_F(ClaudeConfigDirsTest, PutsClaudeConfigDirFirstAndCountsOneDirectoryOnce) {
    ::setenv("CLAUDE_CONFIG_DIR", "~/other", 1);
    // The tilde is expanded, and the directory is listed although it doesn't exist.
    EXPECT_THAT(claude_config_dirs(), ElementsAre(home("other"), home(".claude")));

    fs::create_directories(home(".claude"));
    fs::create_directory_symlink(home(".claude"), home("alias"));
    ::setenv("CLAUDE_CONFIG_DIR", home("alias").c_str(), 1);
    // `alias` leads to the same directory as `.claude`, so only one entry remains, spelled the way
    // the variable gave it. The `/./` spelling below is treated alike.
    EXPECT_THAT(claude_config_dirs(), ElementsAre(home("alias")));
    ::setenv("CLAUDE_CONFIG_DIR", (home() + "/./.claude").c_str(), 1);
    EXPECT_THAT(claude_config_dirs(), ElementsAre(home() + "/./.claude"));

    ::setenv("CLAUDE_CONFIG_DIR", "", 1);
    // An empty variable counts as unset.
    EXPECT_THAT(claude_config_dirs(), ElementsAre(home(".claude")));
}

TEST_F(ClaudeConfigDirsTest, ZembrelConfigDirsReplacesEverythingElse) {
    sandbox.write_file("home/.claude-work/settings.json", "{}");
    ::setenv("CLAUDE_CONFIG_DIR", "/somewhere", 1);
    ::setenv("ZEMBREL_CONFIG_DIRS", "/a::~/b:/a", 1);
    // Splitting at the colons gives `/a`, an empty part, `~/b` and `/a` again; the empty part and
    // the repeat are dropped, and the tilde is expanded.
    EXPECT_THAT(claude_config_dirs(), ElementsAre("/a", home("b")));
    ::setenv("ZEMBREL_CONFIG_DIRS", ":", 1);
    // Set but holding only empty parts means no directories at all, not a return to the defaults.
    EXPECT_TRUE(claude_config_dirs().empty());
}

}  // namespace
}  // namespace zembrel::agents
