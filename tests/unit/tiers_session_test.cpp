/*
 * Exercises the two small JSON files kept for a session: tier overrides by role, and the model and
 * effort last recorded for a role's pane. The tests work from both ends, calling a setter and
 * comparing the raw file text, or planting raw text and calling a reader. That pins the exact
 * bytes written as well as the tolerance for odd, damaged or unreachable files. The last test
 * needs no file and checks the comparison that tells whether a retune would change something.
 */
#include "zembrel/tiers/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::tiers {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

class TierSessionTest : public testing::SandboxTest {
protected:
    // The sandbox belongs to the base class, so it already exists when the session's root is
    // derived from it.
    TierSessionTest() : session{(sandbox.root() / "project").string(), "dev"} {}

    std::string overrides_path() const { return state::tier_overrides_path(session.root, session.instance); }
    std::string tune_path() const { return state::pane_tune_path(session.root, session.instance); }
    // Binary mode keeps the bytes exact for the comparisons. A missing file reads as an empty
    // string.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Creates the parent directories first, since a test may plant a file before the code under
    // test has written one. Existing content is replaced.
    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    SessionRef session;
};

TEST_F(TierSessionTest, OverridesAreWrittenOnOneLineAndReadOnlyInSaverMode) {
    set_override(session, "reviewer", "deep");
    // Saver mode gates reading, not writing: the override is stored now and takes effect once the
    // variable is set.
    EXPECT_EQ(read(overrides_path()), R"({"reviewer": "deep"})");
    EXPECT_TRUE(read_overrides(session).empty());  // saver mode is off

    ::setenv("ZEMBREL_SAVER", "1", 1);
    set_override(session, "planner", "claude-opus-5/high");
    set_override(session, "reviewer", "max");
    // Setting a role again replaces its value in place, so reviewer stays ahead of planner
    // although its second write came later.
    EXPECT_EQ(read(overrides_path()), R"({"reviewer": "max", "planner": "claude-opus-5/high"})");
    const RoleValues overrides = read_overrides(session);
    ASSERT_EQ(overrides.size(), 2u);
    // Iteration follows the order in the file; sorting by name would put planner first.
    EXPECT_EQ(overrides.begin()->first, "reviewer");
    EXPECT_EQ(overrides.at("planner"), "claude-opus-5/high");

    clear_overrides(session);
    // Clearing twice shows that a file already gone is no error.
    clear_overrides(session);
    EXPECT_FALSE(fs::exists(overrides_path()));
    EXPECT_TRUE(read_overrides(session).empty());
    // The read above must not bring the file back.
    EXPECT_FALSE(fs::exists(overrides_path()));
}

TEST_F(TierSessionTest, ReadingOverridesKeepsOddMembersAsTextThatIsNoTier) {
    ::setenv("ZEMBREL_SAVER", "1", 1);
    write(overrides_path(), R"({"reviewer": 2, "nobody": "deep", "x": null, "caf\u00e9": "light"})");
    const RoleValues overrides = read_overrides(session);
    ASSERT_EQ(overrides.size(), 4u);
    // Values that are not strings are wrapped in angle brackets, so 2 becomes <2>, which cannot be
    // mistaken for a tier name. Role names are not checked here, so "nobody" is kept.
    EXPECT_EQ(overrides.at("reviewer"), "<2>");
    EXPECT_EQ(overrides.at("nobody"), "deep");
    EXPECT_EQ(overrides.at("x"), "<null>");
    set_override(session, "planner", "light");
    // The rewrite starts from the stored JSON, not from the text forms above: 2 stays a number,
    // null stays null and the accented letter stays escaped. The new member goes last.
    EXPECT_EQ(read(overrides_path()),
              R"({"reviewer": 2, "nobody": "deep", "x": null, "caf\u00e9": "light", "planner": "light"})");
}

TEST_F(TierSessionTest, AMalformedOverridesFileIsReplacedByTheNewMember) {
    // Two valid JSON values that are not objects, one syntax error and an empty file: each reads
    // as no overrides, and the next write starts a fresh object.
    for (const std::string text : {"[1, 2]", "7", "{broken", ""}) {
        write(overrides_path(), text);
        ::setenv("ZEMBREL_SAVER", "1", 1);
        EXPECT_TRUE(read_overrides(session).empty()) << text;
        set_override(session, "reviewer", "deep");
        EXPECT_EQ(read(overrides_path()), R"({"reviewer": "deep"})") << text;
    }
    // A byte that is not valid UTF-8 is treated differently from broken JSON: the reader throws
    // instead of returning nothing.
    write(overrides_path(), "{\"a\": \"\xff\"}");
    EXPECT_THROW(read_overrides(session), InvalidValue);
}

TEST_F(TierSessionTest, AWriteThatCannotHappenIsLoggedAndSwallowed) {
    LogCapture log;
    // A regular file where the session directory should be.
    write(state::session_marker_dir(session.root, std::nullopt) + "/s", "not a directory");
    set_override(session, "reviewer", "deep");
    set_pane_tune(session, "reviewer", "m", "e");
    // The exact list shows one line per failed call, in call order; neither setter throws.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Failed to persist tier override 'reviewer'='deep' for '" + session.root + "'",
                             "Failed to record pane tune for 'reviewer' in '" + session.root + "'"}));
    EXPECT_TRUE(read_pane_tune(session, "reviewer").empty());
}

TEST_F(TierSessionTest, PaneTunesReplaceARolesEntryWhole) {
    set_pane_tune(session, "implementer", "claude-opus-5", "high");
    set_pane_tune(session, "reviewer", "claude-sonnet-5", std::nullopt);
    EXPECT_EQ(read(tune_path()),
              R"({"implementer": {"model": "claude-opus-5", "effort": "high"}, "reviewer": {"model": "claude-sonnet-5"}})");
    EXPECT_EQ(read_pane_tune(session, "implementer"), (PaneTune{{"model", "claude-opus-5"}, {"effort", "high"}}));
    // An empty model counts like an absent one. The entry is replaced, not merged, so the earlier
    // model and effort are gone and an empty object keeps its place in the file.
    set_pane_tune(session, "implementer", "", std::nullopt);
    EXPECT_EQ(read(tune_path()), R"({"implementer": {}, "reviewer": {"model": "claude-sonnet-5"}})");
    EXPECT_TRUE(read_pane_tune(session, "implementer").empty());
    // A role with no entry reads the same as a role whose entry is empty.
    EXPECT_TRUE(read_pane_tune(session, "planner").empty());
}

TEST_F(TierSessionTest, ReadingATuneKeepsOnlyTextModelAndEffort) {
    write(tune_path(), R"({"a": {"model": "m", "effort": 3, "extra": "x"}, "b": "m", "c": ["m"], "d": {"effort": ""}})");
    // The number under effort and the unknown member are dropped one by one, while the valid model
    // beside them survives.
    EXPECT_EQ(read_pane_tune(session, "a"), (PaneTune{{"model", "m"}}));
    EXPECT_TRUE(read_pane_tune(session, "b").empty());
    EXPECT_TRUE(read_pane_tune(session, "c").empty());
    // An empty string is still text, so the reader keeps it, although the setter would have left
    // the member out.
    EXPECT_EQ(read_pane_tune(session, "d"), (PaneTune{{"effort", ""}}));
    fs::remove(tune_path());
    // A directory in the file's place makes it unreadable, which also gives an empty tune.
    fs::create_directories(tune_path());
    EXPECT_TRUE(read_pane_tune(session, "a").empty());
}

TEST_F(TierSessionTest, ARetuneIsANoOpOnlyWhenEveryNamedPartIsAlreadySet) {
    const PaneTune current{{"model", "m"}, {"effort", "high"}};
    // A request that names nothing is not a no-op, and empty strings count as naming nothing.
    EXPECT_FALSE(is_noop_retune(current, std::nullopt, std::nullopt));
    EXPECT_FALSE(is_noop_retune(current, "", ""));
    // A part left out is not compared, so the matching model alone is enough.
    EXPECT_TRUE(is_noop_retune(current, "m", std::nullopt));
    EXPECT_TRUE(is_noop_retune(current, "m", "high"));
    EXPECT_FALSE(is_noop_retune(current, "m", "low"));
    EXPECT_TRUE(is_noop_retune(current, std::nullopt, "high"));
    // With nothing recorded, a named model cannot match, so the retune goes ahead.
    EXPECT_FALSE(is_noop_retune({}, "m", std::nullopt));
}

}  // namespace
}  // namespace zembrel::tiers
