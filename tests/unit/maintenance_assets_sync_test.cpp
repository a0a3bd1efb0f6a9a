// The asset sync's copying and removal steps on real files; the whole sync, with its plugin and
// configuration steps, runs through the launchers in tests/e2e/asset_sync_test.cpp.
#include "zembrel/maintenance/assets_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/platform/version.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/tiers/prompt.hpp"

namespace zembrel::maintenance::assets_sync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SandboxTest;

// Gives the tests short paths below the sandbox root. The sync functions take absolute strings,
// while the sandbox helpers take relative ones, so `path` is for the former and `read` for the
// latter.
class AssetSyncPiecesTest : public SandboxTest {
protected:
    std::string path(const std::string& relative) const { return (sandbox.root() / relative).string(); }
    std::string read(const std::string& relative) const { return sandbox.read_file(relative); }
    static unsigned mode_of(const std::string& file) {
        // Zeroed first, so a failed stat reports mode 0 along with the failure and not stray
        // memory.
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops
        // the file type. An unexpected special bit therefore fails the comparison.
        return st.st_mode & 07777;
    }
};

TEST_F(AssetSyncPiecesTest, CommandFilesAreCopiedByNameLeavingEverythingElseAlone) {
    sandbox.write_file("tree/commands/chief.md", "chief\n");
    sandbox.write_file("tree/commands/reviewer.md", "reviewer\n");
    sandbox.write_file("tree/commands/nested/skip.md", "not copied\n");
    sandbox.write_file("elsewhere/linked.md", "through a link\n");
    // A link in the source counts as a file: its target's text is copied.
    fs::create_symlink(sandbox.root() / "elsewhere/linked.md", sandbox.root() / "tree/commands/linked.md");
    sandbox.write_file("dest/mine.md", "the user's own\n");
    sandbox.write_file("dest/chief.md", "an older chief\n");
    fs::permissions(path("dest/chief.md"), fs::perms(0600));
    // A link planted under a shipped name is replaced, never written through.
    sandbox.write_file("victim.txt", "keep\n");
    fs::create_symlink(sandbox.root() / "victim.txt", sandbox.root() / "dest/reviewer.md");

    // chief, reviewer and linked make three. The nested directory is neither entered nor counted.
    EXPECT_EQ(_copy_all(path("tree/commands"), path("dest")), 3);
    EXPECT_EQ(read("dest/chief.md"), "chief\n");
    EXPECT_EQ(mode_of(path("dest/chief.md")), 0600u);  // a replaced file keeps its permissions
    EXPECT_EQ(read("dest/linked.md"), "through a link\n");
    EXPECT_EQ(read("dest/mine.md"), "the user's own\n");
    EXPECT_FALSE(fs::exists(sandbox.root() / "dest/nested"));
    // The link itself gave way to a regular file, which is why victim.txt still holds its old text
    // below.
    EXPECT_FALSE(fs::is_symlink(sandbox.root() / "dest/reviewer.md"));
    EXPECT_EQ(read("victim.txt"), "keep\n");

    // A missing source directory is an error and not a copy of zero files, so a broken asset tree
    // cannot pass for an empty one.
    EXPECT_THROW(_copy_all(path("tree/missing"), path("dest")), OsError);
}

TEST_F(AssetSyncPiecesTest, PromptsAreReadWithUnixLineEndsAndTheirTierTokensRendered) {
    // Holds both a carriage return with line feed and a carriage return alone. Each becomes one
    // line feed, so "line\rend" turns into two lines.
    sandbox.write_file("tree/prompts/chief.prompt.md", "# Chief\r\nDo the job.\r\nOld Mac line\rend\n");
    const std::string planner = "# Planner\r\n\r\n## Tiers\r\n{{TIER_TABLE}}\r\nDone.\r\n";
    sandbox.write_file("tree/prompts/planner.prompt.md", planner);
    sandbox.write_file("tree/prompts/drafts/x.prompt.md", "ignored");

    EXPECT_EQ(_copy_prompts(path("tree/prompts"), path("out")), 2);
    EXPECT_EQ(read("out/chief.prompt.md"), "# Chief\nDo the job.\nOld Mac line\nend\n");
    const std::string rendered = read("out/planner.prompt.md");
    EXPECT_THAT(rendered, Not(HasSubstr("{{")));
    EXPECT_THAT(rendered, Not(HasSubstr("\r")));
    // The expected text goes through the same renderer with line feeds already in place. The test
    // thus follows changes to the tier table and pins just the line ends and the fact that
    // rendering took place.
    EXPECT_EQ(rendered, tiers::render_prompt("# Planner\n\n## Tiers\n{{TIER_TABLE}}\nDone.\n"));
    // Guards the comparison above, which would also hold if the renderer replaced the token with
    // nothing.
    EXPECT_NE(rendered, "# Planner\n\n## Tiers\n\nDone.\n");
    EXPECT_FALSE(fs::exists(sandbox.root() / "out/drafts"));

    // The byte E9 opens a three-byte UTF-8 sequence but a newline follows, so the file is not
    // valid UTF-8 and is rejected instead of being copied with damaged text.
    sandbox.write_file("bad/prompts/x.prompt.md", std::string("caf\xe9\n"));
    EXPECT_THROW(_copy_prompts(path("bad/prompts"), path("out2")), InvalidValue);
}

TEST_F(AssetSyncPiecesTest, ThePluginTreeReplacesWhatWasThereAndKeepsModesAndTimes) {
    sandbox.write_file("tree/plugins/resurrect/resurrect.tmux", "#!/bin/sh\n");
    fs::permissions(path("tree/plugins/resurrect/resurrect.tmux"), fs::perms(0755));
    sandbox.write_file("tree/plugins/resurrect/scripts/save.sh", "save\n");
    sandbox.write_file("shared/continuum.tmux", "#!/bin/sh\n");
    fs::create_directories(sandbox.root() / "tree/plugins/continuum");
    fs::create_symlink(sandbox.root() / "shared/continuum.tmux", sandbox.root() / "tree/plugins/continuum/continuum.tmux");
    // A day in the past, so that a copy stamped with the current time cannot match by chance.
    const auto shipped_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path("tree/plugins/resurrect/resurrect.tmux"), shipped_time);
    sandbox.write_file("data/tmux-plugins/resurrect/user-edit.sh", "gone after the sync\n");

    // Two files under resurrect and the linked one under continuum. The count covers files in
    // subdirectories, unlike that of the command copy.
    EXPECT_EQ(_copy_tree(path("tree/plugins"), path("data/tmux-plugins")), 3);
    // The old tree is replaced and not merged, so a file that is not in the source disappears.
    EXPECT_FALSE(fs::exists(sandbox.root() / "data/tmux-plugins/resurrect/user-edit.sh"));
    EXPECT_EQ(mode_of(path("data/tmux-plugins/resurrect/resurrect.tmux")), 0755u);
    EXPECT_EQ(fs::last_write_time(path("data/tmux-plugins/resurrect/resurrect.tmux")), shipped_time);
    // The link was followed and its content stored, so the installed plugin does not depend on the
    // place the link pointed to.
    EXPECT_FALSE(fs::is_symlink(sandbox.root() / "data/tmux-plugins/continuum/continuum.tmux"));
    EXPECT_EQ(read("data/tmux-plugins/continuum/continuum.tmux"), "#!/bin/sh\n");
    EXPECT_EQ(read("data/tmux-plugins/resurrect/scripts/save.sh"), "save\n");

    EXPECT_THROW(_copy_tree(path("tree/none"), path("data/tmux-plugins")), OsError);
}

TEST_F(AssetSyncPiecesTest, RemovalGoesByShippedNameAlone) {
    sandbox.write_file("tree/commands/chief.md", "x");
    sandbox.write_file("tree/commands/reviewer.md", "x");
    sandbox.write_file("tree/commands/nested/planner.md", "x");
    sandbox.write_file("dest/chief.md", "changed by the user, still shipped by name");
    sandbox.write_file("dest/planner.md", "not shipped at the top level");
    sandbox.write_file("dest/mine.md", "the user's own");
    const SyncOptions options{.assets = path("tree")};

    // Just chief.md is both shipped at the top level and present. reviewer.md is shipped but
    // absent here, and planner.md is shipped only in a subdirectory, so it stays. Content plays no
    // part, as the changed chief.md shows.
    EXPECT_EQ(_remove_bundled("commands", path("dest"), options), 1);
    EXPECT_FALSE(fs::exists(sandbox.root() / "dest/chief.md"));
    EXPECT_TRUE(fs::exists(sandbox.root() / "dest/planner.md"));
    EXPECT_TRUE(fs::exists(sandbox.root() / "dest/mine.md"));
    // A repeated removal, or one from a directory that does not exist, finds nothing and reports
    // 0.
    EXPECT_EQ(_remove_bundled("commands", path("dest"), options), 0);
    EXPECT_EQ(_remove_bundled("commands", path("no-such-dir"), options), 0);
    // This tree has no prompts directory. Without the list of shipped names the removal cannot
    // tell what to delete, so it throws.
    EXPECT_THROW(_remove_bundled("prompts", path("dest"), options), OsError);
}

TEST_F(AssetSyncPiecesTest, AnExistingSentinelMakesTheSyncANoOp) {
    // The version is written out here and again in the uninstall test, so both must change along
    // with platform::VERSION.
    EXPECT_EQ(_sync_sentinel_path(), (sandbox.home() / ".config/zembrel/.asset-sync-1.0.10").string());
    EXPECT_EQ(_sync_sentinel_path("2.0"), (sandbox.home() / ".config/zembrel/.asset-sync-2.0").string());
    sandbox.write_file("home/.config/zembrel/.asset-sync-" + std::string(platform::VERSION), "");
    // An asset tree that does not exist would fail any step of the sync.
    EXPECT_FALSE(sync_if_needed(platform::VERSION, {.assets = path("no-tree")}));
    // Neither the prompt directory nor the lock file appears, so the sentinel is looked at before
    // the lock is taken.
    EXPECT_FALSE(fs::exists(sandbox.home() / ".ai"));
    EXPECT_FALSE(fs::exists(sandbox.home() / ".config/zembrel/.asset-sync.lock"));

    // A failed sync leaves no sentinel, so the next start runs it again.
    EXPECT_THROW(sync_if_needed("9.9.9", {.assets = path("no-tree")}), OsError);
    EXPECT_FALSE(fs::exists(_sync_sentinel_path("9.9.9")));
}

TEST_F(AssetSyncPiecesTest, ASentinelCountsOnlyForTheAgentsItNames) {
    // With claude found as an installed agent, an empty sentinel no longer suffices. In the test
    // above no agent was installed and it did.
    sandbox.install_fake("claude");
    struct Case {
        std::string sentinel;
        bool syncs;
    };
    // An asset tree that does not exist makes every sync that starts fail: OsError is "it ran".
    const std::vector<Case> cases{
        {"claude\n", false},
        {"cursor\nclaude\n", false},
        {"", true},  // as earlier builds wrote it, before any agent was installed
        {"codex\n", true},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same sentinel. A listed agent that is not installed, such as
        // cursor, does no harm, but an installed one that is not listed starts a sync.
        sandbox.write_file("home/.config/zembrel/.asset-sync-" + std::string(platform::VERSION), c.sentinel);
        if (c.syncs) {
            EXPECT_THROW(sync_if_needed(platform::VERSION, {.assets = path("no-tree")}), OsError) << c.sentinel;
        } else {
            EXPECT_FALSE(sync_if_needed(platform::VERSION, {.assets = path("no-tree")})) << c.sentinel;
        }
    }
    // The last case wrote "codex" and its sync failed, so a failed run leaves an existing sentinel
    // as it was.
    EXPECT_EQ(_synced_agents(), std::vector<std::string>{"codex"});
    // A version with no sentinel gives no value at all, which differs from a sentinel that names
    // agents.
    EXPECT_EQ(_synced_agents("0.0.1"), std::nullopt);
}

TEST_F(AssetSyncPiecesTest, TheUninstallLeavesEveryVersionsSentinelSoTheSameVersionSyncsNoMore) {
    sandbox.install_fake("claude");
    sandbox.write_file("tree/commands/chief.md", "chief\n");
    sandbox.write_file("tree/prompts/chief.prompt.md", "chief\n");
    sandbox.write_file("home/.claude/commands/chief.md", "chief\n");
    sandbox.write_file("home/.config/zembrel/.asset-sync-1.0.9", "");
    sandbox.write_file("home/.config/zembrel/.asset-sync-" + std::string(platform::VERSION), "claude\n");
    sandbox.write_file("home/.config/zembrel/config.toml", "");

    uninstall({.assets = path("tree")});
    EXPECT_FALSE(fs::exists(sandbox.home() / ".claude/commands/chief.md"));
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(sandbox.home() / ".config/zembrel")) {
        left.push_back(item.path().filename().string());
    }
    // A directory iterator has no set order. Sorted as text, 1.0.10 comes before 1.0.9 because '1'
    // is less than '9'.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".asset-sync-1.0.10", ".asset-sync-1.0.9", "config.toml"}));
    // The next start of this version finds its sentinel and puts nothing back.
    EXPECT_FALSE(sync_if_needed(platform::VERSION, {.assets = path("tree")}));
    // Looks at the file as well as the return value: the removed command has not come back.
    EXPECT_FALSE(fs::exists(sandbox.home() / ".claude/commands/chief.md"));
}

}  // namespace
}  // namespace zembrel::maintenance::assets_sync
