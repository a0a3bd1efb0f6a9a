// Does the tool's own MCP server start and answer? `<self> mcp` is run with one initialize
// request and the end of input, and its first output line judged. Used by the hub's entry check
// (the workspace build) and the doctor. Never throws for anything the child does.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zembrel::mcp {

inline constexpr double VERIFY_TIMEOUT_SECONDS = 10.0;

// The request line sent (with its line feed).
std::string verify_request_line();

// (true, the version the server reported, "" without one), or (false, the reason):
//   "'<program>' not found - the zembrel binary is missing or misinstalled"
//   "no response within <timeout, no decimals>s"
//   "could not start: <error>"
//   the last line of its standard error, or "exited <status> with no output", for no output
//   "first line was not JSON: <first 120 characters>"
//   "unexpected reply: <first 120 characters>" (not a result holding a "serverInfo" object)
std::pair<bool, std::string> verify_server(double timeout = VERIFY_TIMEOUT_SECONDS);
// The same against the program `argv` (to which "mcp" is appended).
std::pair<bool, std::string> verify_server(const std::vector<std::string>& argv, double timeout);

}  // namespace zembrel::mcp
