/*
 * Compares the path functions with exact expected results, mostly from tables. Normalising,
 * relative paths, joining and splitting are checked as plain text, while expanding "~" depends on
 * HOME and the password database. The tests of abspath and realpath need a real directory, and
 * realpath also needs links on disk, so these two run in a sandbox. HOME and the current directory
 * belong to the whole process, so a test that relies on either sets it first.
 */
#include "zembrel/support/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::paths {
namespace {

// Tests that need a directory of their own.
class PathsOnDisk : public testing::SandboxTest {};

struct Case {
    const char* input;
    const char* expected;
};

TEST(Paths, NormpathFoldsLexicallyAndKeepsExactlyTwoLeadingSlashes) {
    // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so it
    // stays. Directly under the root it is dropped instead: "/../a" gives "/a".
    const Case cases[] = {
        {"", "."},          {".", "."},          {"/", "/"},        {"//", "//"},      {"///", "/"},
        {"//x/../y/", "//y"}, {"///a", "/a"},     {"a/./b//c/", "a/b/c"}, {"a/../..", ".."}, {"../../a", "../../a"},
        {"/../a", "/a"},    {"a/b/../../c", "c"}, {"./", "."},       {"a/..", "."},     {"//a//b", "//a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normpath(c.input), c.expected) << c.input;
}

TEST(Paths, RelpathClimbsOutOfTheStartAsFarAsNeeded) {
    struct RelCase {
        const char* path;
        const char* start;
        const char* expected;
    };
    // Whole components are compared, not characters, so "/ab" is not inside "/a". From
    // "/home/u/app" to "/s" nothing is shared, hence three steps up.
    const RelCase cases[] = {
        {"/s/projects/p/x.blocked", "/home/u/app", "../../../s/projects/p/x.blocked"},
        {"/home/u/app/docs/a.md", "/home/u/app/", "docs/a.md"},
        {"/home/u/app", "/home/u/app", "."},
        {"/home/u", "/home/u/app", ".."},
        {"/a/./b/../c", "/a", "c"},
        {"/", "/a/b", "../.."},
        {"/ab", "/a", "../ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(relpath(c.path, c.start), c.expected) << c.path << " from " << c.start;
}

TEST(Paths, JoinRestartsAtAnAbsolutePart) {
    EXPECT_EQ(join("a", "b"), "a/b");
    EXPECT_EQ(join("a/", "b"), "a/b");
    EXPECT_EQ(join("", "b"), "b");
    // An empty last part leaves a closing slash, whereas an empty first part adds nothing.
    EXPECT_EQ(join("a", ""), "a/");
    EXPECT_EQ(join("a", "/b", "c"), "/b/c");
    EXPECT_EQ(join("/x", std::string("y"), "z/"), "/x/y/z/");
}

TEST(Paths, DirnameAndBasenameSplitAtTheLastSlash) {
    // The slashes at the split are dropped from the directory, as in "a//b", unless it consists of
    // nothing else, as in "//b".
    const struct {
        const char* path;
        const char* dir;
        const char* base;
    } cases[] = {
        {"a/b", "a", "b"}, {"a/b/", "a/b", ""}, {"b", "", "b"},     {"/b", "/", "b"},
        {"//b", "//", "b"}, {"a//b", "a", "b"}, {"/", "/", ""},     {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirname(c.path), c.dir) << c.path;
        EXPECT_EQ(basename(c.path), c.base) << c.path;
    }
}

TEST(Paths, ExpanduserUsesHomeAndThePasswordDatabase) {
    // The closing slash must go, or "~/x" would come out with two slashes. An unknown user leaves
    // the path as it was.
    setenv("HOME", "/home/me/", 1);
    const Case cases[] = {
        {"~", "/home/me"},    {"~/x", "/home/me/x"}, {"x/~", "x/~"},           {"", ""},
        {"~root", "/root"},   {"~root/a", "/root/a"}, {"~no-such-user-zz/a", "~no-such-user-zz/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(expanduser(c.input), c.expected) << c.input;
    // An empty HOME counts as the root directory; it does not lead to the password database as an
    // unset one does.
    setenv("HOME", "", 1);
    EXPECT_EQ(expanduser("~"), "/");
    EXPECT_EQ(expanduser("~/x"), "/x");
    setenv("HOME", "/", 1);
    EXPECT_EQ(expanduser("~"), "/");
    EXPECT_EQ(home_dir(), "/");
}

TEST(Paths, ExpanduserFallsBackToThePasswordDatabaseWithoutHome) {
    unsetenv("HOME");
    const std::string home = expanduser("~");
    EXPECT_EQ(home.front(), '/') << home;
    // Only root's home is known beforehand; for other users an absolute path is all that can be
    // expected.
    if (getuid() == 0) {
        EXPECT_EQ(home, "/root");
    }
}

TEST_F(PathsOnDisk, AbspathResolvesAgainstTheCurrentDirectoryLexically) {
    const auto dir = sandbox.root().string();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(abspath("a/../b"), dir + "/b");
    EXPECT_EQ(abspath(""), dir);
    EXPECT_EQ(abspath("/x/./y/.."), "/x");
}

TEST_F(PathsOnDisk, RealpathResolvesLinksOfTheExistingPartAndKeepsTheRest) {
    namespace fs = std::filesystem;
    // The sandbox may itself lie behind a link, which realpath would resolve too, so the expected
    // paths start from the resolved root.
    const fs::path root = fs::canonical(sandbox.root());
    fs::create_directories(root / "real/sub");
    fs::create_directory_symlink(root / "real", root / "link");
    fs::create_directory_symlink("real/sub", root / "rel");
    fs::create_symlink(root / "loop-a", root / "loop-b");
    fs::create_symlink(root / "loop-b", root / "loop-a");
    const std::string r = root.string();
    // Links are followed before ".." is applied: "rel/.." goes to real/sub and then up to "real",
    // where folding the text would give the root. A loop cannot be resolved, so its path stays as
    // written.
    const Case cases[] = {
        {"link", "real"},
        {"link/sub/missing/x", "real/sub/missing/x"},
        {"rel/..", "real"},
        {"link/../real/./sub", "real/sub"},
        {"missing/../link", "real"},
        {"loop-a/x", "loop-a/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(realpath(r + "/" + c.input), r + "/" + c.expected) << c.input;
    ASSERT_EQ(chdir(r.c_str()), 0);
    EXPECT_EQ(realpath("link/sub"), r + "/real/sub");
}

}  // namespace
}  // namespace zembrel::paths
