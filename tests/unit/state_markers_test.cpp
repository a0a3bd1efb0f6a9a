/*
 * Checks how the text of a done or blocked marker is split into leading directive lines, a
 * destination role and an artifact text, and how document paths are found in such text. Two tables
 * pair a marker text with a role, because the destination depends on the stage as well as on what
 * was written. A further test feeds the parsers malformed bytes. The remaining tests build real
 * files in a sandbox, since their results depend on what is on disk: regular files, links and
 * directories inside a project, and the markers lying in a session directory.
 */
#include "zembrel/state/markers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace zembrel::state {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SandboxTest;

// Joins the parts with line feeds and puts none after the last, so a case that needs a trailing
// line end must spell it out. An empty part still counts as a line: {"", "route: chief"} gives
// "\nroute: chief", which is how a case starts with a blank line.
std::string lines(std::initializer_list<std::string_view> parts) {
    std::string text;
    // A flag, not a test for empty text: after an empty first part the text is still empty, yet
    // the next part needs its line feed.
    bool first = true;
    for (std::string_view part : parts) {
        if (!first) text += '\n';
        text += part;
        first = false;
    }
    return text;
}

struct DoneCase {
    // Has to name a pipeline stage, because the test dereferences the lookup result directly.
    std::string role;
    std::string content;
    // Expected pairs in the order of their lines; the first two table rows differ in nothing but
    // that order.
    std::vector<std::pair<std::string, std::string>> directives;
    // Empty when the marker leads nowhere, as for a reviewer that gives no route.
    std::optional<std::string> destination;
    std::string artifact;
};

// GoogleTest finds this overload through the namespace of the case type and uses it in failure
// messages. PrintToString quotes and escapes the content, so line breaks show as \n instead of
// splitting the message.
void PrintTo(const DoneCase& c, std::ostream* os) { *os << c.role << ": " << ::testing::PrintToString(c.content); }

class DoneMarkerTest : public ::testing::TestWithParam<DoneCase> {};

TEST_P(DoneMarkerTest, ParsesDirectivesDestinationAndArtifact) {
    const DoneCase& c = GetParam();
    const Stage& stage = *find_stage(c.role);
    EXPECT_EQ(parse_done_directives(c.content), Directives{c.directives});
    EXPECT_EQ(parse_done_marker(c.content, stage), (DoneMarker{c.destination, c.artifact}));
}

// The directive block ends at the first line that does not fit: a blank line, a name already seen,
// a capitalised name or a space before the colon. That line and the rest become the artifact,
// joined by single spaces: "tier: deep", "tier: max", "docs/design/x.md" keeps deep and leaves
// "tier: max docs/design/x.md". A route that matches no role is still recorded as a directive, but
// the stage's default destination applies: "route: Principal" sends the implementer's work to the
// reviewer. An empty route for the chief yields an entry with an empty value and no destination.
INSTANTIATE_TEST_SUITE_P(
    Table, DoneMarkerTest,
    ::testing::Values(
        DoneCase{"planner", lines({"route: analyst", "expect: 45m", "docs/planning/retry-plan.md"}),
                 {{"route", "analyst"}, {"expect", "45m"}}, "analyst", "docs/planning/retry-plan.md"},
        DoneCase{"planner", lines({"expect: 45m", "route: analyst", "docs/planning/retry-plan.md"}),
                 {{"expect", "45m"}, {"route", "analyst"}}, "analyst", "docs/planning/retry-plan.md"},
        DoneCase{"researcher", lines({"route: planner", "notes in docs/research/cache.md"}), {{"route", "planner"}},
                 "planner", "notes in docs/research/cache.md"},
        DoneCase{"implementer", lines({"route: principal", "the design is incomplete"}), {{"route", "principal"}},
                 "principal", "the design is incomplete"},
        DoneCase{"implementer", lines({"route: Principal", "the design is incomplete"}), {{"route", "Principal"}},
                 "reviewer", "the design is incomplete"},
        DoneCase{"reviewer", "docs/design/api.md looks good", {}, std::nullopt, "docs/design/api.md looks good"},
        DoneCase{"reviewer", lines({"route: implementer", "fix the retry bound"}), {{"route", "implementer"}},
                 "implementer", "fix the retry bound"},
        DoneCase{"principal", lines({"", "route: chief", "docs/design/x.md"}), {}, "implementer",
                 "route: chief docs/design/x.md"},
        DoneCase{"principal", lines({"tier: deep", "tier: max", "docs/design/x.md"}), {{"tier", "deep"}},
                 "implementer", "tier: max docs/design/x.md"},
        DoneCase{"principal", lines({"Route: chief", "docs/design/x.md"}), {}, "implementer",
                 "Route: chief docs/design/x.md"},
        DoneCase{"principal", lines({"route : chief", "docs/design/x.md"}), {}, "implementer",
                 "route : chief docs/design/x.md"},
        DoneCase{"analyst", lines({"   route:reviewer   ", "budget: 5", "see docs/research/a.md"}),
                 {{"route", "reviewer"}, {"budget", "5"}}, "reviewer", "see docs/research/a.md"},
        DoneCase{"chief", "route:", {{"route", ""}}, std::nullopt, ""},
        // Eight names fill the block; a ninth directive-like line is artifact text.
        DoneCase{"planner",
                 lines({"size: s", "why: w", "effort: high", "model: m", "tier: deep", "expect: 1h", "route: chief",
                        "budget: 9", "route: analyst", "docs/planning/p.md"}),
                 {{"size", "s"},
                  {"why", "w"},
                  {"effort", "high"},
                  {"model", "m"},
                  {"tier", "deep"},
                  {"expect", "1h"},
                  {"route", "chief"},
                  {"budget", "9"}},
                 "chief", "route: analyst docs/planning/p.md"},
        // Values keep their own colons; CR LF line ends and scattered white space collapse.
        DoneCase{"implementer", "why: see: below\r\n\r\n  first line\r\n\n\tsecond   line  \r\n", {{"why", "see: below"}},
                 "reviewer", "first line second line"}),
    [](const auto& info) { return info.param.role + "_" + std::to_string(info.index); });

struct BlockedCase {
    std::string role;
    std::string content;
    // Empty when no accepted gap was given; "unclear" and "bogus" both end up here.
    std::optional<std::string> gap;
    std::optional<std::string> destination;
    std::string artifact;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.role << ": " << ::testing::PrintToString(c.content); }

class BlockedMarkerTest : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(BlockedMarkerTest, ParsesDestinationGapAndArtifact) {
    const BlockedCase& c = GetParam();
    // BlockedMarker takes the destination before the gap, the reverse of the order in BlockedCase.
    // Both case fields have the same type, so the compiler would not notice a swap.
    EXPECT_EQ(parse_blocked_marker(c.content, *find_stage(c.role)), (BlockedMarker{c.destination, c.gap, c.artifact}));
}

// Which routes count depends on the stage. A planner may not send a block to the principal, so its
// default, the researcher, is used; the implementer has no default, so "route: reviewer" leaves it
// without a destination. A refused gap leaves room for another: after "gap: bogus", "gap:
// authority" is accepted, and the route line behind it is already artifact text. Names that are
// directives in a done marker, such as size, are plain text here.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockedMarkerTest,
    ::testing::Values(
        BlockedCase{"implementer",
                    lines({"gap: specification", "route: planner", "The plan leaves the retry limit open."}),
                    "specification", "planner", "The plan leaves the retry limit open."},
        BlockedCase{"implementer", lines({"route: planner", "gap: specification", "same text"}), "specification",
                    "planner", "same text"},
        BlockedCase{"implementer", lines({"gap: unclear", "route: planner", "text"}), std::nullopt, "planner", "text"},
        BlockedCase{"implementer", lines({"gap: bogus", "gap: authority", "route: principal", "text"}), "authority",
                    std::nullopt, "route: principal text"},
        BlockedCase{"implementer", lines({"route: reviewer", "text"}), std::nullopt, std::nullopt, "text"},
        BlockedCase{"implementer", lines({"route: planner", "route: principal", "text"}), std::nullopt, "planner",
                    "route: principal text"},
        BlockedCase{"reviewer", "tests fail in the cache layer", std::nullopt, "implementer",
                    "tests fail in the cache layer"},
        BlockedCase{"planner", lines({"route: principal", "text"}), std::nullopt, "researcher", "text"},
        BlockedCase{"researcher", lines({"gap: verification", "route: planner"}), "verification", std::nullopt, ""},
        BlockedCase{"principal", lines({"gap: authority", "size: small", "text"}), "authority", std::nullopt,
                    "size: small text"}),
    [](const auto& info) { return info.param.role + "_" + std::to_string(info.index); });

TEST(MarkerParsers, AreTotalOnAnyBytes) {
    // The explicit length 11 keeps the NUL bytes; built from the literal alone, the string would
    // end at the first one and be empty. The other inputs hold bytes that are not valid UTF-8,
    // such as a cut-off sequence, an encoded surrogate and a code point above U+10FFFF, and a run
    // of 10000 blank lines before any text.
    const std::vector<std::string> inputs = {
        "", "\n\n\n", std::string("\0\0route: x\0", 11), "route: \xff\xfe\n\xc3\x28 docs/design/\xe2\x82",
        "gap:\xed\xa0\x80\nroute:\xf4\x90\x80\x80\n\x80", std::string(10000, '\n') + "tail"};
    // Results are discarded: this part passes as long as no parser throws or crashes for any
    // pairing of input and stage.
    for (const std::string& input : inputs) {
        for (const auto& [role, stage] : PIPELINE) {
            (void)parse_done_directives(input);
            (void)parse_done_marker(input, stage);
            (void)parse_blocked_marker(input, stage);
        }
    }
    const DoneMarker done = parse_done_marker("route: \xff\nabc \xfe\n", *find_stage("planner"));
    // Invalid bytes pass through unchanged, neither dropped nor replaced, while the final line end
    // is still trimmed.
    EXPECT_EQ(done.artifact, "abc \xfe");
    EXPECT_EQ(parse_done_directives("route: \xff\nabc").entries.at(0).second, "\xff");
}

class NamedArtifactsTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.write_file("project/docs/planning/plan.md", "plan");
        sandbox.write_file("project/docs/research/notes.md", "notes");
        sandbox.write_file("outside/secret.md", "secret");
        fs::create_directories(sandbox.root() / "project/docs/design/sub");
        // The link has an acceptable name and leads to an existing regular file, so a check of the
        // name or of existence alone would accept it.
        fs::create_symlink(sandbox.root() / "outside/secret.md", sandbox.root() / "project/docs/design/link.md");
    }
    std::string root() const { return (sandbox.root() / "project").string(); }
};

TEST_F(NamedArtifactsTest, FindsOnlyRegularFilesInsideTheProject) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // Each path is reported once, in order of first appearance, and without the full stop that
    // ends a sentence. A path with ".." yields nothing even though it would resolve to the
    // existing plan.md. Matching is case-sensitive and may start inside a longer path, as in
    // "old/docs/planning/plan.md"; the byte \xff ends a path.
    const std::vector<Case> cases = {
        {"see docs/planning/plan.md and again docs/planning/plan.md", {"docs/planning/plan.md"}},
        {"read docs/research/notes.md.", {"docs/research/notes.md"}},
        {"docs/research/notes.md then docs/planning/plan.md", {"docs/research/notes.md", "docs/planning/plan.md"}},
        {"docs/design/../planning/plan.md", {}},
        {"docs/design/sub or docs/design/link.md or docs/design/missing.md", {}},
        {"the folder docs/design/", {}},
        {"old/docs/planning/plan.md", {"docs/planning/plan.md"}},
        {"Docs/Planning/plan.md", {}},
        {"docs/planning/plan.md\xff docs/research/notes.md", {"docs/planning/plan.md", "docs/research/notes.md"}},
    };
    for (const Case& c : cases) EXPECT_EQ(named_artifacts(root(), c.text), c.expected) << c.text;
}

TEST_F(NamedArtifactsTest, ResolvesTheProjectRootThroughSymbolicLinks) {
    // The project root itself may be a link, unlike a document inside it, and the result stays
    // relative to the root.
    fs::create_directory_symlink(sandbox.root() / "project", sandbox.root() / "alias");
    EXPECT_THAT(named_artifacts((sandbox.root() / "alias").string(), "docs/planning/plan.md"),
                ElementsAre("docs/planning/plan.md"));
    // A word character beyond ASCII belongs to the path.
    sandbox.write_file("project/docs/design/caf\xc3\xa9.md", "x");
    EXPECT_THAT(named_artifacts(root(), "docs/design/caf\xc3\xa9.md!"), ElementsAre("docs/design/caf\xc3\xa9.md"));
}

TEST_F(SandboxTest, CollectsArtifactTextsOfOtherRolesMarkers) {
    const std::string root = (sandbox.root() / "project").string();
    const std::string dir = session_marker_dir(root, "i1");
    // Creates the directory first because an ofstream does not. The temporary stream closes at the
    // end of its statement, so the content is on disk before the next read.
    const auto put = [&](const std::string& name, const std::string& content) {
        fs::create_directories(dir);
        std::ofstream(dir + "/" + name) << content;
    };
    put("planner.done", "route: analyst\ndocs/planning/p.md\n");
    put("researcher.blocked", "gap: verification\n");
    put("implementer.done", "docs/design/mine.md");
    put("hub.done", "docs/design/hub.md");
    put("planner.done.handed-off", "docs/design/old.md");
    put("notes.txt", "docs/design/notes.md");
    put("principal.blocked", "  \n\t");
    put("analyst.done", "bad \xff bytes");
    fs::create_directories(dir + "/reviewer.done");
    // One marker out of nine entries counts. The implementer's own file, the hub's, the handed-off
    // one and notes.txt are passed over by name; the researcher's has a gap but no artifact, the
    // principal's is blank, the analyst's is not valid UTF-8, and reviewer.done is a directory.
    EXPECT_EQ(named_artifact_paths(root, "i1", "implementer"), std::set<std::string>{"docs/planning/p.md"});

    put("reviewer.blocked", "tests fail\nin the cache layer");
    // Asking as the planner drops the planner's marker and lets the implementer's in. The set
    // holds whole artifact texts, not just paths, so the reviewer's two lines appear as one
    // sentence.
    EXPECT_EQ(named_artifact_paths(root, "i1", "planner"),
              (std::set<std::string>{"docs/design/mine.md", "tests fail in the cache layer"}));
    // A session without a directory gives an empty set, not an error.
    EXPECT_THAT(named_artifact_paths(root, "missing", "implementer"), IsEmpty());
}

}  // namespace
}  // namespace zembrel::state
