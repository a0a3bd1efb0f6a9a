// The GUI peer client against a real Unix socket served by a thread of the test.
#include "zembrel/hooks/gui_notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/gui_peer.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::hooks::gui_notify {
namespace {

using testing::GuiPeer;
using ::testing::HasSubstr;

// Base of the tests here: socket_path() lies inside the sandbox directory, and both the peer and
// the variables handed to request() are built from it, so the two meet on one socket.
class GuiNotifyTest : public testing::SandboxTest {
protected:
    std::string socket_path() const { return (sandbox.root() / "gui.sock").string(); }
    Env env() const {
        return {{"ZEMBREL_SOCK", socket_path()}, {"ZEMBREL_TOKEN", "s3cret"}, {"ZEMBREL_SESSION", "sess-1"},
                {"ZEMBREL_ROLE", "planner"}};
    }
    // The accented letter and the line feed are there on purpose: both must leave as escapes, or
    // the request would no longer be one line of ASCII.
    const Json payload{{"hook_event_name", "Notification"}, {"message", "caf\u00e9\nline"}};
    // Kept as a member because request() takes a pointer to the variables; env() can run here
    // since the sandbox of the base class is built first.
    const Env vars = env();
};

TEST_F(GuiNotifyTest, ThePeerReceivesExactlyOneRequestLine) {
    GuiPeer peer(socket_path(), "{\"ok\": true, \"stdout\": \"x\"}\n");
    // The longest reply time-out, so a test thread slowed by load still answers in time.
    const std::optional<Json> reply = request("hook.stop", payload, &vars);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["stdout"], "x");
    ASSERT_EQ(peer.requests().size(), 1u);
    // The comparison is by text and not by parsed value, so it also fixes the order of the keys
    // and the blanks after colons and commas. The line feed inside the message appears as a
    // backslash and n, so it cannot end the request early.
    EXPECT_EQ(peer.requests()[0],
              "{\"v\": 1, \"token\": \"s3cret\", \"session\": \"sess-1\", \"role\": \"planner\", \"type\": "
              "\"hook.stop\", \"payload\": {\"hook_event_name\": \"Notification\", \"message\": "
              "\"caf\\u00e9\\nline\"}}");
}

TEST_F(GuiNotifyTest, OnlyAnObjectWithOkExactlyTrueIsAccepted) {
    struct Case {
        std::string reply;
        bool accepted;
    };
    // Truthy values are not enough: the number 1 and the string "true" are refused. Blanks around
    // the object and a carriage return do no harm, and bytes behind the first line feed are not
    // looked at.
    const std::vector<Case> cases{
        {"{\"ok\": true}\nmore bytes after the line", true},
        {"  {\"ok\": true} \r\n", true},
        {"{\"ok\": 1}\n", false},
        {"{\"ok\": \"true\"}\n", false},
        {"{\"stdout\": \"x\"}\n", false},
        {"true\n", false},
        {"[{\"ok\": true}]\n", false},
        {"\n", false},
        {"{\"ok\": tr", false},  // closed before the line feed
    };
    for (const Case& c : cases) {
        GuiPeer peer(socket_path(), c.reply);
        EXPECT_EQ(request("hook.stop", payload, &vars).has_value(), c.accepted) << c.reply;
        // One connection even for a refused reply: a refusal is not followed by a second try.
        EXPECT_EQ(peer.connections(), 1) << c.reply;
    }
}

TEST_F(GuiNotifyTest, FailuresAreDebugRecordsThatNeverShowTheToken) {
    testing::LogCapture logs;
    {
        // Each peer lives in a block of its own because both use the same path, and the third call
        // below needs that path without a peer.
        GuiPeer peer(socket_path(), "{\"ok\": tr");
        EXPECT_FALSE(request("hook.stop", payload, &vars));
    }
    {
        GuiPeer peer(socket_path(), "[1]\n");
        EXPECT_FALSE(request("hook.stop", payload, &vars));
    }
    EXPECT_FALSE(request("hook.observe", payload, &vars));  // nobody listens
    const std::vector<std::string> lines = logs.lines;
    ASSERT_EQ(lines.size(), 3u);
    // "Unreachable" covers a reply that never became a whole line; "declined" in the next record
    // means a whole line came but was not an accepted object.
    EXPECT_EQ(lines[0], "zembrel-gui unreachable for hook.stop: closed before a full response arrived");
    EXPECT_EQ(lines[1], "zembrel-gui declined hook.stop: [1]");
    EXPECT_THAT(lines[2], HasSubstr("zembrel-gui unreachable for hook.observe: "));
    for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(GuiNotifyTest, RepliesAreCutOffPastOneMebibyte) {
    // A line of MAX_RESPONSE_BYTES - 1 bytes and its line feed fit exactly; one byte more does not.
    const std::string fits = "\"" + std::string(MAX_RESPONSE_BYTES - 3, 'a') + "\"\n";
    ASSERT_EQ(fits.size(), MAX_RESPONSE_BYTES);
    // The second reply swaps the opening quote of the first for a quote and one more letter, which
    // makes it MAX_RESPONSE_BYTES + 1 bytes long.
    struct Case {
        std::string reply;
        bool reaches_the_parser;
    };
    // A string is valid JSON but no accepted reply: "declined" shows the line was read whole.
    for (const Case& c : {Case{fits, true}, Case{"\"a" + fits.substr(1), false}}) {
        testing::LogCapture logs;
        GuiPeer peer(socket_path(), c.reply);
        EXPECT_FALSE(request("hook.stop", payload, &vars));
        // Both replies are refused, so the return value cannot tell them apart; the wording of the
        // single log record does.
        ASSERT_EQ(logs.lines.size(), 1u);
        if (c.reaches_the_parser) {
            EXPECT_THAT(logs.lines[0], HasSubstr("declined"));
        } else {
            EXPECT_EQ(logs.lines[0], "zembrel-gui unreachable for hook.stop: response exceeded the size limit");
        }
    }
}

TEST_F(GuiNotifyTest, ASilentPeerIsLeftAfterTheReplyTimeOut) {
    GuiPeer peer(socket_path(), "", /*silent=*/true);
    // Of the time-outs checked below, hook.observe has the shortest, which keeps this wait to
    // about 0.4 seconds.
    EXPECT_FALSE(request("hook.observe", payload, &vars));
    // The request was sent whole before the wait began, so giving up on the reply does not mean
    // the peer saw nothing.
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(response_timeout("hook.observe"), 0.4);
    EXPECT_EQ(response_timeout("hook.preToolUse"), 0.75);
    EXPECT_EQ(response_timeout("hook.stop"), 2.0);
    // A name without a time-out of its own gets the same 2.0 seconds as hook.stop.
    EXPECT_EQ(response_timeout("hook.other"), 2.0);
}

TEST_F(GuiNotifyTest, NoConnectionWithoutAllFourVariables) {
    // This reply would be accepted, so a false result below comes from the variables and not from
    // the peer.
    GuiPeer peer(socket_path(), "{\"ok\": true}\n");
    for (const char* missing : {"ZEMBREL_SOCK", "ZEMBREL_TOKEN", "ZEMBREL_SESSION", "ZEMBREL_ROLE"}) {
        // A fresh copy each time, so exactly one variable is lacking; it is tried first as empty
        // and then as absent, and both must count as missing.
        Env partial = env();
        partial[missing] = "";
        EXPECT_FALSE(request("hook.observe", payload, &partial)) << missing;
        partial.erase(missing);
        EXPECT_FALSE(request("hook.observe", payload, &partial)) << missing;
    }
    EXPECT_EQ(peer.connections(), 0);
    // The process environment is the default; the sandbox leaves it without a peer.
    notify("hook.observe", payload);
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(GuiNotifyTest, WindowsPipeNamesAreRecognisedExactly) {
    // The prefix is compared with its case: the same name with PIPE in capitals is not recognised.
    EXPECT_TRUE(_is_windows_pipe("\\\\.\\pipe\\zembrel-gui"));
    EXPECT_FALSE(_is_windows_pipe("\\\\.\\PIPE\\zembrel-gui"));
    EXPECT_FALSE(_is_windows_pipe("/tmp/gui.sock"));
    Env pipe = env();
    pipe["ZEMBREL_SOCK"] = "\\\\.\\pipe\\zembrel-gui";
    // A pipe name in ZEMBREL_SOCK makes the request fail quietly with no reply, not with an
    // exception.
    EXPECT_FALSE(request("hook.observe", payload, &pipe));
}

TEST_F(GuiNotifyTest, ReadLineStopsAtTheFirstLineFeedAcrossChunks) {
    // The line is spread over three chunks and its line feed opens the third, so the result is the
    // first two joined, and "rest" is dropped.
    std::deque<std::string> chunks{"{\"ok\"", ": true}", "\nrest"};
    // Stands in for the socket: it ignores the size asked for, and once the chunks are used up it
    // returns an empty string, which means the end of the input.
    const Receive from_chunks = [&](std::size_t) {
        std::string next = chunks.empty() ? std::string() : chunks.front();
        if (!chunks.empty()) chunks.pop_front();
        return next;
    };
    EXPECT_EQ(_read_line(from_chunks), "{\"ok\": true}");
    // The lambda holds chunks by reference, so refilling the deque is enough. After the one chunk
    // comes the empty string, and an end without a line feed must throw.
    chunks = {"{\"ok\""};
    EXPECT_THROW(_read_line(from_chunks), Error);
}

}  // namespace
}  // namespace zembrel::hooks::gui_notify
