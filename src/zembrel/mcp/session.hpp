// The MCP server's request handler: one per server process, handed every decoded message in
// order of arrival. It answers the handshake and the listings itself and offers two tools,
// `dispatch` and `follow`. A tool call is only registered by `handle`; its start and its polls
// run from the server's loop through `run_due`, between the reading of further messages, so
// that pings, new calls and `notifications/cancelled` are answered while a call streams. Each
// call's progress lines become `notifications/progress` when the client gave a progress token.
// A cancelled call, or one still running at the end of input, sends nothing; its dispatch lock
// is removed and its workers keep running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/mcp/tools.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::mcp {

using Json = nlohmann::ordered_json;
// Writes one message as one line.
using Send = std::function<void(const Json&)>;

inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";

// The tool list of `tools/list`: dispatch, then follow, with their input schemas.
const Json& TOOL_SCHEMAS();

// A failure whose kind the client sees by name ("KeyError('prompt')").
class ToolFailure : public std::runtime_error {
public:
    ToolFailure(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// "<kind>('<message>')": how a failure is named in an error answer or a failed call's text.
std::string failure_representation(const std::exception& error);

struct SessionOptions {
    std::string root;
    std::optional<std::string> instance{};
    long long pid = 0;
    Send send;
    // The backend of dispatches; none: backends::get_backend().
    std::function<std::unique_ptr<backends::TerminalBackend>()> get_backend{};
    // Wall clock of the dispatch lock's heartbeat; none: the real one.
    clock::Clock* lock_clock = nullptr;
};

class Session {
public:
    explicit Session(SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Deals with one decoded message: answers it, registers a tool call, cancels one, or ignores
    // it. A failure is logged and, for a request with an id, answered with error -32603.
    void handle(const Json& message);
    // Starts or polls every call due at clock reading `now` (a new call is due at once; a
    // streaming one PROGRESS_COALESCE_SECONDS after its last poll).
    void run_due(double now);
    // When the next call is due; none when none is in flight.
    std::optional<double> next_due() const;
    // Cancels every call in flight.
    void cancel_all();
    std::size_t in_flight() const { return calls_.size(); }

private:
    struct Call;

    void reply(const Json& id, Json result);
    void error(const Json& id, int code, const std::string& message);
    void start_call(const Json& message);
    void cancel(const Json& request_id);
    ToolStart invoke(Call& call, double now);
    // Runs one step of the call; true when it has ended.
    bool step(Call& call, double now);
    void end_stream(Call& call);

    SessionOptions options_;
    std::vector<std::unique_ptr<Call>> calls_;
};

}  // namespace zembrel::mcp
