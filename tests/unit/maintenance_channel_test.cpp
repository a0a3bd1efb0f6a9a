// The install channel, the copies of the tool on PATH and the doctor's warning about them.
#include "zembrel/maintenance/channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/maintenance/environment.hpp"

namespace zembrel::maintenance::channel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::SandboxTest;

// Lays out fake installs below the sandbox root and points PATH at them. The channel code reads
// the real file system and environment, so these files and the variable are its whole input.
class ChannelTest : public SandboxTest {
protected:
    // An executable "zembrel" file at `relative` (under the sandbox root).
    fs::path program(const std::string& relative, const std::string& content = "#!/bin/sh\n") const {
        const fs::path file = sandbox.write_file(relative, content);
        // The execute bit matters: the PATH search and the clone search both pass over a file that
        // lacks it, and the tests use plain `write_file` for that case.
        fs::permissions(file, fs::perms(0755));
        return file;
    }
    std::string dir(const std::string& relative) const { return (sandbox.root() / relative).string(); }
    // Replaces the whole variable, so a copy of the tool installed on the machine running the
    // tests is not found.
    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
};

TEST_F(ChannelTest, TheSelfContainedBuildIsNpmWhateverTheMarkerOrPrefixSays) {
    // The test program is itself built in the self-contained form, so `installed_channel` takes
    // that branch here. The other form is reached through `channel_for` with compiled set to
    // false.
    EXPECT_TRUE(_is_compiled());
    EXPECT_EQ(installed_channel(), "npm");
    sandbox.write_file("venv/pipx/venvs/zembrel/.zembrel-channel", "pipx\n");
    EXPECT_EQ(channel_for({.compiled = true, .prefix = dir("venv/pipx/venvs/zembrel")}), "npm");
}

TEST_F(ChannelTest, TheEnvironmentFormReadsTheMarkerThenThePrefix) {
    struct Case {
        std::string prefix;
        std::optional<std::string> marker;
        std::string channel;
    };
    // A marker is trimmed and then has to be a known name: "  npm  " wins over a pipx path, while
    // "NPM" and an empty marker fall back to the path. A path with both pipx/venvs and
    // node_modules counts as pipx, and so does one with neither.
    const std::vector<Case> cases{
        {"a/node_modules/x", "pipx\n", "pipx"},
        {"b/pipx/venvs/x", "  npm  ", "npm"},
        {"c/pipx/venvs/x", "NPM", "pipx"},  // another letter case is no channel name
        {"d/node_modules/x", "", "npm"},
        {"e/node_modules/x", "npm pipx", "npm"},
        {"f/node_modules/x", std::nullopt, "npm"},
        {"g/pipx/venvs/node_modules/x", std::nullopt, "pipx"},
        {"h/opt/zembrel", std::nullopt, "pipx"},
    };
    for (const Case& c : cases) {
        fs::create_directories(dir(c.prefix));
        // No value means that no marker file is written, which is a different case from an empty
        // file.
        if (c.marker) sandbox.write_file(c.prefix + "/.zembrel-channel", *c.marker);
        EXPECT_EQ(channel_for({.compiled = false, .prefix = dir(c.prefix)}), c.channel) << c.prefix;
    }
    fs::create_directories(dir("i/node_modules/x/.zembrel-channel"));  // a directory in its place
    // A marker that cannot be read as a file is treated as absent, and the node_modules part of
    // the path decides.
    EXPECT_EQ(channel_for({.compiled = false, .prefix = dir("i/node_modules/x")}), "npm");
}

TEST_F(ChannelTest, ACopyBuiltInACloneKnowsItsCloneAndNoOtherCopyHasOne) {
    // A clone, and a worktree of it (whose ".git" is a file), each with its run script.
    fs::create_directories(sandbox.root() / "src/clone/.git");
    program("src/clone/scripts/run");
    program("src/clone/build/release/dist/bin/zembrel-exec");
    sandbox.write_file("src/worktree/.git", "gitdir: ../clone/.git/worktrees/w\n");
    program("src/worktree/scripts/run");
    // A tree with no run script, one whose run script cannot run, and npm's package tree.
    fs::create_directories(sandbox.root() / "src/bare/.git");
    fs::create_directories(sandbox.root() / "src/plain/.git");
    sandbox.write_file("src/plain/scripts/run", "not executable\n");
    struct Case {
        std::string executable;
        std::optional<std::string> clone;
    };
    // The search climbs from the executable's directory to one that holds both .git and a runnable
    // scripts/run. It goes by the path alone: most of these executables were never created. A bare
    // name has no directory to climb from and gives no clone.
    const std::vector<Case> cases{
        {dir("src/clone/build/release/dist/bin/zembrel-exec"), dir("src/clone")},
        {dir("src/clone/zembrel-exec"), dir("src/clone")},
        {dir("src/worktree/build/bin/zembrel-exec"), dir("src/worktree")},
        {dir("src/bare/build/bin/zembrel-exec"), std::nullopt},
        {dir("src/plain/build/bin/zembrel-exec"), std::nullopt},
        {dir("npm/lib/node_modules/@kestrune/zembrel/bin/zembrel-exec"), std::nullopt},
        {"zembrel-exec", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(checkout_above(c.executable), c.clone) << c.executable;
}

TEST_F(ChannelTest, EachCopyOnPathCountsOnceUnderTheFirstDirectoryThatLeadsToIt) {
    const fs::path real = program("npm-root/lib/node_modules/@kestrune/zembrel/bin/zembrel");
    fs::create_directories(dir("one"));
    fs::create_directories(dir("two"));
    fs::create_symlink(real, dir("one") + "/zembrel");
    fs::create_symlink(real, dir("two") + "/zembrel");
    program("copy/zembrel");
    sandbox.write_file("plain/zembrel", "not executable");
    fs::create_directories(dir("folder/zembrel"));
    fs::create_directories(dir("dangling"));
    fs::create_symlink(dir("nowhere"), dir("dangling") + "/zembrel");

    // Mixes empty entries, a trailing slash and a repeated directory with three that hold no
    // usable copy: a plain file, a directory of the right name and a dangling link.
    set_path(":" + dir("one") + "::" + dir("plain") + ":" + dir("folder") + ":" + dir("dangling") + ":" + dir("two") +
             "/:" + dir("copy") + ":" + dir("one") + ":");
    // "one" and "two" lead to the same real file, so the second is dropped. The channel comes from
    // the resolved target, since "one/zembrel" has no node_modules in it, but the path shown is
    // the one found through PATH.
    EXPECT_THAT(competing_installs(), ElementsAre(Channel{"npm", dir("one") + "/zembrel"},
                                                  Channel{"unknown", dir("copy") + "/zembrel"}));
    set_path("");
    EXPECT_THAT(competing_installs(), IsEmpty());
    ::unsetenv("PATH");
    EXPECT_THAT(competing_installs(), IsEmpty());
    // A path with a single quote is put in double quotes, so the text can still be read without
    // ambiguity.
    EXPECT_EQ(to_string(Channel{"pipx", "/o'k/zembrel"}), "Channel('pipx', \"/o'k/zembrel\")");
}

TEST_F(ChannelTest, TheDoctorWarnsOnlyWhenACopyIsShadowed) {
    const fs::path real = program("install/bin/zembrel");
    fs::create_directories(dir("a"));
    fs::create_directories(dir("b"));
    fs::create_symlink(real, dir("a") + "/zembrel");
    fs::create_symlink(real, dir("b") + "/zembrel");
    {
        // Two links to one file are one install, so nothing is shadowed. The block ends this
        // capture before the next one starts.
        set_path(dir("a") + ":" + dir("b"));
        LogCapture log;
        environment::_warn_competing_installs();
        EXPECT_THAT(log.lines, IsEmpty());
    }
    program("copy/zembrel");
    program("venv/pipx/venvs/zembrel/bin/zembrel");
    // Directory b repeats the install already found through a, so it is missing from the warning.
    // Two of the four entries remain as shadowed.
    set_path(dir("a") + ":" + dir("copy") + ":" + dir("b") + ":" + dir("venv/pipx/venvs/zembrel/bin"));
    LogCapture log;
    environment::_warn_competing_installs();
    // The first copy on PATH is named as the one in use. The rest keep their PATH order, and
    // neither "unknown" copy has a path that shows a channel.
    EXPECT_THAT(log.lines,
                ElementsAre("Multiple zembrel installs found on PATH: unknown (" + dir("a") +
                            "/zembrel) is used ('zembrel update' will update this one); shadowed: unknown (" +
                            dir("copy") + "/zembrel), pipx (" + dir("venv/pipx/venvs/zembrel/bin") +
                            "/zembrel). Remove the one you don't want (pipx: 'pipx uninstall zembrel'; npm: "
                            "'zembrel uninstall' then 'npm rm -g @kestrune/zembrel')."));
}

}  // namespace
}  // namespace zembrel::maintenance::channel
