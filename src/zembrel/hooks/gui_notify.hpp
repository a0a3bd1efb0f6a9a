// The client side of the GUI peer protocol: a desktop application that hosts agent panes may
// listen on a local socket and learn of every hook event. The peer sets ZEMBREL_SOCK (its
// endpoint), ZEMBREL_TOKEN and ZEMBREL_SESSION in the environment of the agents it hosts; this
// tool never sets them.
//
// One exchange per call: connect, send one request line, read one reply line, close.
//   request: {"v": 1, "token": T, "session": S, "role": R, "type": KIND, "payload": HOOK_INPUT}\n
//            (", " and ": " separators, ASCII only, so the line holds no raw line break)
//   reply:   one JSON line; accepted only as an object whose "ok" is exactly true.
// The peer is optional and may be absent, slow or broken: no failure ever reaches the caller. The
// waits are bounded: CONNECT_TIMEOUT_SECONDS to connect, then the kind's reply time-out for the
// send and for each single receive. Without all four variables a call does nothing at all.
//
// The peer must run as the same user: the token is a secret, so it is never sent to a socket
// whose other end belongs to someone else, and never logged.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::hooks::gui_notify {

using Json = nlohmann::ordered_json;
// Environment variables by name, standing in for the process environment.
using Env = std::map<std::string, std::string, std::less<>>;

inline constexpr int HOOK_PROTOCOL_VERSION = 1;
inline constexpr double CONNECT_TIMEOUT_SECONDS = 0.25;
inline constexpr double DEFAULT_RESPONSE_TIMEOUT_SECONDS = 2.0;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 1048576;
// "\\.\pipe\": a Windows named pipe endpoint (compared exactly, case included).
inline constexpr std::string_view WINDOWS_PIPE_PREFIX = "\\\\.\\pipe\\";

// The reply time-out of a kind: "hook.stop" 2.0, "hook.preToolUse" 0.75, "hook.observe" 0.4,
// any other kind DEFAULT_RESPONSE_TIMEOUT_SECONDS.
double response_timeout(std::string_view kind);

// The peer's accepted reply to one `kind` event carrying `payload`, or none: no peer named (one
// of ZEMBREL_SOCK, ZEMBREL_TOKEN, ZEMBREL_SESSION, ZEMBREL_ROLE unset or empty), unreachable,
// too slow, closed early, too long a reply, not JSON, or declined. Never throws. `env` stands in
// for the process environment when given.
std::optional<Json> request(std::string_view kind, const Json& payload, const Env* env = nullptr);

// request with the reply dropped.
void notify(std::string_view kind, const Json& payload, const Env* env = nullptr);

// True when `endpoint` begins with WINDOWS_PIPE_PREFIX.
bool _is_windows_pipe(std::string_view endpoint);

// The request line, line feed included.
std::string _request_line(std::string_view kind, const Json& payload, std::string_view token,
                          std::string_view session, std::string_view role);

// Receives at most `size` bytes; "" when the peer closed its end. Throws on a failure.
using Receive = std::function<std::string(std::size_t size)>;

// The bytes before the first line feed, read in chunks of at most 4096 bytes. Throws Error
// "closed before a full response arrived" when the stream ends first, and "response exceeded the
// size limit" as soon as more than MAX_RESPONSE_BYTES were received (checked before the line
// feed is looked for).
std::string _read_line(const Receive& receive);

// One exchange over the Unix-domain stream socket at `endpoint`: the reply line. Throws Error
// with the reason on any failure.
std::string _exchange_unix_socket(const std::string& endpoint, std::string_view request_line,
                                  double response_timeout);

}  // namespace zembrel::hooks::gui_notify
