#include "zembrel/state/panestate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::state::panestate {
namespace {

class PaneStateRead : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();

    PaneState read_with(const std::string& content, double now = 1000.0) {
        files::make_dirs(state::session_marker_dir(root, "i1"));
        files::write_text(state::turn_marker_path(root, "reviewer", "i1"), content);
        return read(root, "i1", {.role = "reviewer", .now = now});
    }
};

TEST_F(PaneStateRead, ReadsAWellFormedRecord) {
    EXPECT_EQ(read_with(R"({"verdict": "idle", "source": "turn-hook", "at": 990, "detail": "SessionEnd"})"),
              (PaneState{"idle", "turn-hook", 990.0, "SessionEnd"}));
    EXPECT_TRUE(read_with(R"({"verdict": "busy", "source": "turn-hook", "at": 990.5})").semantic());
    EXPECT_EQ(read_with(R"({"verdict": "busy", "source": "screen", "at": 990.5, "detail": ""})"),
              (PaneState{"busy", "screen", 990.5, std::nullopt}));
}

TEST_F(PaneStateRead, AnythingMalformedOrStaleReadsAsUnknown) {
    EXPECT_EQ(read(root, "i1", {.role = "reviewer"}), UNKNOWN);  // no file
    const std::vector<std::string> bad{
        "not json",
        "[1, 2]",
        R"({"verdict": "asleep", "source": "turn-hook", "at": 990})",
        R"({"verdict": "idle", "source": "guess", "at": 990})",
        R"({"verdict": "idle", "source": "screen", "at": "990"})",
        R"({"verdict": "idle", "source": "screen", "at": true})",
        R"({"verdict": "idle", "source": "screen"})",
        "\xff\xfe",
    };
    for (const std::string& content : bad) EXPECT_EQ(read_with(content), UNKNOWN) << content;
    EXPECT_EQ(read_with(R"({"verdict": "idle", "source": "screen", "at": 0})", TURN_STALE_SECONDS), UNKNOWN);
    EXPECT_NE(read_with(R"({"verdict": "idle", "source": "screen", "at": 1})", TURN_STALE_SECONDS), UNKNOWN);
}

TEST_F(PaneStateRead, RecordReplacesTheRoleFileWithOneLineTheReaderTakes) {
    clock::FakeClock clock{1700000000.5};
    record(root, "i1", {.role = "planner", .verdict = "busy", .detail = "UserPromptSubmit"}, clock);
    const std::string path = state::turn_marker_path(root, "planner", "i1");
    EXPECT_EQ(files::read_text(path),
              "{\"verdict\": \"busy\", \"source\": \"turn-hook\", \"at\": 1700000000.5, \"detail\": "
              "\"UserPromptSubmit\"}\n");
    record(root, "i1", {.role = "planner", .verdict = "idle", .source = "screen"}, clock);
    EXPECT_EQ(read(root, "i1", {.role = "planner", .now = 1700000001.0}),
              (PaneState{"idle", "screen", 1700000000.5, std::nullopt}));
}

TEST_F(PaneStateRead, RecordNeverFailsAndNeverWritesThroughALink) {
    const std::string path = state::turn_marker_path(root, "planner", "i1");
    files::make_dirs(path);  // a directory in the file's place
    EXPECT_NO_THROW(record(root, "i1", {.role = "planner", .verdict = "busy"}));
    ::rmdir(path.c_str());

    const std::string elsewhere = (sandbox.root() / "elsewhere").string();
    files::write_text(elsewhere, "keep");
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    record(root, "i1", {.role = "planner", .verdict = "busy"});
    EXPECT_EQ(files::read_text(elsewhere), "keep");
    EXPECT_EQ(read(root, "i1", {.role = "planner"}).verdict, "busy");
}

TEST_F(PaneStateRead, ABusyRecordHasANullDetailAndTheVerdictTestsReadTheSourceAndDetail) {
    clock::FakeClock clock{1700000000.5};
    record(root, "i1", {.role = "implementer", .verdict = "busy"}, clock);
    EXPECT_EQ(files::read_text(state::turn_marker_path(root, "implementer", "i1")),
              "{\"verdict\": \"busy\", \"source\": \"turn-hook\", \"at\": 1700000000.5, \"detail\": null}\n");
    const PaneState busy = read(root, "i1", {.role = "implementer", .now = 1700000000.5 + TURN_STALE_SECONDS - 0.5});
    EXPECT_TRUE(stall_suppressed(busy));
    EXPECT_FALSE(blind_stop(busy));
    EXPECT_EQ(read(root, "i1", {.role = "implementer", .now = 1700000000.5 + TURN_STALE_SECONDS}), UNKNOWN);

    const std::string stop(NO_MARKER);
    struct Case {
        PaneState state;
        bool suppressed;
        bool blind;
        std::string described;
    };
    const std::vector<Case> cases{
        {UNKNOWN, false, false, "unknown (none)"},
        {{"idle", "turn-hook", 1.0, stop}, false, true, "idle (turn-hook: stopped with no marker)"},
        {{"idle", "turn-hook", 1.0, "Stop"}, false, false, "idle (turn-hook: Stop)"},
        {{"idle", "screen", 1.0, stop}, false, false, "idle (screen: stopped with no marker)"},
        {{"busy", "screen", 1.0, std::nullopt}, false, false, "busy (screen)"},
        {{"busy", "turn-hook", 1.0, ""}, true, false, "busy (turn-hook)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stall_suppressed(c.state), c.suppressed) << c.described;
        EXPECT_EQ(blind_stop(c.state), c.blind) << c.described;
        EXPECT_EQ(c.state.describe(), c.described);
    }
}


// What a send asks of the prompts its agent took: whether one since its send time held its text
// (white space collapsed, so neither a draft it was pasted behind nor another send's text glued
// behind it hides it), another's text only, or nothing at all known of the agent's prompts.
TEST_F(PaneStateRead, APromptTakenCountsForTheSendWhoseTextItHolds) {
    clock::FakeClock clock{1000.0};
    const std::string sent = "/reviewer read docs/review/my notes.md from implementer and continue ";
    EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", 990.0, sent), PromptTaken::unknown);
    record_prompt(root, "i1", "reviewer", "the user's own question", clock);
    EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", 990.0, sent), PromptTaken::other);
    struct Case {
        std::string what;
        std::optional<std::string> taken;
        PromptTaken answer;
    };
    const std::vector<Case> cases{
        {"the text itself", sent, PromptTaken::this_text},
        {"behind a draft, its line breaks as the pane sent them",
         "a draft\n/reviewer read docs/review/my notes.md\nfrom  implementer and continue", PromptTaken::this_text},
        // A leftover of the tool's that a later send was pasted behind.
        {"in front of another send's text, glued to it", sent + "[msg from planner] the parser tests fail",
         PromptTaken::this_text},
        {"a text that differs by a blank inside a word", "/reviewer read docs/review/mynotes.md from implementer and continue",
         PromptTaken::other},
        {"only its head", "/reviewer read docs/review/my notes.md", PromptTaken::other},
        {"a turn start that reported no text", std::nullopt, PromptTaken::this_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.advance(1.0);
        const double sent_at = clock.wall() - 0.5;
        record_prompt(root, "i1", "reviewer", c.taken, clock);
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", sent_at, sent), c.answer);
        // A prompt taken before the send is none of its.
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", clock.wall(), sent), PromptTaken::other);
    }
}

TEST_F(PaneStateRead, ThePromptRecordKeepsTheLastFewAndTheEndOfALongText) {
    clock::FakeClock clock{1000.0};
    const std::string long_text = std::string(3 * PROMPT_END_KEPT, 'x') + " the end";
    record_prompt(root, "i1", "planner", long_text, clock);
    EXPECT_EQ(prompt_taken_since(root, "i1", "planner", 999.0, long_text), PromptTaken::this_text);
    for (std::size_t i = 0; i < PROMPTS_KEPT; ++i) {
        clock.advance(1.0);
        record_prompt(root, "i1", "planner", "prompt " + std::to_string(i), clock);
    }
    EXPECT_EQ(prompt_taken_since(root, "i1", "planner", 999.0, long_text), PromptTaken::other);
    EXPECT_EQ(prompt_taken_since(root, "i1", "planner", 999.0, "prompt 0"), PromptTaken::this_text);
    EXPECT_LT(files::read_text(prompts_path(root, "planner", "i1"))->size(), PROMPTS_KEPT * 40 + 2 * PROMPT_END_KEPT);
}

}  // namespace
}  // namespace zembrel::state::panestate
