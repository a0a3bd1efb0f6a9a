/*
 * Gives deferral summaries and pointers to the two gates and compares the whole refusal text, then
 * runs the defer and defer-resolve commands in-process and reads the ledger back from disk. A gate
 * refuses by writing to the stream it was given and throwing ExitRequest, which the helpers fold
 * into one Verdict. The commands find their project and session through environment variables, so
 * a test sets these before its first run. Resolving an entry appends a further line with its id
 * and leaves the recorded line in place.
 */
#include "zembrel/operator/defer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::operator_ {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::SandboxTest;

// The refusal a gate writes ("" when it lets the value pass) and the status it ends with.
struct Verdict {
    // Stays 0 unless the gate threw ExitRequest.
    int status = 0;
    std::string err;
};

// The stream lives outside the try block, so text written before the throw is still there when the
// exception is caught. Other exceptions pass through and fail the test.
template <class Gate>
Verdict judge(Gate&& gate) {
    std::ostringstream err;
    try {
        gate(err);
    } catch (const ExitRequest& request) {
        return {request.status, err.str()};
    }
    return {0, err.str()};
}

TEST(DeferSummaryGate, RefusesEmptyVagueAndThinSummariesWithTheCollapsedTextQuoted) {
    const std::string vague_tail =
        " says nothing specific. Write what is undone, where, and what it blocks - one sentence someone else could act "
        "on without asking you.\n";
    const std::string thin_tail =
        " is too thin to act on. Name the specific thing left undone and where it lives, in one sentence. If you can't, "
        "you don't have a deferral - either do the work or drop it.\n";
    // The shared start of the refusals that quote the summary. An empty summary has nothing to
    // quote and gets its own text in the table.
    const std::string refused = "zembrel defer: refused - --summary ";
    struct Case {
        std::string summary;
        std::string err;  // "" passes
    };
    // Length and word count are both needed: "Reimplement serialisation compatibility layer" has
    // 45 characters but only 4 words, and "don't do it now, please" has 5 words but only 23
    // characters, so both are thin. "Follow up on the cache eviction" passes with 31 characters
    // and 6 words. Blanks are trimmed and runs of them collapsed before the text is judged and
    // quoted. The quotes switch to double ones when the text holds an apostrophe.
    const std::vector<Case> cases = {
        {"  TBD.  ", refused + "'TBD.'" + vague_tail},
        {"see   above", refused + "'see above'" + vague_tail},
        // Starts with a vague phrase and is short: vague, though also thin.
        {"todo: fix the retry loop", refused + "'todo: fix the retry loop'" + vague_tail},
        {"tbd" + std::string(22, '.'), refused + "'tbd" + std::string(22, '.') + "'" + vague_tail},
        {"Follow up on the cache eviction", ""},
        {"Reimplement serialisation compatibility layer", refused + "'Reimplement serialisation compatibility layer'" + thin_tail},
        {"don't do it now, please", refused + "\"don't do it now, please\"" + thin_tail},
        // Exactly 25 characters and 5 words.
        {"abcd efgh ijkl mnop qrstu", ""},
        // Characters, not bytes: 24 characters in 29 bytes.
        {"caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9", refused + "'caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9'" + thin_tail},
        {"   \t\n ", "zembrel defer: refused - --summary is empty.\n"},
        {"", "zembrel defer: refused - --summary is empty.\n"},
    };
    for (const Case& c : cases) {
        const Verdict verdict = judge([&](std::ostream& err) { _check_defer_summary(c.summary, err); });
        EXPECT_EQ(verdict.err, c.err) << c.summary;
        // A row that expects no text expects status 0, so a gate that wrote a refusal without
        // throwing, or threw without writing, would fail one of the two checks.
        EXPECT_EQ(verdict.status, c.err.empty() ? 0 : 1) << c.summary;
    }
}

TEST_F(SandboxTest, DeferPointerGateTestsOnlyThePathPartUnderEachRootInTurn) {
    const fs::path origin = sandbox.root() / "origin";
    const fs::path worktree = sandbox.root() / "worktree";
    sandbox.write_file("origin/docs/plan.md", "# Plan\n");
    // Exists under the second root alone, so the gate must go on when the first root has no match.
    sandbox.write_file("worktree/docs/only-here.md", "x\n");
    fs::create_directories(sandbox.root() / "origin/docs/dir");
    // The link itself exists but its target does not. The gate has to follow the link, because a
    // pointer to it leads to no text.
    fs::create_symlink(sandbox.root() / "nowhere", origin / "docs/broken.md");
    // A relative pointer is accepted as soon as one of these roots has the path.
    const std::vector<std::string> roots = {origin.string(), worktree.string()};
    const std::string missing_tail =
        " names no file that exists. Write the item up in your own document first - under Unknowns / Assumptions / Open "
        "Questions / Deviations, as your role's convention has it - then point at it. A deferral with no written detail "
        "behind it is an impression, not a deferral.\n";
    struct Case {
        std::string pointer;
        std::string err;
    };
    // The pointer is trimmed and cut at the "#" before the lookup: " docs/plan.md#L40" is tested
    // as "docs/plan.md", and anchors may contain blanks. Refusals quote only that path part. A
    // directory is accepted, since the gate asks for existence and not for a regular file.
    // "/docs/plan.md" would be found if it were joined to the first root, which is what its row
    // rules out.
    const std::vector<Case> cases = {
        {" docs/plan.md#L40", ""},
        {"docs/only-here.md", ""},
        {"docs/dir", ""},
        {(origin / "docs/plan.md").string() + "#Open Questions", ""},
        {"#L12",
         "zembrel defer: refused - --pointer has no path, only an anchor. Point at the document whose prose carries the "
         "detail.\n"},
        {"  #L12", "zembrel defer: refused - --pointer has no path, only an anchor. Point at the document whose prose "
                   "carries the detail.\n"},
        {"docs/missing.md#Open Questions", "zembrel defer: refused - --pointer 'docs/missing.md'" + missing_tail},
        // An absolute path is not looked up under the roots.
        {"/docs/plan.md", "zembrel defer: refused - --pointer '/docs/plan.md'" + missing_tail},
        {"docs/broken.md", "zembrel defer: refused - --pointer 'docs/broken.md'" + missing_tail},
    };
    for (const Case& c : cases) {
        // The gate gets both roots in each row, so the rows differ in nothing but the pointer.
        const Verdict verdict = judge([&](std::ostream& err) { _check_defer_pointer(c.pointer, roots, err); });
        EXPECT_EQ(verdict.err, c.err) << c.pointer;
        EXPECT_EQ(verdict.status, c.err.empty() ? 0 : 1) << c.pointer;
    }
}

class DeferCommandTest : public SandboxTest {
protected:
    void SetUp() override {
        // Only the path is set here. Each test chooses through the environment whether the
        // commands see it as their workspace.
        project = sandbox.root() / "project";
        sandbox.write_file("project/docs/plan.md", "# Plan\n");
    }

    // Runs a `zembrel defer ...` or `zembrel defer-resolve ...` command line in-process.
    Verdict run(const std::vector<std::string>& args) {
        const argparse::Namespace parsed = cli::build_parser().parse_args(args);
        // Created anew for each run, whereas out belongs to the fixture and collects the output of
        // several runs until a test empties it.
        std::ostringstream err;
        try {
            // The subcommand picks the handler, so args must not be empty.
            if (args.front() == "defer") {
                _run_defer_command(parsed, out, err);
            } else {
                // This handler takes no streams. Its Verdict has an empty err, and its complaints
                // are looked for in the log instead.
                _run_defer_resolve_command(parsed);
            }
        } catch (const ExitRequest& request) {
            return {request.status, err.str()};
        }
        return {0, err.str()};
    }

    // A missing ledger reads as no lines, because the stream fails to open and the loop does not
    // run. A line that is not valid JSON throws and fails the test. ordered_json keeps the keys in
    // file order, which one test compares.
    std::vector<nlohmann::ordered_json> ledger(const state::Instance& instance = std::nullopt) const {
        std::vector<nlohmann::ordered_json> lines;
        std::ifstream in(state::deferrals_ledger_path(project.string(), instance));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
        return lines;
    }

    // Builds a command line with the required options filled in; extra options go at the end.
    static std::vector<std::string> defer(const std::string& summary, const std::string& pointer,
                                          const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"defer", "--role", "planner", "--kind", "deferred", "--summary", summary,
                                         "--pointer", pointer};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    fs::path project;
    std::ostringstream out;
};

// At 60 characters and 9 words it passes the summary gate, so a refusal in a test that uses it
// must have another cause.
const std::string SUMMARY = "Retry loop in src/net/fetch.cc still ignores the backoff cap";

TEST_F(DeferCommandTest, RecordsOneLedgerLineAndPrintsItsId) {
    ::setenv("ZEMBREL_ORIGIN_ROOT", project.c_str(), 1);
    ::setenv("ZEMBREL_ROOT", (sandbox.root() / "elsewhere").c_str(), 1);
    ::setenv("ZEMBREL_INSTANCE", "run-1", 1);
    // The padding shows which fields are stored trimmed, and ZEMBREL_ROOT points elsewhere, so
    // finding the line under the project shows that the origin wins.
    const Verdict verdict = run(defer("  " + SUMMARY + "  ", " docs/plan.md#Open Questions", {"--gap", "verification"}));
    // Stops the test on a refusal, since the checks below index into the ledger.
    ASSERT_EQ(verdict.status, 0) << verdict.err;
    const std::vector<nlohmann::ordered_json> lines = ledger("run-1");
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : lines[0].items()) keys.push_back(key);
    // The gap comes last, after the fields given on the command line and the generated id and
    // time.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "kind", "summary", "pointer", "ts", "gap"}));
    EXPECT_EQ(lines[0]["summary"], SUMMARY);
    // Unlike the summary, the pointer is stored exactly as given, with its leading blank and its
    // anchor, although the gate tested a trimmed path.
    EXPECT_EQ(lines[0]["pointer"], " docs/plan.md#Open Questions");
    EXPECT_EQ(lines[0]["gap"], "verification");
    const std::string id = lines[0]["id"];
    EXPECT_EQ(out.str(), "Recorded (id: " + id + "). If you resolve this yourself later in this run, retract it with: "
                         "zembrel defer-resolve " + id + "\n");

    // An id never recorded gets its retraction line as well; nothing is printed.
    out.str("");
    EXPECT_EQ(run({"defer-resolve", id}).status, 0);
    EXPECT_EQ(run({"defer-resolve", "ffffffff"}).status, 0);
    const std::vector<nlohmann::ordered_json> after = ledger("run-1");
    // The original line plus two retractions. The first line is not rewritten, so a reader has to
    // match "resolves" against "id" to know what is still open.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1]["resolves"], id);
    EXPECT_EQ(after[2]["resolves"], "ffffffff");
    EXPECT_EQ(out.str(), "");
}

TEST_F(DeferCommandTest, OutsideAWorkspaceNothingIsCheckedOrWrittenButTheMeaninglessPairIsStillRefused) {
    ::setenv("ZEMBREL_ORIGIN_ROOT", "", 1);
    // An empty summary and a missing document would both be refused inside a workspace; status 0
    // shows that the gates were not reached.
    EXPECT_EQ(run(defer("", "docs/nothing.md")).status, 0);
    EXPECT_EQ(run({"defer-resolve", "1a2b3c4d"}).status, 0);
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "projects"));
    EXPECT_EQ(out.str(), "");

    // Summary and pointer are good ones, so the pair of kind and gap is the only possible reason
    // for the refusal.
    const Verdict refused = run({"defer", "--role", "planner", "--kind", "autonomous", "--summary", SUMMARY, "--pointer",
                                 "docs/plan.md", "--gap", "authority"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "zembrel defer: refused - `--gap authority` has no `--kind autonomous` outcome (a decision you don't own "
              "can't be recorded as self-decided). Run `zembrel-ask <role> \"<question>\"` instead, or write your "
              "`.blocked` marker with `gap: authority` and `route: <role>`.\n");
}

TEST_F(DeferCommandTest, ARefusalOrABadInstanceWritesNothing) {
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    EXPECT_EQ(run(defer("TBD", "docs/plan.md")).status, 1);
    // The summary passes this time, so the refusal comes from the pointer gate.
    EXPECT_EQ(run(defer(SUMMARY, "docs/missing.md")).status, 1);
    // No instance is set yet, so this reads the ledger of the project's unnamed session.
    EXPECT_TRUE(ledger().empty());

    // The instance names the session directory: one that climbs out of it is refused, for the
    // retraction as well.
    const LogCapture logs;
    ::setenv("ZEMBREL_INSTANCE", "../../elsewhere", 1);
    EXPECT_EQ(run(defer(SUMMARY, "docs/plan.md")).status, 1);
    EXPECT_EQ(run({"defer-resolve", "1a2b3c4d"}).status, 1);
    // One message from each command: both check the instance name before they touch the disk.
    EXPECT_EQ(logs.count("Invalid instance name '../../elsewhere'"), 2u);
    EXPECT_EQ(out.str(), "");
    // Covers the two gate refusals above as well: none of the four runs created the state tree.
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "projects"));
}

TEST_F(DeferCommandTest, ALedgerThatCannotBeWrittenFailsSoTheAgentKnowsNothingWasRecorded) {
    ::setenv("ZEMBREL_ROOT", project.c_str(), 1);
    // The state home is a file, so no session directory can be made below it.
    sandbox.write_file("state-file", "");
    ::setenv("ZEMBREL_STATE_HOME", (sandbox.root() / "state-file").c_str(), 1);
    const LogCapture logs;
    EXPECT_EQ(run(defer(SUMMARY, "docs/plan.md")).status, 1);
    EXPECT_EQ(run({"defer-resolve", "1a2b3c4d"}).status, 1);
    // No id reaches the agent, so it cannot take the deferral for recorded.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(logs.count("Failed to append deferral entry - nothing was recorded"), 1u);
    // The two commands fail with different messages, because a lost retraction leaves an entry
    // open whereas a lost deferral leaves nothing behind.
    EXPECT_EQ(logs.count("Failed to append deferral resolution - the entry is still open"), 1u);
}

}  // namespace
}  // namespace zembrel::operator_
