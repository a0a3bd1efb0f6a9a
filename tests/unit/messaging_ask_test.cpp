/*
 * Drives the ask command through its own main, in both modes, over files in a sandboxed project.
 * An ask files the question and an in-flight record, types a one-line prompt into the target's
 * pane, then pauses and reads until a reply file appears or the deadline passes. The tests have no
 * second process: a reply is made inside the asker's clock hook, between two reads. The worlds of
 * a test share nothing but root and instance, so what one files the other finds. Backend calls,
 * journal, blocked marker and deferral ledger are then compared with exact expectations.
 */
#include "zembrel/messaging/ask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/messaging_services.hpp"
#include "support/sandbox.hpp"
#include "zembrel/messaging/exchange.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::messaging::ask {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MessagingWorld;
using testing::NotifyingBackend;
using testing::RecordedPane;

// Prints as T in recorded calls, which tells it from the asker's own pane, printed as A.
const backends::PanePtr TARGET = std::make_shared<RecordedPane>("T");
// Refusals are compared whole, so this must match the role list as the command prints it, with the
// same order and quoting.
const std::string ROLES =
    "['analyst', 'chief', 'conductor', 'implementer', 'planner', 'principal', 'researcher', 'reviewer']";

using testing::slurp;

// Both worlds use the same root and instance and differ in role. The asker alone gets panes,
// because replying needs no backend.
class AskTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");  // templates are composed for an installed agent
        asker.env = {{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ROOT", root()}, {"ZEMBREL_INSTANCE", "i1"}};
        replier.env = {{"ZEMBREL_ROLE", "reviewer"}, {"ZEMBREL_ROOT", root()}, {"ZEMBREL_INSTANCE", "i1"}};
        // The planner is mapped to the backend's first pane so that the asker can be found again
        // when the focus goes back to it after an answer.
        asker.prepare = [](NotifyingBackend& backend) {
            backend.role_panes = {{"planner", backend.first_pane()}, {"reviewer", TARGET}, {"researcher", TARGET},
                                  {"implementer", TARGET}};
        };
    }

    std::string root() const { return (sandbox.root() / "project").string(); }

    // Puts the program name in front, as main expects a full argv, and returns the exit status.
    // Usage errors do not come back this way: they leave main as an ExitRequest.
    static int run(MessagingWorld& world, std::vector<std::string> args) {
        args.insert(args.begin(), "zembrel-ask");
        return main(args, world.services());
    }

    // The ids of the questions asked so far.
    std::vector<std::string> asked() const {
        std::vector<std::string> ids;
        // Iterating a missing directory throws, and before the first question there is none, so
        // that case yields an empty list.
        if (!fs::exists(asks_dir(root(), "i1"))) return ids;
        for (const auto& entry : fs::directory_iterator(asks_dir(root(), "i1"))) {
            // Replies and the inflight directory live beside the questions, hence the filter.
            // Directory order is unspecified, so callers take front() only where a single question
            // exists.
            if (entry.path().extension() == ".question") ids.push_back(entry.path().stem().string());
        }
        return ids;
    }

    // Flattens each entry to "role event detail", for example "planner ask reviewer", with "-" for
    // an absent detail, so that a whole history compares as a list of strings.
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        for (const auto& entry : state::journal::read_journal(root(), "i1")) {
            lines.push_back(entry.role + " " + entry.event + " " + entry.detail.value_or("-"));
        }
        return lines;
    }

    MessagingWorld asker;
    MessagingWorld replier;
};

TEST_F(AskTest, TheAskPromptIsOneLineNamingTheIdAndTheReplyCommand) {
    // The line break with its blanks becomes one blank and the final line feed goes, since a line
    // feed inside the prompt would break the single typed line. The prompt itself ends in a blank
    // after the closing quote.
    EXPECT_EQ(ask_prompt("0123456789ab", "planner", "is it\n  safe?\n"),
              "[ask 0123456789ab from planner] is it safe? Reply by running: zembrel-ask --reply 0123456789ab "
              "\"<answer>\" ");
    // Just the question is folded here: gap and route keep lines of their own, and " a\n\tb "
    // becomes the third line, "a b".
    EXPECT_EQ(timeout_marker("verification", "researcher", " a\n\tb "), "gap: verification\nroute: researcher\na b");
    const std::string id = new_ask_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Question and reply files are named after the id, so two asks in a row must not get the same
    // one.
    EXPECT_NE(id, new_ask_id());
}

TEST_F(AskTest, AnAnswerFiledWhileTheAskerWaitsIsPrintedAndTheAskersPaneGetsTheFocusBack) {
    // The reviewer answers on the asker's second pause, with the reply mode as its pane runs it.
    asker.clock.on_sleep = [&](int sleeps) {
        // The hook runs on each pause. Filing nothing on the first makes the asker read in vain
        // once, pause again, and find the answer after the second, which gives the two sleeps
        // expected below.
        if (sleeps != 2) return;
        // A failed ASSERT returns from the hook alone, not from the test, but that is enough to
        // keep front() off an empty list.
        ASSERT_EQ(asked().size(), 1u);
        EXPECT_EQ(run(replier, {"--reply", asked().front(), "line one\r\nline two"}), 0) << replier.err.str();
    };
    EXPECT_EQ(run(asker, {"reviewer", "is it\nsafe?"}), 0) << asker.err.str();
    // The reply was filed with a carriage return and line feed. Reading turns that into a line
    // feed, and printing adds one at the end.
    EXPECT_EQ(asker.out.str(), "line one\nline two\n");
    EXPECT_EQ(asker.err.str(), "");
    EXPECT_EQ(asker.clock.sleeps, 2);
    ASSERT_EQ(asked().size(), 1u);
    const std::string id = asked().front();
    // One backend, started once: the focus goes back through the one that delivered.
    ASSERT_EQ(asker.calls.size(), 1u);
    // The target is focused once the prompt is typed. The asker's pane is looked up and focused
    // after the answer has arrived, so those two calls must come last.
    EXPECT_THAT(asker.calls[0],
                ElementsAre("run", "find_role_pane " + root() + " reviewer i1",
                            "send_role_prompt reviewer T submit [ask " + id + " from planner] is it safe? Reply by "
                            "running: zembrel-ask --reply " + id + " \"<answer>\" ",
                            "activate_pane T", "find_role_pane " + root() + " planner i1", "activate_pane A"));
    EXPECT_EQ(replier.out.str(), "zembrel-ask: replied to planner (id " + id + ")\n");
    // The file keeps the question as it was given, line break included. Folding applies to the
    // typed prompt.
    EXPECT_EQ(_read_question(root(), "i1", id).value()["text"], "is it\nsafe?");
    // The record is keyed by target, then asker. One left behind would make a later ask from
    // reviewer to planner be refused as reciprocal.
    EXPECT_FALSE(fs::exists(_inflight_path(root(), "i1", "reviewer", "planner")));
    EXPECT_THAT(journal(), ElementsAre("planner ask reviewer", "reviewer reply planner"));
}

TEST_F(AskTest, AnEmptyAnswerIsAnAnswer) {
    // An empty reply file differs from no file: the first read after this pause must end the wait
    // with status 0, and what is printed is just the closing line feed.
    asker.clock.on_sleep = [&](int) { _write_reply(root(), "i1", asked().front(), ""); };
    EXPECT_EQ(run(asker, {"reviewer", "q"}), 0);
    EXPECT_EQ(asker.out.str(), "\n");
}

// The gap named in the marker depends on the role that was asked, so three targets are tried with
// the reviewer as asker.
TEST_F(AskTest, ATimeOutWritesTheAskersBlockedMarkerADeferralAndTellsTheAgentToStop) {
    struct Case {
        std::string target;
        std::string gap;
    };
    for (const Case& c : {Case{"researcher", "verification"}, Case{"planner", "specification"},
                          Case{"implementer", "authority"}}) {
        SCOPED_TRACE(c.target);
        // A new world starts with no sleeps and empty output, while the files under root carry
        // over from case to case. That is why the ledger is read from its end and the journal is
        // checked once, after the loop.
        MessagingWorld world;
        world.env = {{"ZEMBREL_ROLE", "reviewer"}, {"ZEMBREL_ROOT", root()}, {"ZEMBREL_INSTANCE", "i1"}};
        world.prepare = [&](NotifyingBackend& backend) { backend.role_panes = {{c.target, TARGET}}; };
        EXPECT_EQ(run(world, {c.target, "why\n so?", "--timeout", "5"}), 1);
        // Reads at 0, 2 and 4 seconds; the deadline has passed before a fourth.
        EXPECT_EQ(world.clock.sleeps, 3);
        // The marker belongs to the asker, not the target, so the three cases write to the same
        // path and each must replace the text of the one before.
        const std::string marker = state::blocked_marker_path(root(), "reviewer", "i1");
        EXPECT_EQ(slurp(marker), "gap: " + c.gap + "\nroute: " + c.target + "\nwhy so?");
        EXPECT_EQ(world.err.str(), "zembrel-ask: no reply from '" + c.target + "' after 5s - wrote " + marker +
                                       " with gap: " + c.gap + ", route: " + c.target + ". Stop now.\n");
        const std::vector<state::deferrals::Entry> ledger = state::deferrals::read_ledger(root(), "i1");
        ASSERT_FALSE(ledger.empty());
        // Earlier cases have left their own entries, so the newest one is the last.
        const state::deferrals::Entry& entry = ledger.back();
        EXPECT_EQ(entry.role, "reviewer");
        EXPECT_EQ(entry.kind, "deferred");
        EXPECT_EQ(entry.summary, "Asked " + c.target + ": why so? (timed out)");
        // The pointer is relative to the project root. State is kept beside the project rather
        // than in it, so the path climbs out first.
        EXPECT_EQ(entry.pointer, fs::relative(marker, root()).string());
        EXPECT_TRUE(entry.pointer.starts_with("../state/projects/")) << entry.pointer;
        EXPECT_EQ(entry.gap, c.gap);
        // Giving up closes the question as an answer would. Otherwise the target could not ask the
        // reviewer anything afterwards.
        EXPECT_FALSE(fs::exists(_inflight_path(root(), "i1", c.target, "reviewer")));
    }
    // Each ask is journaled on delivery and again on time-out, giving two entries per case in the
    // order of the loop.
    EXPECT_THAT(journal(), ElementsAre("reviewer ask researcher", "reviewer ask_timeout researcher",
                                       "reviewer ask planner", "reviewer ask_timeout planner",
                                       "reviewer ask implementer", "reviewer ask_timeout implementer"));
}

TEST_F(AskTest, ATimeOutOfZeroOrLessGivesUpWithoutReading) {
    // With 0 or -3 the deadline has passed before the first read, so there is no pause, yet the
    // marker is written and the number appears in the message as given.
    for (const std::string timeout : {"0", "-3"}) {
        MessagingWorld world;
        world.env = asker.env;
        world.prepare = asker.prepare;
        EXPECT_EQ(run(world, {"reviewer", "q", "--timeout", timeout}), 1);
        EXPECT_EQ(world.clock.sleeps, 0);
        EXPECT_THAT(world.err.str(), ::testing::HasSubstr("after " + timeout + "s - wrote "));
    }
}

// The in-flight record must be gone after each kind of failed delivery, because nobody will answer
// a question that was never seen, and the record would block asks in the other direction.
TEST_F(AskTest, AQuestionThatWasNotDeliveredIsNoLongerInFlight) {
    struct Case {
        // Null leaves the world's own preparation in place, which suits the case where choosing
        // the backend already fails.
        std::function<void(NotifyingBackend&)> prepare;
        std::optional<std::string> backend_error;
        std::string err;
    };
    // In order: no reviewer pane and no planner pane to open one from, a pane whose agent does not
    // take the prompt, and an error thrown while the backend is being obtained.
    const std::vector<Case> cases{
        {[](NotifyingBackend&) {}, std::nullopt,
         "zembrel-ask: no pane found or creatable for role 'reviewer' - question not sent\n"},
        {[](NotifyingBackend& backend) {
             backend.role_panes = {{"reviewer", TARGET}};
             backend.prompt_delivered = false;
         },
         std::nullopt, "zembrel-ask: the agent in the 'reviewer' pane did not take the question - question not sent\n"},
        {nullptr, "no backend", "zembrel-ask: failed to deliver: InvalidValue('no backend')\n"},
    };
    for (const Case& c : cases) {
        MessagingWorld world;
        world.env = asker.env;
        if (c.prepare) world.prepare = c.prepare;
        world.backend_error = c.backend_error;
        testing::LogCapture log;
        EXPECT_EQ(run(world, {"reviewer", "q"}), 1);
        EXPECT_EQ(world.err.str(), c.err);
        // With nothing delivered there is nothing to wait for, so the command fails at once
        // instead of running into its time-out.
        EXPECT_EQ(world.clock.sleeps, 0);
        EXPECT_FALSE(fs::exists(_inflight_path(root(), "i1", "reviewer", "planner")));
        // The thrown error goes to the log as well as to the error stream. The two ordinary
        // refusals are just printed.
        EXPECT_EQ(log.count("zembrel-ask failed to deliver"), c.backend_error ? 1u : 0u);
    }
    EXPECT_EQ(asked().size(), cases.size());  // the questions stay
    // An ask enters the journal after delivery, so these attempts leave no trace there although
    // their question files remain.
    EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(AskTest, RefusalsWriteNothing) {
    // Target first, then asker: the reviewer is waiting on the planner. If the planner now asked
    // the reviewer and waited, neither pane could answer the other.
    _write_inflight(root(), "i1", "planner", "reviewer", "abc123");
    _write_inflight(root(), "i1", "chief", "planner", "old");  // an earlier ask the same way does not stop one
    struct Case {
        std::map<std::string, std::string> env;
        std::string target;
        std::string err;
    };
    const std::string outside = "zembrel-ask: not running inside a zembrel pane (ZEMBREL_ROLE/ZEMBREL_ROOT unset)\n";
    const std::map<std::string, std::string> planner{{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ROOT", root()},
                                                     {"ZEMBREL_INSTANCE", "i1"}};
    // The order of the checks shows here. Empty variables count as unset. The target is checked
    // before the sender and before the own-role rule, so "boss" asking "boss" is told of an
    // unknown role without mention of ZEMBREL_ROLE.
    const std::vector<Case> cases{
        {{{"ZEMBREL_ROOT", root()}}, "reviewer", outside},
        {{{"ZEMBREL_ROLE", ""}, {"ZEMBREL_ROOT", root()}}, "reviewer", outside},
        {{{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ORIGIN_ROOT", ""}}, "reviewer", outside},
        {{{"ZEMBREL_ROLE", "boss"}, {"ZEMBREL_ROOT", root()}}, "boss",
         "zembrel-ask: unknown role 'boss' - expected one of " + ROLES + "\n"},
        {{{"ZEMBREL_ROLE", "boss"}, {"ZEMBREL_ROOT", root()}}, "reviewer",
         "zembrel-ask: unknown role 'boss' in ZEMBREL_ROLE - expected one of " + ROLES + "\n"},
        {planner, "planner", "zembrel-ask: can't ask your own role\n"},
        {planner, "reviewer",
         "zembrel-ask: 'reviewer' already asked you something (id abc123) and is waiting on your reply - answer it "
         "first: zembrel-ask --reply abc123 \"<answer>\". Refusing to open a second, reciprocal ask (it would "
         "deadlock both panes).\n"},
    };
    for (const Case& c : cases) {
        MessagingWorld world;
        world.env = c.env;
        EXPECT_EQ(run(world, {c.target, "q"}), 1) << c.err;
        EXPECT_EQ(world.err.str(), c.err);
        // A refusal comes before any backend is started, so not even "run" is recorded.
        EXPECT_THAT(world.calls, IsEmpty());
    }
    EXPECT_THAT(asked(), IsEmpty());
}

TEST_F(AskTest, AReplyIsFiledExactlyAndClearsTheQuestionsInFlightRecord) {
    _write_question(root(), "i1", "q1", "planner", "reviewer", "why?");
    // The record holds another id than the one being answered and is cleared all the same:
    // clearing goes by the pair of roles, not by the id.
    _write_inflight(root(), "i1", "reviewer", "planner", "some-newer-id");
    // A second round shows that an answered question can be answered again. The new reply replaces
    // the old one, and clearing a record that is already gone is no error.
    for (int round = 0; round < 2; ++round) {
        // The stream gathers output over both rounds, so it is emptied to compare one message at a
        // time.
        replier.out.str("");
        // The option may stand after the answer.
        EXPECT_EQ(run(replier, {"  two\nlines ", "--reply", "q1"}), 0) << replier.err.str();
        EXPECT_EQ(replier.out.str(), "zembrel-ask: replied to planner (id q1)\n");
        // Blanks and line breaks are kept exactly. The folding done for prompts would damage an
        // answer that is code or a list.
        EXPECT_EQ(slurp(_reply_path(root(), "i1", "q1")), "  two\nlines ");
        EXPECT_FALSE(fs::exists(_inflight_path(root(), "i1", "reviewer", "planner")));
    }
    // Without a role in the environment anyone may answer; the journal names the question's target.
    replier.env.erase("ZEMBREL_ROLE");
    EXPECT_EQ(run(replier, {"--reply", "q1", ""}), 0);
    EXPECT_EQ(slurp(_reply_path(root(), "i1", "q1")), "");
    EXPECT_THAT(journal(), ElementsAre("reviewer reply planner", "reviewer reply planner", "reviewer reply planner"));
    // Replying works through files alone. The asker finds the answer by reading, so no pane is
    // typed into.
    EXPECT_THAT(replier.calls, IsEmpty());
}

TEST_F(AskTest, AReplyToAnUnknownOrForeignQuestionIsRefused) {
    _write_question(root(), "i1", "q1", "planner", "reviewer", "why?");
    // Written by hand, since the regular writer puts in an asker. It must follow the question
    // above, which creates the directory: opening a stream does not.
    std::ofstream(_question_path(root(), "i1", "noasker")) << R"({"target": "reviewer"})";
    struct Case {
        std::map<std::string, std::string> env;
        std::string id;
        std::string err;
    };
    const std::map<std::string, std::string> implementer{{"ZEMBREL_ROLE", "implementer"}, {"ZEMBREL_ROOT", root()},
                                                         {"ZEMBREL_INSTANCE", "i1"}};
    const std::map<std::string, std::string> anyone{{"ZEMBREL_ROOT", root()}, {"ZEMBREL_INSTANCE", "i1"}};
    // A missing question, a malformed one and an id with path parts get the same message. In the
    // last case ZEMBREL_ORIGIN_ROOT takes precedence over ZEMBREL_ROOT, so q1 is looked for under
    // a different project and not found.
    const std::vector<Case> cases{
        {{{"ZEMBREL_ROLE", "reviewer"}}, "q1", "zembrel-ask: not running inside a zembrel pane (ZEMBREL_ROOT unset)\n"},
        {anyone, "missing", "zembrel-ask: no open question with id 'missing'\n"},
        {anyone, "noasker", "zembrel-ask: no open question with id 'noasker'\n"},
        {anyone, "../i1/q1", "zembrel-ask: no open question with id '../i1/q1'\n"},
        {anyone, "..", "zembrel-ask: no open question with id '..'\n"},
        {implementer, "q1",
         "zembrel-ask: question q1 was addressed to 'reviewer', not 'implementer' - refusing to answer on another "
         "role's behalf\n"},
        {{{"ZEMBREL_ROOT", root()}, {"ZEMBREL_ORIGIN_ROOT", root() + "-other"}, {"ZEMBREL_INSTANCE", "i1"}}, "q1",
         "zembrel-ask: no open question with id 'q1'\n"},
    };
    for (const Case& c : cases) {
        MessagingWorld world;
        world.env = c.env;
        EXPECT_EQ(run(world, {"--reply", c.id, "yes"}), 1) << c.err;
        EXPECT_EQ(world.err.str(), c.err);
        EXPECT_EQ(world.out.str(), "");
    }
    EXPECT_FALSE(fs::exists(_reply_path(root(), "i1", "q1")));
    EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(AskTest, OnlyAnArgumentThatIsExactlyReplySelectsTheReplyMode) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "--reply=q1" is not the exact word, so the ask mode parses the line, takes "yes" as the
    // target and then misses the question.
    const std::vector<Case> cases{
        // "--reply" as the question text is the reply mode, which then lacks its answer.
        {{"reviewer", "--reply"}, "zembrel-ask: error: argument --reply: expected one argument\n"},
        {{"--reply=q1", "yes"}, "zembrel-ask: error: the following arguments are required: question\n"},
        {{"reviewer", "two", "words"}, "zembrel-ask: error: unrecognized arguments: words\n"},
        {{"reviewer", "q", "--timeout", "soon"}, "zembrel-ask: error: argument --timeout: invalid int value: 'soon'\n"},
    };
    for (const Case& c : cases) {
        MessagingWorld world;
        try {
            // A usage error leaves main by exception, so a normal return is itself the failure.
            run(world, c.args);
            ADD_FAILURE() << c.error;
        } catch (const ExitRequest& exit) {
            EXPECT_EQ(exit.status, 2);
        }
        // Compares the end, so that whatever is printed ahead of the error line is not pinned.
        EXPECT_THAT(world.err.str(), ::testing::EndsWith(c.error));
    }
}

}  // namespace
}  // namespace zembrel::messaging::ask
