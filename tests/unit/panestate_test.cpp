/*
 * Tests two records kept on disk for a role in a session: the latest state of its turn, and the
 * last few prompts its agent took. States are planted as raw JSON or written by record(), then
 * read back at a chosen time, so that staleness needs no waiting. Prompts go in through
 * record_prompt(), and prompt_taken_since() then says whether the text of a send has arrived since
 * a given moment. Both answer "unknown" where there is no usable record, and writing either one
 * replaces a link in its place instead of changing the link's target.
 */
#include "zembrel/state/panestate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "support/screen_fixtures.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::state::panestate {
namespace {

class PaneStateRead : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();

    // Writes the content as it is, without record(), so that malformed text can reach the reader.
    // The default time of 1000 makes a record from 990 ten seconds old, which is still fresh.
    PaneState read_with(const std::string& content, double now = 1000.0) {
        files::make_dirs(state::session_marker_dir(root, "i1"));
        files::write_text(state::turn_marker_path(root, "reviewer", "i1"), content);
        return read(root, "i1", {.role = "reviewer", .now = now});
    }
};

TEST_F(PaneStateRead, ReadsAWellFormedRecord) {
    EXPECT_EQ(read_with(R"({"verdict": "idle", "source": "turn-hook", "at": 990, "detail": "SessionEnd"})"),
              (PaneState{"idle", "turn-hook", 990.0, "SessionEnd"}));
    // The detail may be missing, and the time may be a whole number, as above, or a fraction.
    EXPECT_TRUE(read_with(R"({"verdict": "busy", "source": "turn-hook", "at": 990.5})").semantic());
    // An empty detail is read as no detail, so it compares equal to nullopt.
    EXPECT_EQ(read_with(R"({"verdict": "busy", "source": "screen", "at": 990.5, "detail": ""})"),
              (PaneState{"busy", "screen", 990.5, std::nullopt}));
}

TEST_F(PaneStateRead, AnythingMalformedOrStaleReadsAsUnknown) {
    EXPECT_EQ(read(root, "i1", {.role = "reviewer"}), UNKNOWN);  // no file
    // Each entry fails for its own reason: no JSON, no object, a verdict or source that is not
    // accepted, a time that is a string, a boolean or missing, and bytes that are not UTF-8. The
    // boolean needs its own check, because a loose conversion would turn true into 1.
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
    // The limit itself is already stale. With the current time set to TURN_STALE_SECONDS, a record
    // from 0 has exactly that age and is refused, while one from 1 is a second younger and still
    // counts.
    EXPECT_EQ(read_with(R"({"verdict": "idle", "source": "screen", "at": 0})", TURN_STALE_SECONDS), UNKNOWN);
    EXPECT_NE(read_with(R"({"verdict": "idle", "source": "screen", "at": 1})", TURN_STALE_SECONDS), UNKNOWN);
}

TEST_F(PaneStateRead, RecordReplacesTheRoleFileWithOneLineTheReaderTakes) {
    clock::FakeClock clock{1700000000.5};
    // The session directory does not exist yet, so record() has to make it. The source is left out
    // and is written as "turn-hook".
    record(root, "i1", {.role = "planner", .verdict = "busy", .detail = "UserPromptSubmit"}, clock);
    const std::string path = state::turn_marker_path(root, "planner", "i1");
    EXPECT_EQ(files::read_text(path),
              "{\"verdict\": \"busy\", \"source\": \"turn-hook\", \"at\": 1700000000.5, \"detail\": "
              "\"UserPromptSubmit\"}\n");
    // The new record replaces the old one whole: the earlier detail must not survive into this
    // one.
    record(root, "i1", {.role = "planner", .verdict = "idle", .source = "screen"}, clock);
    EXPECT_EQ(read(root, "i1", {.role = "planner", .now = 1700000001.0}),
              (PaneState{"idle", "screen", 1700000000.5, std::nullopt}));
}

TEST_F(PaneStateRead, RecordNeverFailsAndNeverWritesThroughALink) {
    const std::string path = state::turn_marker_path(root, "planner", "i1");
    files::make_dirs(path);  // a directory in the file's place
    // Besides not throwing, the call must leave nothing inside the directory, or the rmdir that
    // follows fails and the link below cannot be made.
    EXPECT_NO_THROW(record(root, "i1", {.role = "planner", .verdict = "busy"}));
    ::rmdir(path.c_str());

    const std::string elsewhere = (sandbox.root() / "elsewhere").string();
    files::write_text(elsewhere, "keep");
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    record(root, "i1", {.role = "planner", .verdict = "busy"});
    EXPECT_EQ(files::read_text(elsewhere), "keep");
    // Reading "busy" shows that a real record now stands where the link was, since "keep" would
    // read as unknown. Neither call is given a time, so both go by their defaults.
    EXPECT_EQ(read(root, "i1", {.role = "planner"}).verdict, "busy");
}

TEST_F(PaneStateRead, ABusyRecordHasANullDetailAndTheVerdictTestsReadTheSourceAndDetail) {
    clock::FakeClock clock{1700000000.5};
    record(root, "i1", {.role = "implementer", .verdict = "busy"}, clock);
    EXPECT_EQ(files::read_text(state::turn_marker_path(root, "implementer", "i1")),
              "{\"verdict\": \"busy\", \"source\": \"turn-hook\", \"at\": 1700000000.5, \"detail\": null}\n");
    // Half a second short of the limit, so the record still counts; at the full
    // TURN_STALE_SECONDS, checked below, it no longer does.
    const PaneState busy = read(root, "i1", {.role = "implementer", .now = 1700000000.5 + TURN_STALE_SECONDS - 0.5});
    EXPECT_TRUE(stall_suppressed(busy));
    EXPECT_FALSE(blind_stop(busy));
    EXPECT_EQ(read(root, "i1", {.role = "implementer", .now = 1700000000.5 + TURN_STALE_SECONDS}), UNKNOWN);

    // This detail is what turns an idle state from the turn hook into a blind stop; describe()
    // shows it as "stopped with no marker".
    const std::string stop(NO_MARKER);
    struct Case {
        PaneState state;
        bool suppressed;
        bool blind;
        std::string described;
    };
    // Suppressing a stall takes "busy" from the turn hook, and a blind stop takes "idle" from the
    // turn hook with the NO_MARKER detail. The same verdicts read from the screen give neither. In
    // the description, a null or empty detail is left out together with its colon.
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
    // The blank at the end is missing from the prompt of the second case, which must match all the
    // same, so blanks at the ends cannot count.
    const std::string sent = "/reviewer read docs/review/my notes.md from implementer and continue ";
    EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", 990.0, sent), PromptTaken::unknown);
    // One prompt on record is enough to move the answer from unknown to other, even though it has
    // nothing to do with the send.
    record_prompt(root, "i1", "reviewer", "the user's own question", clock);
    EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", 990.0, sent), PromptTaken::other);
    struct Case {
        std::string what;
        std::optional<std::string> taken;
        PromptTaken answer;
    };
    // White space is collapsed but not removed, so "my notes.md" and "mynotes.md" stay different.
    // The whole text has to be present, so its head alone is another text. A prompt recorded
    // without text counts as the send's.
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
        // Falls between the previous prompt and the next: in the second round the clock stands at
        // 1002, the previous prompt was taken at 1001, and the send is put at 1001.5. Each case is
        // therefore judged by its own prompt only.
        const double sent_at = clock.wall() - 0.5;
        record_prompt(root, "i1", "reviewer", c.taken, clock);
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", sent_at, sent), c.answer);
        // A prompt taken before the send is none of its.
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", clock.wall(), sent), PromptTaken::other);
    }
}

TEST_F(PaneStateRead, ThePromptRecordKeepsTheLastFewAndTheEndOfALongText) {
    clock::FakeClock clock{1000.0};
    // Longer than what is kept of a prompt, so the match below has to work from the end of the
    // text alone.
    const std::string long_text = std::string(3 * PROMPT_END_KEPT, 'x') + " the end";
    record_prompt(root, "i1", "planner", long_text, clock);
    EXPECT_EQ(prompt_taken_since(root, "i1", "planner", 999.0, long_text), PromptTaken::this_text);
    // Together with the long prompt this makes one more than PROMPTS_KEPT, so the long one drops
    // out and "prompt 0" becomes the oldest still held. The time asked about, 999, lies before all
    // of them, so only what was kept decides the answers.
    for (std::size_t i = 0; i < PROMPTS_KEPT; ++i) {
        clock.advance(1.0);
        record_prompt(root, "i1", "planner", "prompt " + std::to_string(i), clock);
    }
    EXPECT_EQ(prompt_taken_since(root, "i1", "planner", 999.0, long_text), PromptTaken::other);
    EXPECT_EQ(prompt_taken_since(root, "i1", "planner", 999.0, "prompt 0"), PromptTaken::this_text);
    // Dropped prompts must leave the file too: the bound is 40 bytes for each kept prompt plus
    // twice the kept end.
    EXPECT_LT(files::read_text(prompts_path(root, "planner", "i1"))->size(), PROMPTS_KEPT * 40 + 2 * PROMPT_END_KEPT);
}

// The prompts of Claude Code's hook as it sent them: a paste its input showed as a placeholder
// arrives wrapped ("\n\n<pasted_content id=\"709b\">\n" + paste + "\n</pasted_content ...>\n"),
// and that prompt took the paste all the same. The payloads are the real program's.
TEST_F(PaneStateRead, APasteTheAgentWrappedCountsAsTheTextItPasted) {
    // Each line of the fixture is a JSON object of its own. A line that does not parse or has no
    // "prompt" throws, so a damaged fixture fails the test instead of shortening the list.
    const auto payloads = [](std::string_view folder) {
        std::vector<std::string> prompts;
        std::istringstream lines(zembrel::testing::fixture_screen(folder, "ups-hook-pasted.jsonl"));
        for (std::string line; std::getline(lines, line);) prompts.push_back(nlohmann::json::parse(line).at("prompt"));
        return prompts;
    };
    const std::vector<std::string> v348 = payloads(zembrel::testing::CLAUDE_2_1_348);
    const std::vector<std::string> v353 = payloads(zembrel::testing::CLAUDE_2_1_353);
    // The cases below index into both lists, so the sizes have to be settled first.
    ASSERT_EQ(v348.size(), 2u);
    ASSERT_EQ(v353.size(), 1u);
    // What was pasted each time.
    const std::string tail = "END-OF-PROMPT the report is a claim to check, not a summary to trust.";
    std::string phrases;
    for (int i = 0; i < 20; ++i) phrases += "the report docs/design/item.md is to be checked again by the reviewer. ";
    std::string lines;
    for (int i = 1; i <= 15; ++i) {
        const std::string n = std::to_string(i);
        lines += (i == 1 ? "/reviewer " : "") + std::string("line ") + n + ": the implementer finished item " + n +
                 " and the report names docs/design/item-" + n + ".md for review.\n";
    }
    // The tail has 69 characters, so the pastes come to 630 + 69 = 699 and 830 + 69 = 899. The 957
    // in the case name is the longer paste with its wrapper: 29 characters on each side for an id
    // of four.
    const std::string short_paste = phrases.substr(0, 630) + tail;
    const std::string long_paste = phrases.substr(0, 830) + tail;
    // Fifteen numbered lines and the tail make the 16 lines of the case name.
    const std::string many_lines = lines + tail;
    const auto wrapped = [](const std::string& id, const std::string& paste) {
        return "\n\n<pasted_content id=\"" + id + "\">\n" + paste + "\n</pasted_content id=\"" + id + "\">\n";
    };
    struct Case {
        std::string what;
        std::string taken;  // the hook's prompt
        std::string sent;
        PromptTaken answer;
    };
    // A wrapper around some other paste must not count for this send. In the last two cases the
    // send's paste stands behind typed text or behind another wrapped paste, so it has to be found
    // away from the start of the prompt.
    const std::vector<Case> cases{
        {"2.1.348, 699 characters shown as text", v348[0], short_paste, PromptTaken::this_text},
        {"2.1.348, 957 characters shown as a placeholder", v348[1], long_paste, PromptTaken::this_text},
        {"2.1.353, 16 lines shown as a placeholder", v353[0], many_lines, PromptTaken::this_text},
        {"another paste wrapped", v348[1], many_lines, PromptTaken::other},
        {"typed text, then the wrapped paste", "a draft of my own" + wrapped("3f0a", long_paste), long_paste,
         PromptTaken::this_text},
        {"two wrapped pastes, the send's the last", wrapped("0c1d", many_lines) + wrapped("e9b2", long_paste), long_paste,
         PromptTaken::this_text},
    };
    clock::FakeClock clock{1000.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.advance(1.0);
        const double sent_at = clock.wall() - 0.5;
        record_prompt(root, "i1", "reviewer", c.taken, clock);
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", sent_at, c.sent), c.answer);
    }
}

// The record of the prompts is never read through a link (what it points to is none of ours),
// and what is not a regular file there is not read: until the next prompt is recorded there is no
// record to go by, and that prompt replaces what stood there (the link's target left alone).
TEST_F(PaneStateRead, ThePromptRecordIsReadOnlyAsARegularFileAndReplacedWhereItIsNot) {
    const std::string path = prompts_path(root, "reviewer", "i1");
    // The cases plant their obstacle before any prompt is recorded, so the directory has to be
    // made here.
    files::make_dirs(state::session_marker_dir(root, "i1"));
    const std::string elsewhere = (sandbox.root() / "elsewhere.prompts").string();
    clock::FakeClock clock{1000.0};
    // Each plant puts something other than a regular file at the path. The fifo has no writer, so
    // a plain blocking open for reading would hang the test.
    const struct {
        std::string what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to a record of this text",
         [&] {
             // If this were read through the link, the answer would be this_text: 2000 is later
             // than any time used here, and an entry without text counts for the send. The unknown
             // expected below therefore proves that the link was not followed.
             files::write_text(elsewhere, "[{\"at\": 2000, \"end\": null}]\n");
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         }},
        {"a directory", [&] { files::make_dirs(path); }},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // From the second round on, this removes the regular file that the previous case ended
        // with; in the first round there is nothing to remove, which is no error.
        std::filesystem::remove(path);
        c.plant();
        clock.advance(1.0);
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", clock.wall() - 0.5, "go"), PromptTaken::unknown);
        record_prompt(root, "i1", "reviewer", "the user's own question", clock);
        // symlink_status looks at the entry itself, so a link to a regular file would not pass.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", clock.wall() - 0.5, "go"), PromptTaken::other);
        clock.advance(1.0);
        record_prompt(root, "i1", "reviewer", "go", clock);
        EXPECT_EQ(prompt_taken_since(root, "i1", "reviewer", clock.wall() - 0.5, "go"), PromptTaken::this_text);
    }
    EXPECT_EQ(files::read_text(elsewhere), "[{\"at\": 2000, \"end\": null}]\n");
}

}  // namespace
}  // namespace zembrel::state::panestate
