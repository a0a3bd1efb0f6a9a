// The MCP session's answers, tool calls, progress notifications and cancellation, with the
// messages it writes captured as the lines the server would send.
#include "zembrel/mcp/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/mcp/server.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;

// Gives each test a session whose send callback stores messages instead of writing them to a
// stream. Tests feed request lines through handle(), move time on themselves with run_due(), and
// read the replies back with take().
class McpSession : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();
    std::vector<std::string> sent;
    // The callback captures this and appends to sent, so sent has to be declared before session:
    // members are built in order and destroyed in reverse, and the vector then outlives the
    // session that writes to it.
    Session session{{.root = root, .pid = 77, .send = [this](const Json& message) { sent.push_back(message_line(message)); }}};

    void handle(const std::string& line) { session.handle(Json::parse(line)); }
    // Taking the lines also empties the buffer, so an expectation sees just what was sent since
    // the previous take().
    std::vector<std::string> take() { return std::exchange(sent, {}); }
    // Makes a role look live by recording this test process's own id, with a log that holds one
    // text event. The log path is put into the state before the state is saved, since a follower
    // finds the log through it.
    void running_worker(const std::string& role) {
        headless::WorkerState state{.pid = ::getpid(), .status = "running", .started_at = clock::real().wall()};
        state.log = headless::_log_path(root, "", role, 1);
        files::write_text(*state.log,
                          R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "busy"}]}})"
                          "\n");
        headless::save_state(root, "", role, state);
    }
    std::string lock_path() const { return (sandbox.root() / "state").string(); }
};

// Eleven messages go in and seven answers come out, in order of arrival. The four silent ones are
// the two notifications, the message with neither id nor method, and the unknown method without an
// id.
TEST_F(McpSession, TheProtocolsOwnRequestsAreAnsweredAtOnce) {
    // The version asked for is not echoed: the answer names 2025-06-18 whatever the client's
    // 1999-01-01 says.
    handle(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "1999-01-01"}})");
    // A string id comes back as a string, so the client can match the answer to its request.
    handle(R"({"jsonrpc": "2.0", "id": "abc", "method": "ping"})");
    handle(R"({"jsonrpc": "2.0", "id": 3, "method": "resources/list"})");
    handle(R"({"jsonrpc": "2.0", "id": 4, "method": "prompts/list"})");
    handle(R"({"jsonrpc": "2.0", "id": 5, "method": "templates/list"})");
    handle(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
    // The notifications/ prefix decides here: even with an id, and with a name nobody knows, no
    // answer is sent.
    handle(R"({"jsonrpc": "2.0", "id": 6, "method": "notifications/whatever"})");
    // With an id but no method the sender is waiting for something, so it gets the
    // method-not-found error, with None in place of the name.
    handle(R"({"jsonrpc": "2.0", "id": 7})");
    handle(R"({"jsonrpc": "2.0"})");
    handle(R"({"jsonrpc": "2.0", "method": "unknown/thing"})");
    // A known request without an id is still answered, with a null id, unlike the unknown method
    // just before it.
    handle(R"({"method": "ping"})");
    // The whole text is compared, including the space after each colon and comma and the closing
    // newline that separates messages on the wire.
    EXPECT_THAT(take(), ElementsAre(
        "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"protocolVersion\": \"2025-06-18\", \"capabilities\": "
        "{\"tools\": {\"listChanged\": false}}, \"serverInfo\": {\"name\": \"zembrel\", \"version\": \"1.0.10\"}}}\n",
        "{\"jsonrpc\": \"2.0\", \"id\": \"abc\", \"result\": {}}\n",
        "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": {\"resources\": []}}\n",
        "{\"jsonrpc\": \"2.0\", \"id\": 4, \"result\": {\"prompts\": []}}\n",
        "{\"jsonrpc\": \"2.0\", \"id\": 5, \"error\": {\"code\": -32601, \"message\": \"method not found: templates/list\"}}\n",
        "{\"jsonrpc\": \"2.0\", \"id\": 7, \"error\": {\"code\": -32601, \"message\": \"method not found: None\"}}\n",
        "{\"jsonrpc\": \"2.0\", \"id\": null, \"result\": {}}\n"));
}

TEST_F(McpSession, ToolsAreListedDispatchFirstWithTheirSchemas) {
    handle(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})");
    const Json answer = Json::parse(take().at(0));
    const Json& tools = answer["result"]["tools"];
    // The size is asserted rather than expected because the lines below index both entries.
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["name"], "dispatch");
    EXPECT_EQ(tools[1]["name"], "follow");
    std::vector<std::string> keys;
    for (const auto& [key, value] : tools[0]["inputSchema"]["properties"].items()) {
        keys.push_back(key);
        EXPECT_EQ(value["type"], "string");
    }
    // The order matters as well as the set: the keys are not alphabetical, so this also holds the
    // Json type to keeping properties in the order they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"role", "prompt", "tier", "model", "effort", "why", "size"}));
    EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"role", "prompt"}));
    EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array());
    // dump() writes compact JSON, without the spaces that message_line() puts into sent messages.
    EXPECT_EQ(tools[1]["inputSchema"].dump(), R"({"type":"object","properties":{"role":{"type":"string","description":"Optional role to follow."}},"required":[]})");
}

// Two kinds of failure are kept apart. A tool that fails gives an ordinary result marked isError,
// while a request that cannot be handled gives a JSON-RPC error with code -32603.
TEST_F(McpSession, AFailedToolCallIsAnErrorResultAndAFailedHandlerAnErrorAnswer) {
    LogCapture logs;
    handle(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "nope"}})");
    handle(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "dispatch", "arguments": {"role": "reviewer"}}})");
    // With no arguments at all the missing role is reported, not the missing prompt, so role is
    // looked up first.
    handle(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "dispatch"}})");
    handle(R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "follow", "arguments": "x"}})");
    EXPECT_TRUE(take().empty());  // calls answer when they run
    // Params that are not an object fail while the message is being handled, before a call is
    // queued, so the error is there without run_due().
    handle(R"({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": [1]})");
    handle(R"({"jsonrpc": "2.0", "id": 6, "method": 42})");
    // The raw strings use the delimiter J because the expected text itself contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_THAT(take(), ElementsAre(HasSubstr(R"J("id": 5, "error": {"code": -32603, "message": "TypeError('params must be an object')"})J"),
                                    HasSubstr(R"("id": 6, "error": {"code": -32603)")));
    EXPECT_EQ(logs.count("mcp: handler failed for 'tools/call'"), 1u);
    // Runs the four waiting calls. Their results come out in the order the calls arrived.
    session.run_due(100);
    const std::string failed = R"(, "isError": true}})";
    EXPECT_THAT(take(), ElementsAre(
        R"J({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", "text": "[hub] nope failed: ValueError('unknown tool: nope')"}])J" + failed + "\n",
        R"J({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "[hub] dispatch failed: KeyError('prompt')"}])J" + failed + "\n",
        R"J({"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": "[hub] dispatch failed: KeyError('role')"}])J" + failed + "\n",
        HasSubstr(R"J("id": 4, "result": {"content": [{"type": "text", "text": "[hub] follow failed: TypeError()J")));
    EXPECT_EQ(logs.count("mcp: tool 'nope' failed"), 1u);
    // A call that failed must leave the in-flight set too, or it would be polled again.
    EXPECT_EQ(session.in_flight(), 0u);
}

TEST_F(McpSession, FollowOnAnEmptyWorkspaceAnswersWithoutProgress) {
    // The call has no id yet still runs and is answered with a null id. Its progress token goes
    // unused, as there is no worker to report on.
    handle(R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "follow", "_meta": {"progressToken": 1}}})");
    session.run_due(100);
    EXPECT_THAT(take(), ElementsAre(R"({"jsonrpc": "2.0", "id": null, "result": {"content": [{"type": "text", "text": "No headless workers found for this workspace yet."}]}})"
                                    "\n"));
}

// Three calls follow the same worker, told apart by id and token. Their progress counters are
// separate, and cancelling one leaves the others in flight.
TEST_F(McpSession, ProgressIsNumberedPerCallAndACancelledCallNeverAnswers) {
    running_worker("implementer");
    handle(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "follow", "_meta": {"progressToken": 7}}})");
    // An empty string is still a token: this call reports progress, while the next one, without a
    // token, reports none.
    handle(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "follow", "arguments": {"role": "implementer"}, "_meta": {"progressToken": ""}}})");
    handle(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "follow"}})");
    // Calls that have not run yet are due at once, shown as minus infinity. The fallback 1e9 makes
    // a missing due time fail the comparison.
    EXPECT_EQ(session.next_due().value_or(1e9), -std::numeric_limits<double>::infinity());
    session.run_due(100);
    const std::vector<std::string> lines = take();
    // Two calls with a token send two lines each, a heading and then the heading with the latest
    // event, so 2 x 2 = 4. The third call adds nothing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], HasSubstr(R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": 7, "progress": 1, "message": "\ud83d\udee0\ufe0f\u25cf \u00b7 4/5 \u00b7 implementer)"));
    EXPECT_THAT(lines[1], HasSubstr(R"("progressToken": 7, "progress": 2, "message": ")"));
    EXPECT_THAT(lines[1], HasSubstr(R"(\ud83d\udcad busy")"));
    EXPECT_THAT(lines[2], HasSubstr(R"("progressToken": "", "progress": 1,)"));
    EXPECT_THAT(lines[3], HasSubstr(R"("progressToken": "", "progress": 2,)"));
    // After a run at 100 the live calls are polled again a quarter of a second later, 100 + 0.25.
    EXPECT_EQ(session.next_due(), 100.25);
    // The dispatch lock exists while calls are following; the check after cancel_all() shows it
    // released.
    EXPECT_TRUE(headless::read_dispatch_lock(root, ""));

    handle(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1, "reason": "Esc"}})");
    handle(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}})");
    // Ids are compared with their type, so the string "2" does not cancel the call whose id is the
    // number 2. The repeated cancellation before it and the one without params after it have no
    // effect either.
    handle(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "2"}})");
    handle(R"({"jsonrpc": "2.0", "method": "notifications/cancelled"})");
    // Of the three calls just id 1 was cancelled, 3 - 1 = 2.
    EXPECT_EQ(session.in_flight(), 2u);
    session.cancel_all();
    EXPECT_EQ(session.in_flight(), 0u);
    // Cancelled calls end silently: neither the single cancellation nor cancel_all() sends a
    // result or an error.
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(headless::read_dispatch_lock(root, ""));
    // The worker was left alone.
    EXPECT_EQ(headless::load_state(root, "", "implementer").status, "running");
}

}  // namespace
}  // namespace zembrel::mcp
