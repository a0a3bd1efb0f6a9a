#include "zembrel/mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/mcp/logger.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

// What the reader thread hands over: one line at a time, then the end of input.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> line{};  // waiting to be taken
    bool oversized = false;             // the line waiting was longer than the bound; dropped
    bool busy = false;                  // a line handed over and not yet handled
    bool ended = false;
    std::optional<std::string> failure{};  // a read error
};

// Reads lines from `fd` and hands each over once the one before has been taken. A line longer
// than `max_line` bytes is not kept: its bytes are dropped as they arrive, up to its line feed,
// and an empty line marked oversized is handed over in its place.
void read_lines(int fd, std::shared_ptr<Inbox> inbox, std::size_t max_line) {
    std::string pending;
    bool dropping = false;  // inside a line already known to be too long
    char buffer[65536];
    const auto hand_over = [&](std::string line, bool oversized) {
        std::unique_lock lock(inbox->mutex);
        inbox->changed.wait(lock, [&] { return !inbox->busy; });
        inbox->line = std::move(line);
        inbox->oversized = oversized;
        inbox->busy = true;
        inbox->changed.notify_all();
    };
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const std::string text = OsError(errno, "read", "<stdin>").what();
            std::lock_guard lock(inbox->mutex);
            inbox->failure = text;
            inbox->changed.notify_all();
            return;
        }
        if (got == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        if (dropping) {
            const std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos) continue;
            dropping = false;
            hand_over(std::string(), true);
            chunk.remove_prefix(end + 1);
        }
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::size_t length = end - start;
            if (length > max_line) {
                hand_over(std::string(), true);
            } else {
                hand_over(pending.substr(start, length + 1), false);
            }
        }
        pending.erase(0, start);
        if (pending.size() > max_line) {
            // Never held whole: the rest of this line is dropped as it comes.
            pending.clear();
            pending.shrink_to_fit();
            dropping = true;
        }
    }
    if (dropping) {
        hand_over(std::string(), true);
    } else if (!pending.empty()) {
        hand_over(std::move(pending), false);
    }
    std::unique_lock lock(inbox->mutex);
    inbox->changed.wait(lock, [&] { return !inbox->busy; });
    inbox->ended = true;
    inbox->changed.notify_all();
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string message_line(const Json& message) { return json_out::dump(message, json_out::Style::spaced) + "\n"; }

void serve(const ServeOptions& options) {
    std::mutex write_lock;
    const Send send = [&](const Json& message) {
        const std::string line = message_line(message);
        std::lock_guard lock(write_lock);
        files::write_all(options.out_fd, line, "<stdout>");
    };
    Session session({.root = options.root,
                     .instance = options.instance,
                     .pid = options.pid,
                     .send = send,
                     .get_backend = options.get_backend});
    auto inbox = std::make_shared<Inbox>();
    std::thread reader(read_lines, options.in_fd, inbox, options.max_line_bytes);
    bool reader_done = false;
    try {
        for (;;) {
            session.run_due(wall_now());
            std::optional<std::string> line;
            bool oversized = false;
            {
                std::unique_lock lock(inbox->mutex);
                const auto ready = [&] { return inbox->line || inbox->ended || inbox->failure; };
                if (const std::optional<double> due = session.next_due()) {
                    const double wait = std::max(0.0, *due - wall_now());
                    inbox->changed.wait_for(lock, std::chrono::duration<double>(wait), ready);
                } else {
                    inbox->changed.wait(lock, ready);
                }
                if (inbox->failure) throw InvalidValue("reading standard input failed: " + *inbox->failure);
                if (inbox->line) {
                    line = std::move(inbox->line);
                    oversized = inbox->oversized;
                    inbox->line.reset();
                } else if (inbox->ended) {
                    reader_done = true;
                    break;
                } else {
                    continue;  // a call is due
                }
            }
            if (oversized) {
                // Its id was never read: the answer has none, as for a request that cannot be parsed.
                logger().warning("mcp: skipping a request line over " + std::to_string(options.max_line_bytes) + " bytes");
                send(Json{{"jsonrpc", "2.0"},
                          {"id", nullptr},
                          {"error",
                           Json{{"code", INVALID_REQUEST},
                                {"message", "Request line over " + std::to_string(options.max_line_bytes) +
                                                " bytes - not read"}}}});
            } else if (!pyfmt::valid_utf8(*line)) {
                // Nothing more can be read in step with the client: the loop ends, as at the end
                // of input, and the error reaches the command.
                throw InvalidValue("standard input is not valid UTF-8: " + pyfmt::repr(pyfmt::decode_replace(*line)));
            }
            const std::string text = pyfmt::strip(*line);
            if (!text.empty()) {
                const Json message = Json::parse(text, nullptr, false);
                if (message.is_discarded()) {
                    logger().warning("mcp: skipping unparseable line");
                } else {
                    session.handle(message);
                }
            }
            // The reader may read the next line only now that this one has been dealt with.
            std::lock_guard lock(inbox->mutex);
            inbox->busy = false;
            inbox->changed.notify_all();
        }
    } catch (...) {
        session.cancel_all();
        // The reader may be blocked on input that never ends; it owns its share of the inbox.
        if (reader_done) {
            reader.join();
        } else {
            reader.detach();
        }
        throw;
    }
    session.cancel_all();
    reader.join();
}

void run() {
    log::replace_configuration(log::Format::level_name, log::Level::warning, log::stream_sink(stderr));
    // A client that goes away makes writes fail with EPIPE instead of ending the process
    // before the calls are cleaned up.
    std::signal(SIGPIPE, SIG_IGN);
    const char* root_env = std::getenv(backends::common::ENV_ROOT);
    const char* instance_env = std::getenv(backends::common::ENV_INSTANCE);
    const std::string root = root_env != nullptr && *root_env != '\0' ? std::string(root_env) : std::filesystem::current_path().string();
    std::optional<std::string> instance;
    if (instance_env != nullptr && *instance_env != '\0') instance = std::string(instance_env);
    serve({.root = root, .instance = instance, .pid = static_cast<long long>(::getpid())});
}

}  // namespace zembrel::mcp
