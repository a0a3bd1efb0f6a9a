/*
 * Runs the server as a child process with a single initialize request and turns the outcome into a
 * flag with a version or a reason. The request is framed by the server's own message_line(). The
 * checks go from the outside in, and the first that fails decides the reason: start, timeout,
 * output, JSON, then the shape of the reply.
 */
#include "zembrel/mcp/self_test.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "zembrel/mcp/server.hpp"
#include "zembrel/mcp/session.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/platform/version.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

// Keeps a long stray output line from filling the reason.
std::string first_chars(const std::string& line) { return cut_code_points(line, 120); }

// Stripping first keeps trailing blank lines from being taken as the last line; blank text gives
// "".
std::string last_line(const std::string& text) {
    const std::vector<std::string> lines = pyfmt::splitlines(pyfmt::strip(text));
    return lines.empty() ? std::string() : lines.back();
}

}  // namespace

std::string verify_request_line() {
    Json client = Json::object();
    client["name"] = "zembrel-doctor";
    client["version"] = platform::VERSION;
    Json params = Json::object();
    params["protocolVersion"] = PROTOCOL_VERSION;
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(client);
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = "initialize";
    request["params"] = std::move(params);
    return message_line(request);
}

std::pair<bool, std::string> verify_server(double timeout) {
    return verify_server(platform::self_invocation::zembrel_binary_argv(), timeout);
}

std::pair<bool, std::string> verify_server(const std::vector<std::string>& prefix, double timeout) {
    std::vector<std::string> argv = prefix;
    argv.push_back("mcp");
    process::RunResult result;
    try {
        result = process::run(argv, {.input = verify_request_line(), .timeout = timeout});
    } catch (const OsError& error) {
        if (error.code() == ENOENT) return {false, "'" + argv.front() + "' not found - the zembrel binary is missing or misinstalled"};
        return {false, std::string("could not start: ") + error.what()};
    } catch (const std::exception& error) {
        return {false, std::string("could not start: ") + error.what()};
    }
    // Tested before the output: a child that answered but did not exit in time still fails.
    if (result.timed_out) return {false, "no response within " + pyfmt::fixed(timeout, 0) + "s"};
    const std::vector<std::string> lines = pyfmt::splitlines(pyfmt::strip(result.out));
    if (lines.empty()) {
        // The exit status matters only here, without output; a good reply passes whatever the
        // status.
        const std::string reason = last_line(result.err);
        if (!reason.empty()) return {false, reason};
        return {false, "exited " + std::to_string(result.returncode) + " with no output"};
    }
    const std::string& first = lines.front();
    // With exceptions switched off, bad JSON comes back as a discarded value instead of a throw.
    const Json answer = Json::parse(first, nullptr, false);
    if (answer.is_discarded()) return {false, "first line was not JSON: " + first_chars(first)};
    const auto reply = answer.is_object() ? answer.find("result") : answer.end();
    if (!answer.is_object() || reply == answer.end() || !reply->is_object()) {
        return {false, "unexpected reply: " + first_chars(first)};
    }
    const auto info = reply->find("serverInfo");
    if (info == reply->end() || !info->is_object()) return {false, "unexpected reply: " + first_chars(first)};
    const auto version = info->find("version");
    // A missing or non-text version still passes, with "" in its place.
    return {true, version != info->end() && version->is_string() ? version->get<std::string>() : std::string()};
}

}  // namespace zembrel::mcp
