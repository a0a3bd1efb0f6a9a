/*
 * Sends one JSON line to a peer on a Unix socket and reads one JSON line back, on behalf of the
 * hooks. request() takes the endpoint and credentials from the environment, builds the line, and
 * hands it to _exchange_unix_socket, which connects, checks who owns the other end, sends, and
 * reads up to the first line feed. The socket is non-blocking, so each step first waits in poll
 * with a time limit. Failures below request() travel as exceptions, and it turns those raised
 * during the exchange into an empty result plus a debug line, so an absent or slow peer does not
 * fail the hook.
 */
#include "zembrel/hooks/gui_notify.hpp"

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::hooks::gui_notify {

namespace {

constexpr std::size_t kChunk = 4096;

const log::Logger& logger() {
    static const log::Logger instance("zembrel.gui_notify");
    return instance;
}

// The variable's value, or "" when it is unset.
std::string lookup(const Env* env, const char* name) {
    // A given `env` replaces the process environment entirely: a name it lacks reads as empty,
    // with no fallback to getenv.
    if (env != nullptr) {
        const auto found = env->find(name);
        return found == env->end() ? std::string() : found->second;
    }
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

[[noreturn]] void fail(std::string_view reason) { throw Error(std::string(reason)); }

[[noreturn]] void fail_errno(int err) { fail(std::strerror(err)); }

// Rounds up so that a tiny positive wait does not become 0, which would make poll return at once:
// 0.75 s gives 750, 0.0001 s gives 1.
int milliseconds(double seconds) { return static_cast<int>(std::ceil(seconds * 1000.0)); }

// Waits until `fd` is ready for `events`; throws "timed out" after `seconds`.
void wait_for(int fd, short events, double seconds) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    while (true) {
        const int ready = ::poll(&entry, 1, milliseconds(seconds));
        if (ready > 0) return;
        // The text ends up in request()'s debug line, as does that of every other failure in the
        // exchange.
        if (ready == 0) fail("timed out");
        if (errno != EINTR) fail_errno(errno);
    }
}

// The uid of the process at the other end of a connected Unix socket; none when the system
// cannot tell.
std::optional<uid_t> peer_uid(int fd) {
#if defined(SO_PEERCRED)
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) return credentials.uid;
    return std::nullopt;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) == 0) return uid;
    return std::nullopt;
#endif
}

void connect_socket(int fd, const std::string& endpoint) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too: the copy below adds no terminator and
    // relies on one zeroed byte remaining after it.
    if (endpoint.size() >= sizeof address.sun_path) fail("AF_UNIX path too long");
    std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail_errno(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
    // An interrupted connect carries on in the background just like one in progress, so both are
    // waited for rather than retried.
    if (errno != EINPROGRESS && errno != EINTR) fail_errno(errno);
    wait_for(fd, POLLOUT, CONNECT_TIMEOUT_SECONDS);
    // A socket also becomes writable when its connect has failed; only SO_ERROR tells the two
    // outcomes apart.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) fail_errno(errno);
    if (error != 0) fail_errno(error);
}

void send_all(int fd, std::string_view data, double timeout) {
#if defined(MSG_NOSIGNAL)
    constexpr int kFlags = MSG_NOSIGNAL;  // a peer that hung up must not kill the hook with SIGPIPE
#else
    constexpr int kFlags = 0;
#endif
    while (!data.empty()) {
        wait_for(fd, POLLOUT, timeout);
        const ssize_t sent = ::send(fd, data.data(), data.size(), kFlags);
        if (sent < 0) {
            // Readiness can be gone by the time of the send, so these errors lead back to the wait
            // instead of ending the exchange.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            fail_errno(errno);
        }
        // A send may take only part of the data; the loop goes on with the rest until nothing is
        // left.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

double response_timeout(std::string_view kind) {
    // The limit applies to each wait for the socket, not to the exchange as a whole, so a reply
    // arriving in pieces can take longer in total.
    if (kind == "hook.stop") return 2.0;
    if (kind == "hook.preToolUse") return 0.75;
    if (kind == "hook.observe") return 0.4;
    return DEFAULT_RESPONSE_TIMEOUT_SECONDS;
}

bool _is_windows_pipe(std::string_view endpoint) { return endpoint.starts_with(WINDOWS_PIPE_PREFIX); }

std::string _request_line(std::string_view kind, const Json& payload, std::string_view token,
                          std::string_view session, std::string_view role) {
    Json message = Json::object();
    message["v"] = HOOK_PROTOCOL_VERSION;
    message["token"] = token;
    message["session"] = session;
    message["role"] = role;
    message["type"] = kind;
    message["payload"] = payload;
    return json_out::dump(message, json_out::Style::spaced) + "\n";
}

std::string _read_line(const Receive& receive) {
    std::string buffer;
    std::size_t searched = 0;
    while (true) {
        const std::string chunk = receive(kChunk);
        // An empty chunk means end of stream: a partial line without its line feed is an error,
        // not a short reply.
        if (chunk.empty()) fail("closed before a full response arrived");
        buffer += chunk;
        // The limit counts everything received, so a line feed in the chunk that passes it does
        // not save the reply.
        if (buffer.size() > MAX_RESPONSE_BYTES) fail("response exceeded the size limit");
        const std::size_t newline = buffer.find('\n', searched);
        // The line feed and anything received after it are dropped.
        if (newline != std::string::npos) return buffer.substr(0, newline);
        // Bytes already searched hold no line feed, so the next search starts at the new chunk:
        // after a first chunk of 4096 bytes, at offset 4096.
        searched = buffer.size();
    }
}

std::string _exchange_unix_socket(const std::string& endpoint, std::string_view request_line,
                                  double response_timeout) {
    files::Fd connection(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!connection) fail_errno(errno);
    ::fcntl(connection.get(), F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    connect_socket(connection.get(), endpoint);
    // The request carries the peer's token: a socket that another user put in the peer's place
    // must not learn it.
    const std::optional<uid_t> uid = peer_uid(connection.get());
    // This must stay ahead of send_all. A uid that cannot be determined is refused like a foreign
    // one.
    if (!uid || *uid != ::geteuid()) fail("the peer does not run as this user");
    send_all(connection.get(), request_line, response_timeout);
    const int fd = connection.get();
    return _read_line([fd, response_timeout](std::size_t size) {
        std::string chunk(size, '\0');
        while (true) {
            wait_for(fd, POLLIN, response_timeout);
            const ssize_t got = ::recv(fd, chunk.data(), size, 0);
            if (got >= 0) {
                // Zero bytes received give an empty chunk, which _read_line takes as the peer
                // having closed.
                chunk.resize(static_cast<std::size_t>(got));
                return chunk;
            }
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) fail_errno(errno);
        }
    });
}

std::optional<Json> request(std::string_view kind, const Json& payload, const Env* env) {
    const std::string endpoint = lookup(env, "ZEMBREL_SOCK");
    const std::string token = lookup(env, "ZEMBREL_TOKEN");
    const std::string session = lookup(env, "ZEMBREL_SESSION");
    const std::string role = lookup(env, "ZEMBREL_ROLE");
    // Without all four values there is no peer to talk to, and the call ends before any socket is
    // opened or debug line written.
    if (endpoint.empty() || token.empty() || session.empty() || role.empty()) return std::nullopt;
    const std::string line = _request_line(kind, payload, token, session, role);
    // Asked once up front so that the reply is rendered as text only when the line will be logged.
    const bool debug = logger().enabled_for(log::Level::debug);
    try {
        // The tool runs on macOS and Linux: a Windows pipe name is no endpoint there, and opening
        // it as a file would write the token into the working directory.
        if (_is_windows_pipe(endpoint)) fail("Windows named pipes are not available on this system");
        const std::string reply_line = _exchange_unix_socket(endpoint, line, response_timeout(kind));
        const Json reply = Json::parse(reply_line);
        const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
        // Only a boolean true counts as acceptance; a missing "ok", the number 1 or the string
        // "true" is logged as declined.
        if (reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
        if (debug) logger().debug("zembrel-gui declined " + std::string(kind) + ": " + json_values::py_repr(reply));
    } catch (const std::exception& error) {
        if (debug) logger().debug("zembrel-gui unreachable for " + std::string(kind) + ": " + error.what());
    }
    return std::nullopt;
}

// The reply is dropped, but the call still waits for it, within the limits for `kind`.
void notify(std::string_view kind, const Json& payload, const Env* env) { request(kind, payload, env); }

}  // namespace zembrel::hooks::gui_notify
