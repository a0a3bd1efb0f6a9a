// `zembrel mcp`: the Model Context Protocol server of a hub workspace, which the entry agent
// starts as a child and talks JSON-RPC 2.0 with over standard input and output, one message per
// line. Standard output carries nothing but those lines (ASCII JSON, ", " and ": " separators,
// flushed one by one); logging goes to standard error.
//
// One thread reads standard input, a line at a time: it reads the next line only after the one
// before has been handled. The main thread handles each line and, between lines, runs the tool
// calls that are due (session.hpp), waiting for whichever comes first: a line, or the next poll.
// At the end of input every call still running is cancelled (no answer; its dispatch lock
// removed) and the server returns; the headless workers keep running.
#pragma once

#include <optional>
#include <string>

#include "zembrel/mcp/session.hpp"

namespace zembrel::mcp {

// The longest request line the server reads (bytes, line feed excluded); a longer one is dropped
// unread as it arrives and answered with a JSON-RPC error (id null): a client cannot make the
// server hold an unbounded line in memory.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} << 20;
// The JSON-RPC error code of that answer.
inline constexpr int INVALID_REQUEST = -32600;

struct ServeOptions {
    std::string root;
    std::optional<std::string> instance{};
    long long pid = 0;
    int in_fd = 0;
    int out_fd = 1;
    // The dispatches' backend; none: backends::get_backend().
    std::function<std::unique_ptr<backends::TerminalBackend>()> get_backend{};
    std::size_t max_line_bytes = MAX_LINE_BYTES;
};

// Serves until the input ends. A line that is not valid UTF-8 ends the serving with InvalidValue
// (calls cancelled first); a failed write of an answer ends it with OsError.
void serve(const ServeOptions& options);

// The process entry of `zembrel mcp`: logging as "LEVEL:name:message" at WARNING to standard
// error, root from ZEMBREL_ROOT (else the working directory), instance from ZEMBREL_INSTANCE
// (none when unset or empty), then serve on standard input and output.
void run();

// One message as the server writes it: spaced JSON, ASCII only, then a line feed.
std::string message_line(const Json& message);

}  // namespace zembrel::mcp
