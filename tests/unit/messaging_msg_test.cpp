/*
 * Covers sending a message to another role's pane, first the transport alone and then the whole
 * command. The command checks environment and roles, looks for the target's pane, opens one from
 * the sender's pane if there is none, and hands the text to the transport, which frames it, has
 * the backend type it and focuses the target. The backend records its calls as strings, so the
 * tests compare their exact order. Nothing waits for an answer: the exit status tells whether the
 * agent took the text.
 */
#include "zembrel/messaging/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/messaging_services.hpp"
#include "support/sandbox.hpp"
#include "zembrel/messaging/transport.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::messaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NotifyingBackend;
using testing::RecordedPane;

// Prints as R in recorded calls, unlike A for the backend's first pane and B for one newly
// revealed.
const backends::PanePtr REVIEWER = std::make_shared<RecordedPane>("R");

// ---- the transport ------------------------------------------------------------------------------

class RaisingBackend : public NotifyingBackend {
public:
    // Throws without recording anything, so an empty call list later shows that no further backend
    // call followed.
    bool send_role_prompt(const std::string&, const backends::PanePtr&, const backends::SendRolePromptArgs&) override {
        throw BackendUnavailableError("tmux timed out");
    }
};

// Planner to reviewer is fixed here, which is why the expected texts below begin with "[msg from
// planner]".
MsgCtx context(backends::TerminalBackend& backend, backends::AgentName agent = std::nullopt) {
    return {.root = "/p", .instance = "i1", .sender_role = "planner", .target_role = "reviewer",
            .target_agent = std::move(agent), .destination = REVIEWER, .backend = backend};
}

TEST(MessageTransportTest, AMessageIsFramedWithItsSenderAndEndsInOneBlank) {
    EXPECT_EQ(frame_message("planner", "hi there"), "[msg from planner] hi there ");
    // Two blanks remain for an empty text: the one after the bracket and the one that ends each
    // message.
    EXPECT_EQ(frame_message("planner", ""), "[msg from planner]  ");
    // Quotes, line breaks and even text that looks like a frame pass unchanged. The real sender
    // stands in front of it.
    EXPECT_EQ(frame_message("chief", "[msg from x] 'a'\n\"b\""), "[msg from chief] [msg from x] 'a'\n\"b\" ");
}

TEST(MessageTransportTest, DeliveryTypesWithSubmitThenFocusesTheTargetAndAnswersWhetherItWasTaken) {
    // The target is focused whether or not the prompt was taken, so the same two calls are
    // expected both times and just the result differs.
    for (const bool taken : {true, false}) {
        NotifyingBackend backend;
        backend.prompt_delivered = taken;
        // The escape byte and 15 are removed, but "[2J" consists of printable characters and stays
        // as harmless text. With the frame and the closing blank this gives "hi\nthere[2J ".
        EXPECT_EQ(PaneTransport().deliver("hi\nthere\x1b[2J\x15", context(backend)), taken);
        // Control characters never reach the terminal; the line break stays.
        EXPECT_THAT(backend.calls, ElementsAre("send_role_prompt reviewer R submit [msg from planner] hi\nthere[2J ",
                                               "activate_pane R"));
    }
    NotifyingBackend backend;
    // The raw form adds neither frame nor closing blank, while typing with submit and focusing
    // work as before.
    EXPECT_TRUE(PaneTransport().deliver_raw("as is", context(backend)));
    EXPECT_THAT(backend.calls, ElementsAre("send_role_prompt reviewer R submit as is", "activate_pane R"));
}

TEST(MessageTransportTest, ABackendErrorPassesAndTheFocusStaysWhereItWas) {
    RaisingBackend backend;
    // The error reaches the caller instead of becoming false, which would mean that the agent did
    // not take the text. Focusing comes after typing and so is not reached.
    EXPECT_THROW(PaneTransport().deliver("hi", context(backend)), BackendUnavailableError);
    EXPECT_THAT(backend.calls, IsEmpty());
}

TEST(MessageTransportTest, EveryAgentGetsThePaneTransport) {
    // The list includes a name with no special meaning and the empty value, which stands for no
    // agent at all, so select_transport must return a transport for these too.
    for (const backends::AgentName& agent : {backends::AgentName("claude"), backends::AgentName("codex"),
                                            backends::AgentName("cursor-agent"), backends::AgentName("other"),
                                            backends::AgentName()}) {
        const auto transport = select_transport(agent);
        EXPECT_NE(dynamic_cast<PaneTransport*>(transport.get()), nullptr);
    }
}

// ---- the message command --------------------------------------------------------------------------

class MessageCommandTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");  // templates are composed for an installed agent
        // Here "/p" serves as a name that shows up in the recorded lookups, so the tests can tell
        // which root was used.
        world.env = {{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ROOT", "/p"}, {"ZEMBREL_INSTANCE", "i1"}};
    }

    // Adds the program name in front and returns the exit status. Surplus arguments leave it as an
    // exception instead.
    int send(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"zembrel-msg"};
        argv.insert(argv.end(), args.begin(), args.end());
        return msg::main(argv, world.services());
    }

    // No role has a pane until a test prepares one, so each test states which panes are open.
    testing::MessagingWorld world;
};

TEST_F(MessageCommandTest, AMessageToAnOpenPaneIsTypedThereFramedAndReported) {
    world.prepare = [](NotifyingBackend& backend) {
        backend.role_panes = {{"planner", backend.first_pane()}, {"reviewer", REVIEWER}};
    };
    testing::LogCapture log;
    EXPECT_EQ(send({"reviewer", "hi there"}), 0);
    // The target is found at the first look, so there is no second look, no search for the
    // sender's pane and no reveal.
    EXPECT_THAT(world.all_calls(),
                ElementsAre("run", "find_role_pane /p reviewer i1", "send_role_prompt reviewer R submit [msg from planner] hi there ",
                            "activate_pane R"));
    EXPECT_THAT(log.lines, ElementsAre("Sent message planner -> reviewer"));
    EXPECT_EQ(world.err.str(), "");
}

TEST_F(MessageCommandTest, ALazyWorkspaceShowsTheTargetFromTheSendersPaneFirst) {
    // Set next to ZEMBREL_ROOT, it wins: the lookups below name /origin and not /p.
    world.env["ZEMBREL_ORIGIN_ROOT"] = "/origin";
    world.prepare = [](NotifyingBackend& backend) { backend.role_panes = {{"planner", backend.first_pane()}}; };
    // An empty message is valid and is typed as the bare frame with its two blanks.
    EXPECT_EQ(send({"reviewer", ""}), 0);
    // The target is looked for again just before a pane would be opened, in case one has appeared.
    // Then the sender's pane is found, as the new pane B is revealed from it.
    EXPECT_THAT(world.all_calls(),
                ElementsAre("run", "find_role_pane /origin reviewer i1", "find_role_pane /origin reviewer i1",
                            "find_role_pane /origin planner i1", "reveal_role reviewer -> B",
                            "send_role_prompt reviewer B submit [msg from planner]  ", "activate_pane B"));
}

// Another process (a hand-off, another message) opened the target's pane while this message
// waited to open it: the text goes into that pane, and no second pane is opened beside it.
TEST_F(MessageCommandTest, APaneAnotherProcessOpenedMeanwhileIsTypedIntoAndNoneOpenedBesideIt) {
    world.prepare = [](NotifyingBackend& backend) {
        backend.role_panes = {{"planner", backend.first_pane()}};
        // The counter lives in the hook, which is why the lambda is mutable. The first look for
        // the reviewer finds nothing, and the second finds the pane added at that moment.
        backend.on_find_role_pane = [&backend, looks = 0](const std::string& role) mutable {
            if (role == "reviewer" && ++looks == 2) backend.role_panes.push_back({"reviewer", REVIEWER});
        };
    };
    EXPECT_EQ(send({"reviewer", "hi"}), 0);
    // After the second look neither the planner's pane is searched for nor anything revealed,
    // since the target is there.
    EXPECT_THAT(world.all_calls(),
                ElementsAre("run", "find_role_pane /p reviewer i1", "find_role_pane /p reviewer i1",
                            "send_role_prompt reviewer R submit [msg from planner] hi ", "activate_pane R"));
}

TEST_F(MessageCommandTest, NoPaneToSendToOrNoneToRevealFromIsAFailure) {
    testing::LogCapture log;
    EXPECT_EQ(send({"reviewer", "hi"}), 1);
    // With no pane prepared, both looks for the reviewer fail, and so does the search for the
    // planner's pane, from which one would be opened. The command stops there without typing
    // anything.
    EXPECT_THAT(world.all_calls(), ElementsAre("run", "find_role_pane /p reviewer i1", "find_role_pane /p reviewer i1",
                                               "find_role_pane /p planner i1"));
    EXPECT_THAT(log.lines,
                ElementsAre("No pane found or creatable for role 'reviewer' in workspace '/p' - message not sent"));
}

TEST_F(MessageCommandTest, AMessageTheAgentNeverTookIsTriedOnceMoreOnAClearedInputThenAFailure) {
    world.prepare = [](NotifyingBackend& backend) {
        backend.role_panes = {{"reviewer", REVIEWER}};
        // Applies to both attempts, so the retry fails as well and the command must give up after
        // it.
        backend.prompt_delivered = false;
    };
    testing::LogCapture log;
    EXPECT_EQ(send({"reviewer", "hi"}), 1);
    // The input is reset between the attempts, since text left from the first would otherwise run
    // together with the second. The pane is not looked up again: the retry uses the one already
    // found.
    EXPECT_THAT(world.all_calls(),
                ElementsAre("run", "find_role_pane /p reviewer i1", "send_role_prompt reviewer R submit [msg from planner] hi ",
                            "activate_pane R", "reset_input R",
                            "send_role_prompt reviewer R submit [msg from planner] hi ", "activate_pane R"));
    EXPECT_THAT(log.lines, ElementsAre("The agent in the 'reviewer' pane did not take the message from 'planner' - "
                                       "message not delivered"));
    // Success must not be logged for either attempt, or the log would contradict the exit status.
    EXPECT_EQ(log.count("Sent message"), 0u);
}

TEST_F(MessageCommandTest, RefusalsComeBeforeAnyBackendIsChosen) {
    const std::string roles =
        "['analyst', 'chief', 'conductor', 'implementer', 'planner', 'principal', 'researcher', 'reviewer']";
    struct Case {
        std::map<std::string, std::string> env;
        std::string target;
        std::string err;
    };
    const std::string outside = "zembrel-msg: not running inside a zembrel pane (ZEMBREL_ROLE/ZEMBREL_ROOT unset)\n";
    // Empty variables count as unset, role names are case-sensitive, and an instance with path
    // parts is turned down by name.
    const std::vector<Case> cases{
        {{{"ZEMBREL_ROOT", "/p"}}, "reviewer", outside},
        {{{"ZEMBREL_ROLE", ""}, {"ZEMBREL_ROOT", "/p"}}, "reviewer", outside},
        {{{"ZEMBREL_ROLE", "planner"}}, "reviewer", outside},
        {{{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ORIGIN_ROOT", ""}, {"ZEMBREL_ROOT", ""}}, "reviewer", outside},
        {{{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ROOT", "/p"}}, "Reviewer",
         "zembrel-msg: unknown role 'Reviewer' - expected one of " + roles + "\n"},
        {{{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ROOT", "/p"}}, "planner", "zembrel-msg: can't message your own role\n"},
        {{{"ZEMBREL_ROLE", "boss"}, {"ZEMBREL_ROOT", "/p"}}, "reviewer",
         "zembrel-msg: unknown role 'boss' in ZEMBREL_ROLE - expected one of " + roles + "\n"},
        {{{"ZEMBREL_ROLE", "planner"}, {"ZEMBREL_ROOT", "/p"}, {"ZEMBREL_INSTANCE", "../x"}}, "reviewer",
         "zembrel-msg: ZEMBREL_INSTANCE '../x' is not a workspace instance\n"},
    };
    for (const Case& c : cases) {
        // The world is shared by the cases, so the environment is replaced whole and the error
        // text emptied each time. The calls are left to gather, and one check after the loop
        // covers every case.
        world.env = c.env;
        world.err.str("");
        EXPECT_EQ(send({c.target, "hi"}), 1) << c.err;
        EXPECT_EQ(world.err.str(), c.err);
    }
    EXPECT_THAT(world.calls, IsEmpty());
}

TEST_F(MessageCommandTest, ErrorsOfTheBackendAreShownWithTheirKindAndUsageErrorsEndWithTwo) {
    // Makes obtaining the backend fail with this text, which is then printed with the kind of
    // error. The text holds single quotes, so it is shown in double ones.
    world.backend_error = "Unknown terminal backend 'x'";
    testing::LogCapture log;
    EXPECT_EQ(send({"reviewer", "hi"}), 1);
    EXPECT_EQ(world.err.str(), "zembrel-msg: failed to send: InvalidValue(\"Unknown terminal backend 'x'\")\n");
    EXPECT_EQ(log.count("zembrel-msg failed"), 1u);

    // An unknown template name fails only where a reveal needs it.
    world.backend_error.reset();
    world.err.str("");
    // The reviewer has no pane, so one must be revealed, and that is the step that needs the
    // template. With an open pane the bad name would go unnoticed.
    world.prepare = [](NotifyingBackend& backend) {
        backend.template_name = "gone";
        backend.role_panes = {{"planner", backend.first_pane()}};
    };
    EXPECT_EQ(send({"reviewer", "hi"}), 1);
    // The comparison ends after the template name, leaving the rest of the message open.
    EXPECT_THAT(world.err.str(), ::testing::StartsWith("zembrel-msg: failed to send: UnknownTemplate(\"Unknown template 'gone'"));

    // Usage errors leave the command as an exception carrying status 2, whereas failures to send
    // return 1.
    try {
        send({"reviewer", "hi", "surplus"});
        ADD_FAILURE() << "no usage error";
    } catch (const ExitRequest& exit) {
        EXPECT_EQ(exit.status, 2);
    }
    // The stream still holds the failure above, so the usage error is searched for within it.
    EXPECT_THAT(world.err.str(), ::testing::HasSubstr("zembrel-msg: error: unrecognized arguments: surplus\n"));
}

}  // namespace
}  // namespace zembrel::messaging
