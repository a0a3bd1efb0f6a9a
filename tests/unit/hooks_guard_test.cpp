// The guard's rules, decided in-process against real marker, journal and configuration files.
#include "zembrel/hooks/guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::hooks::guard {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the guard in-process on a project directory inside the sandbox. Most tests go through
// decide and then look at three traces of a refusal: the journal, the separate denial log and the
// text sent to err.
class GuardTest : public testing::SandboxTest {
protected:
    void SetUp() override { fs::create_directories(root); }

    // The root is the tree whose files are judged, and the state root is where markers and records
    // live. They are the same here; the worktree test sets them apart.
    Where where() const { return {.root = root, .state_root = root, .instance = "i1"}; }

    // Builds the tool call for a Write and returns the guard's answer: nullopt lets the write
    // proceed, a string is the reason for refusing it.
    std::optional<std::string> write(const std::string& role, const std::string& path, const Where& at) {
        return decide(Json{{"tool_name", "Write"}, {"tool_input", {{"file_path", path}}}}, role, at, err);
    }
    std::optional<std::string> write(const std::string& role, const std::string& path) {
        return write(role, path, where());
    }

    std::vector<state::journal::Entry> journal() const { return state::journal::read_journal(root, "i1"); }
    // A log that was never written reads as an empty string, so comparing with "" checks that no
    // denial was logged.
    std::string denial_log() const {
        return files::read_text(state::guard_denials_path(root, "i1")).value_or("");
    }
    // Creates the session's marker directory on demand. SetUp leaves it out, so a test can check
    // that the guard itself did not create it.
    void marker(const std::string& name, const std::string& content) const {
        const std::string dir = state::session_marker_dir(root, "i1");
        files::make_dirs(dir);
        files::write_text(dir + "/" + name, content);
    }

    const std::string root = (sandbox.root() / "proj").string();
    std::ostringstream err;
};

TEST_F(GuardTest, WithoutARoleEverythingProceedsAndNothingIsWritten) {
    EXPECT_EQ(write("", "src/x.py"), std::nullopt);
    EXPECT_EQ(decide(Json{{"tool_name", "Write"}, {"tool_input", {{"file_path", "src/x.py"}}}}, std::nullopt,
                     where(), err),
              std::nullopt);
    // An array is not a valid tool call and throws once a role is set. Here it passes, which shows
    // that the role is checked before the input.
    EXPECT_EQ(decide(Json::array(), std::nullopt, where(), err), std::nullopt);
    EXPECT_FALSE(fs::exists(state::session_marker_dir(root, "i1")));
}

TEST_F(GuardTest, AReadOnlyRoleIsToldToHandTheChangeOnWithItsMarker) {
    const std::string marker = state::done_marker_path(root, "chief", "i1");
    EXPECT_EQ(write("chief", "src/x.py"),
              "zembrel blocked this write: the 'chief' role does not modify code. 'src/x.py' is neither a Markdown "
              "document nor inside .zembrel/. Do NOT stop. Your next and only action: write " +
                  marker +
                  " with `route: implementer` naming a note describing the change. Then stop.");
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].role, "chief");
    EXPECT_EQ(journal()[0].event, "guard_denied");
    EXPECT_EQ(journal()[0].detail, "src/x.py");
    // A read-only role's refusal goes to the journal only. In these tests the denial log is filled
    // by refusals of the analyst and the implementer.
    EXPECT_EQ(denial_log(), "");

    // Without a root the text names no marker path and nothing is recorded.
    EXPECT_THAT(*write("planner", "src/x.py", Where{}),
                HasSubstr("Your next and only action: write your role's `.done` marker with `route: implementer` "
                          "naming a note describing the change. Then stop."));
    // Still the one event from the first refusal; the one decided without a root added nothing.
    EXPECT_EQ(journal().size(), 1u);
    EXPECT_EQ(err.str(), "");
}

TEST_F(GuardTest, ReadOnlyRolesWriteOnlyDocumentsAndStateFiles) {
    fs::create_directories(root + "/src");
    fs::create_directories(root + "/docs");
    // The link target is relative to docs, so it leads to src/app.py. That file is never created,
    // so the guard has to follow the link even though it dangles.
    fs::create_symlink("../src/app.py", root + "/docs/app.md");
    struct Case {
        std::string role;
        std::string path;
        bool denied;
    };
    // The document extension matches in any case (Review.MD), but the state directory's name does
    // not (.Zembrel is refused). Paths are judged after dots and links are resolved, so
    // notes/../src/app.py counts as source. The conductor and the implementer are not read-only
    // roles, so their source writes pass.
    const std::vector<Case> cases{
        {"conductor", "src/x.py", false},
        {"chief", "src/x.py", true},
        {"reviewer", "docs/Review.MD", false},
        {"researcher", "docs/notes.markdown", false},
        {"reviewer", "/home/u/.zembrel/projects/p/reviewer.done", false},
        {"reviewer", state::done_marker_path(root, "reviewer", "i1"), false},  // the state home set elsewhere
        {"reviewer", ".zembrel", false},
        {"reviewer", "src/.Zembrel/x.py", true},
        {"reviewer", "notes/../src/app.py", true},
        {"principal", "", true},  // a write whose target the guard cannot see
        {"planner", "docs/app.md", true},  // a document name that resolves to source
        {"planner", root + "/docs/real.md", false},
        {"implementer", "docs/x.py", false},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> reason = write(c.role, c.path);
        EXPECT_EQ(reason.has_value(), c.denied) << c.role << " " << c.path;
        if (reason) {
            // The reason quotes the path as the tool call gave it, not in its resolved form.
            EXPECT_THAT(*reason, HasSubstr("'" + c.path + "' is neither")) << c.path;
        }
    }
    // A Write without a file_path at all is refused the same way.
    EXPECT_TRUE(decide(Json{{"tool_name", "Write"}}, "reviewer", where(), err).has_value());
    // Tools that do not write pass, whatever they name.
    EXPECT_EQ(decide(Json{{"tool_name", "Read"}, {"tool_input", {{"file_path", "src/x.py"}}}}, "chief", where(), err),
              std::nullopt);
}

TEST_F(GuardTest, InAutonomousModeOnlyTheDispatchersAskTheUser) {
    const Json ask{{"tool_name", "AskUserQuestion"}, {"tool_input", {{"questions", Json::array()}}}};
    EXPECT_EQ(decide(ask, "reviewer", where(), err), std::nullopt);  // not autonomous

    // The marker's presence alone turns autonomous mode on; its content plays no part here.
    marker("think", "");
    const std::optional<std::string> reason = decide(ask, "reviewer", where(), err);
    ASSERT_TRUE(reason);
    EXPECT_THAT(*reason, StartsWith("zembrel blocked this question: autonomous mode (--think) is on and the user is "
                                    "away, so 'reviewer' never asks the user anything."));
    EXPECT_THAT(*reason, HasSubstr("run `zembrel-ask <role>` or write your `.blocked` marker"));
    ASSERT_EQ(journal().size(), 1u);
    // A question has no target path, so the journal entry carries the tool's name instead.
    EXPECT_EQ(journal()[0].detail, "AskUserQuestion");
    EXPECT_EQ(denial_log(), "");
    for (const std::string role : {"chief", "conductor", "boss"}) {
        EXPECT_EQ(decide(ask, role, where(), err), std::nullopt) << role;
    }

    // Without a root only ZEMBREL_THINK counts, and nothing is recorded.
    ::setenv("ZEMBREL_THINK", "1", 1);
    EXPECT_TRUE(decide(ask, "implementer", Where{}, err).has_value());
    ::setenv("ZEMBREL_THINK", "yes", 1);
    // Only the value 1 has been shown to switch the mode on; yes leaves it off, and the question
    // goes through.
    EXPECT_EQ(decide(ask, "implementer", Where{}, err), std::nullopt);
    EXPECT_EQ(journal().size(), 1u);
}

// An analyst may write test files, anything under a tests or scratch folder, documents, and
// whatever lies outside the project. Each path is judged by where it resolves, so links are
// followed in both directions before these rules apply.
TEST_F(GuardTest, TheAnalystKeepsToTestsScratchDocumentsAndTheOutside) {
    const std::string outside = (sandbox.root() / "outside").string();
    fs::create_directories(outside);
    fs::create_directories(root + "/src");
    fs::create_symlink(outside, root + "/out");                     // resolves outside
    fs::create_symlink(root + "/src/app.py", outside + "/app.py");  // outside, resolves inside
    fs::create_symlink("../src/app.py", root + "/src/test_app.py"); // a test name for source
    struct Case {
        std::string path;
        bool allowed;
    };
    // Folder names match in any case (Tests, SCRATCH), file names do not: test_parser.py passes
    // and Test_parser.py fails. The test_ prefix is not enough by itself, as test_notes.txt is
    // refused. A link out of the project opens out/probe.py, while a link back in closes app.py in
    // the outside folder.
    const std::vector<Case> cases{
        {"test_parser.py", true},       {"Test_parser.py", false},       {"test_notes.txt", false},
        {"parser_test.py", true},       {"src/Tests/fixture.json", true}, {"src/tests", true},
        {"SCRATCH/run.sh", true},       {"/tmp/repro.py", true},          {"src/app.py", false},
        {root + "/src/app.py", false},  {"docs/finding.md", true},         {"out/probe.py", true},
        {outside + "/app.py", false},   {"src/test_app.py", false},       {"../elsewhere.py", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_is_allowed_analyst_path(c.path, root), c.allowed) << c.path;
    }

    const std::optional<std::string> reason = write("analyst", "src/app.py");
    ASSERT_TRUE(reason);
    EXPECT_THAT(*reason, StartsWith("zembrel blocked this write: 'src/app.py' is a source write - analyst (AD5)"));
    // The whole log parses as one JSON value because exactly one denial has been written so far. A
    // second record would need line-by-line parsing.
    const Json logged = Json::parse(denial_log());
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged["role"], "analyst");
    EXPECT_EQ(logged["path"], "src/app.py");
    // Comparing the raw text pins the order of the members, which the lookups above cannot show.
    EXPECT_THAT(denial_log(), StartsWith("{\"role\": \"analyst\", \"path\": \"src/app.py\", \"ts\": "));
    EXPECT_EQ(journal().size(), 1u);

    // Without a root the outside does not exist and nothing is recorded.
    EXPECT_TRUE(write("analyst", "/tmp/repro.py", Where{}).has_value());
    EXPECT_EQ(journal().size(), 1u);
}

// The project's own path contains both tests and scratch. Only the folders below the root may
// count, otherwise src/app.py would pass because of where the project happens to be checked out.
TEST_F(GuardTest, AProjectUnderATestsFolderDoesNotOpenEveryFileToTheAnalyst) {
    const std::string nested = (sandbox.root() / "tests" / "scratch" / "proj").string();
    fs::create_directories(nested);
    EXPECT_FALSE(_is_allowed_analyst_path(nested + "/src/app.py", nested));
    EXPECT_FALSE(_is_allowed_analyst_path("src/app.py", nested));
    EXPECT_TRUE(_is_allowed_analyst_path(nested + "/tests/fixture.json", nested));
    EXPECT_TRUE(_is_allowed_analyst_path(nested + "/scratch", nested));
}

// Two sources protect a path from the implementer: the markers of other roles, which name their
// artifacts, and the design paths in the user's configuration. The implementer's own marker
// protects nothing, so docs/planning/mine.md stays writable.
TEST_F(GuardTest, TheImplementerLeavesOtherRolesArtifactsAndDesignPathsAlone) {
    marker("researcher.done", "route: implementer\ndocs/research/r.md");
    marker("implementer.done", "docs/planning/mine.md");
    fs::create_directories(root + "/docs/research");
    fs::create_symlink(root + "/docs/research/r.md", root + "/alias.md");
    sandbox.write_file("home/.config/zembrel/config.toml", "[roles.implementer]\ndesign_paths = [\"docs/design/\"]\n");
    struct Case {
        std::string path;
        bool denied;
    };
    // Both sides are compared in resolved form, so the absolute path, the one with dots and the
    // link alias.md all reach the protected note. A design path covers the folder itself and what
    // lies below it, but it is not a plain text prefix: docs/designer.md is free.
    const std::vector<Case> cases{
        {"docs/research/r.md", true},    {root + "/docs/research/r.md", true}, {"docs/./x/../research/r.md", true},
        {"alias.md", true},              {"docs/planning/mine.md", false},     {"docs/design/a.md", true},
        {"docs/design", true},           {"docs/designer.md", false},          {"src/app.py", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_implementer_denied_path({c.path}, where()).has_value(), c.denied) << c.path;
    }
    // With several paths in one call, the first denied one in the given order is returned.
    // src/a.py is free and the blank entry is skipped, so the design document is reported before
    // the research note.
    EXPECT_EQ(_implementer_denied_path({"src/a.py", "", "docs/design/b.md", "docs/research/r.md"}, where()),
              "docs/design/b.md");

    const std::optional<std::string> reason = write("implementer", "docs/./research/r.md");
    ASSERT_TRUE(reason);
    EXPECT_THAT(*reason, StartsWith("zembrel blocked this write: 'docs/./research/r.md' was named as another "
                                    "role's artifact by this run's marker"));
    EXPECT_THAT(*reason, HasSubstr("run `zembrel-ask principal \"<your question about this file>\"`"));
    // Both records keep the path as it was written, including the ./ that was resolved for the
    // comparison.
    EXPECT_EQ(Json::parse(denial_log())["path"], "docs/./research/r.md");
    EXPECT_EQ(journal().back().detail, "docs/./research/r.md");

    // A broken config.toml leaves only the artifacts protected.
    sandbox.write_file("home/.config/zembrel/config.toml", "[roles\n");
    EXPECT_FALSE(_implementer_denied_path({"docs/design/a.md"}, where()).has_value());
    EXPECT_TRUE(_implementer_denied_path({"docs/research/r.md"}, where()).has_value());
    // Without a root the implementer writes freely.
    EXPECT_EQ(write("implementer", "docs/research/r.md", Where{}), std::nullopt);
}

// A dispatcher that passes the implementer's report on (the chief sending it to the reviewer, as a
// budget escalation asks) names it in its own marker; the report is still the implementer's to
// revise once the reviewer sends the work back. What the journal shows another role handing on
// first stays protected, even where the implementer's own marker names it too.
TEST_F(GuardTest, WorkTheImplementerHandedOnFirstStaysItsOwnWhenADispatcherPassesItOn) {
    // The journal entry's role is the receiver, and dispatched_by is the role that handed the work
    // on.
    const auto handoff = [&](const std::string& from, const std::string& to, const std::string& detail) {
        state::journal::append_event(root, "i1", {.role = to, .event = "handoff", .dispatched_by = from, .detail = detail});
    };
    // The order of these events decides ownership. The planner is the first to hand on plan.md and
    // the implementer the first to hand on impl.md; the chief's later handoff of impl.md does not
    // change that. The path has to be picked out of the detail, between the done: or blocked:
    // prefix and the words that follow it.
    handoff("planner", "principal", "done:docs/planning/plan.md");
    handoff("principal", "implementer", "done:docs/planning/plan.md expect=1h");
    handoff("implementer", "chief", "done:docs/reports/impl.md size=applied:medium budget-reroute=reviewer");
    handoff("chief", "reviewer", "done:docs/reports/impl.md size=applied:large");
    handoff("reviewer", "implementer", "blocked:docs/reviews/r.md");
    // By itself this marker would make the report the chief's artifact and close it to the
    // implementer; the journal's earlier handoff is what keeps it open.
    marker("chief.done", "route: reviewer\nsize: large\ndocs/reports/impl.md");
    marker("principal.done", "docs/planning/plan.md");
    // A .blocked marker protects the file it names just as a .done marker does.
    marker("reviewer.blocked", "docs/reviews/r.md");
    marker("implementer.done", "docs/planning/plan.md");
    struct Case {
        std::string path;
        bool denied;
    };
    const std::vector<Case> cases{
        {"docs/reports/impl.md", false},         {root + "/docs/reports/./impl.md", false},
        {"docs/planning/plan.md", true},         {"docs/reviews/r.md", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_implementer_denied_path({c.path}, where()).has_value(), c.denied) << c.path;
    }
    EXPECT_EQ(write("implementer", "docs/reports/impl.md"), std::nullopt);
    // These are the five handoffs appended above.
    EXPECT_EQ(journal().size(), 5u);  // no denial recorded

    // The same report under a configured design path is still refused.
    sandbox.write_file("home/.config/zembrel/config.toml", "[roles.implementer]\ndesign_paths = [\"docs/reports/\"]\n");
    EXPECT_TRUE(_implementer_denied_path({"docs/reports/impl.md"}, where()).has_value());
}

// The tree under judgement and the place of the session's state differ here. A relative path in a
// marker is resolved against the worktree, so the worktree's copy of r.md is protected and the one
// in the original root is not. Autonomous mode is still read from the state root's marker.
TEST_F(GuardTest, AWorktreeIsJudgedByItsOwnTreeWithTheSessionsMarkers) {
    const std::string worktree = (sandbox.root() / "wt").string();
    fs::create_directories(worktree);
    marker("researcher.done", "docs/research/r.md");
    marker("think", "");
    const Where at{.root = worktree, .state_root = root, .instance = "i1"};
    EXPECT_TRUE(_implementer_denied_path({worktree + "/docs/research/r.md"}, at).has_value());
    EXPECT_FALSE(_implementer_denied_path({root + "/docs/research/r.md"}, at).has_value());
    EXPECT_TRUE(decide(Json{{"tool_name", "AskUserQuestion"}}, "planner", at, err).has_value());
    EXPECT_TRUE(_is_allowed_analyst_path(root + "/src/app.py", at.root));  // outside the worktree
    EXPECT_FALSE(_is_allowed_analyst_path(worktree + "/src/app.py", at.root));
}

TEST_F(GuardTest, LostRecordsNeverTurnADenialIntoAnAllowance) {
    // A directory in place of each file makes every attempt to append to it fail.
    fs::create_directories(state::journal_path(root, "i1"));
    fs::create_directories(state::guard_denials_path(root, "i1"));
    EXPECT_TRUE(write("analyst", "src/app.py").has_value());
    EXPECT_TRUE(write("chief", "src/app.py").has_value());
    EXPECT_THAT(err.str(), StartsWith("zembrel-guard: could not journal the denial: "));
    const std::string reported = err.str();
    // Two refusals leave two lines in total, although the denial log could not be written either.
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 2);

    // The denial log alone broken: the journal still gets the event.
    fs::remove(state::journal_path(root, "i1"));
    // Removing the directory makes the journal writable again while the denial log stays blocked.
    // The new event shows that a failure of one record does not stop the other.
    EXPECT_TRUE(write("analyst", "src/app.py").has_value());
    EXPECT_EQ(journal().size(), 1u);
}

// ZEMBREL_AGENT selects which tools count as writing, and thereby how their targets are read. For
// Codex that is apply_patch, whose paths come from the file headers inside the patch.
TEST_F(GuardTest, CodexPatchesAreJudgedFileByFile) {
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    const std::string patch = "*** Begin Patch\n*** Add File: docs/a.md\n*** Update File: src/b.py\n*** End Patch";
    const Json both{{"tool_name", "apply_patch"}, {"tool_input", {{"command", patch}}}};
    // The patch touches two files. The document is allowed, so the refusal names src/b.py, and one
    // denied file refuses the whole patch.
    EXPECT_THAT(*decide(both, "reviewer", where(), err), HasSubstr("'src/b.py' is neither"));
    const Json unreadable{{"tool_name", "apply_patch"}, {"tool_input", {{"command", "rm -rf src"}}}};
    // A payload without a readable patch gets a placeholder as its path. No allowance matches
    // that, so the call is refused rather than let through.
    EXPECT_THAT(*decide(unreadable, "reviewer", where(), err),
                HasSubstr("'<unparseable-apply_patch-payload>' is neither"));
    EXPECT_THAT(*decide(unreadable, "analyst", where(), err), HasSubstr("'<unparseable-apply_patch-payload>' is a"));
    EXPECT_EQ(decide(Json{{"tool_name", "Write"}, {"tool_input", {{"file_path", "x.py"}}}}, "reviewer", where(), err),
              std::nullopt);  // not a Codex write tool

    ::setenv("ZEMBREL_AGENT", "gemini", 1);  // unknown: Claude's tools
    EXPECT_TRUE(write("reviewer", "x.py").has_value());
    EXPECT_EQ(_resolve_agent()->name(), "claude");
}

TEST_F(GuardTest, AToolThatIsNotNamedMatchesNoRuleAndInputThatIsNoObjectIsAnError) {
    for (const char* role : {"chief", "reviewer", "implementer", "analyst", "conductor"}) {
        // None of these names a tool as a string: one is an empty object, one has a number for the
        // name, and one has only a source path. Without a name the path is not looked at.
        for (const Json& input : {Json::object(), Json{{"tool_name", 5}, {"tool_input", {{"file_path", "src/x.py"}}}},
                                  Json{{"tool_input", {{"file_path", "src/x.py"}}}}}) {
            EXPECT_EQ(decide(input, role, where(), err), std::nullopt) << role << ' ' << input.dump();
        }
        // Valid JSON that is not an object throws instead of returning a decision, so a caller
        // must handle the exception apart from a refusal.
        for (const Json& input : {Json::array({1}), Json("Write"), Json(nullptr)}) {
            EXPECT_THROW(decide(input, role, where(), err), InvalidValue) << role << ' ' << input.dump();
        }
    }
    // Without a role the same array passes, and no exception is thrown.
    EXPECT_EQ(decide(Json::array({1}), std::nullopt, where(), err), std::nullopt);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(err.str(), "");
}

TEST_F(GuardTest, TheEnvironmentNamesTheTreeAndTheSession) {
    ::setenv("ZEMBREL_ROOT", "/w/tree", 1);
    ::setenv("ZEMBREL_ORIGIN_ROOT", "/w/origin", 1);
    ::setenv("ZEMBREL_INSTANCE", "i1", 1);
    // ZEMBREL_ROOT gives the tree to judge and ZEMBREL_ORIGIN_ROOT the place of the state, which
    // is how a worktree can share its origin's session.
    Where at = Where::from_environment();
    EXPECT_EQ(at.root, "/w/tree");
    EXPECT_EQ(at.state_root, "/w/origin");
    EXPECT_EQ(at.instance, "i1");

    ::setenv("ZEMBREL_ORIGIN_ROOT", "", 1);
    ::setenv("ZEMBREL_INSTANCE", "../x", 1);
    at = Where::from_environment();
    // The tree to judge survives even though the state root is dropped.
    EXPECT_EQ(at.root, "/w/tree");
    EXPECT_EQ(at.state_root, std::nullopt);  // an instance that would leave the state directory
}

}  // namespace
}  // namespace zembrel::hooks::guard
