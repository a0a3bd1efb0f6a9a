/*
 * Runs the platform's helper programs (osascript or notify-send, open, pgrep) as argument lists
 * with time-outs. Notifications and launches go through one checked runner that turns a time-out
 * or a failure status into an exception, while the cmux probe reads the exit status itself,
 * because there a failure is an ordinary answer. Launching cmux chains the two: a checked start,
 * then polling with the probe until it answers or the deadline passes.
 */
#include "zembrel/platform/desktop.hpp"

#include <unistd.h>

#include <algorithm>

#include "zembrel/support/log.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::platform {

namespace {

// How a command shows in an error: the argument list as its repr, ['open', '-b', ...].
std::string command_repr(const std::vector<std::string>& argv) { return pyfmt::list_repr(argv); }

// Runs argv to its end under the time-out; throws for a failure status or a time-out.
void run_checked(const std::vector<std::string>& argv, double timeout, bool capture) {
    const process::RunResult result = process::run(argv, {.timeout = timeout, .capture = capture});
    // Tested before the status, so a helper killed at its time-out is reported as that and not as
    // a failed command.
    if (result.timed_out) throw TimeoutExpired(argv, timeout);
    if (result.returncode != 0) throw CalledProcessError(argv, result.returncode);
}

// An AppleScript string literal: the text in double quotes, backslashes and quotes escaped.
std::string applescript_literal(std::string_view text) {
    std::string out = "\"";
    // The text a"b\c comes out as "a\"b\\c"; every other character, a line break included, passes
    // through as it is.
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// With argv {"open", "-b", "x"} and status 1 the text reads: Command '['open', '-b', 'x']'
// returned non-zero exit status 1.
CalledProcessError::CalledProcessError(const std::vector<std::string>& argv, int returncode)
    : Error("Command '" + command_repr(argv) + "' returned non-zero exit status " + std::to_string(returncode) + "."),
      returncode_(returncode) {}

TimeoutExpired::TimeoutExpired(const std::vector<std::string>& argv, double timeout)
    : Error("Command '" + command_repr(argv) + "' timed out after " + pyfmt::float_repr(timeout) + " seconds") {}

void setup_logging(bool verbose) {
    log::configure(log::Format::main, verbose ? log::Level::debug : log::Level::info);
}

std::string notification_script(std::string_view title, std::string_view message) {
    return "display notification " + applescript_literal(message) + " with title " + applescript_literal(title);
}

void send_notification(std::string_view title, std::string_view message, double timeout, bool macos) {
    std::vector<std::string> argv;
    if (macos) {
        argv = {"osascript", "-e", notification_script(title, message)};
    } else if (process::which("notify-send")) {
        // "--" keeps a title that begins with a dash from being read as an option.
        argv = {"notify-send", "--", std::string(title), std::string(message)};
    } else {
        // No desktop notifier here (a server, a bare terminal): the log (the watchdog's own file)
        // keeps what would have been shown.
        static const log::Logger logger("zembrel.platform");
        logger.info("Notification (no notify-send here to show it): " + std::string(title) + " - " + std::string(message));
        // No command was built, so the checked run below must not be reached with an empty list.
        return;
    }
    run_checked(argv, timeout, true);
}

std::string_view viewer_bundle_id(std::string_view viewer) {
    for (const auto& [name, bundle_id] : VIEWER_BUNDLE_IDS) {
        if (name == viewer) return bundle_id;
    }
    std::vector<std::string_view> names;
    for (const auto& entry : VIEWER_BUNDLE_IDS) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    throw InvalidValue(strings::unknown_message("tmux viewer", viewer, "viewers", names));
}

std::vector<std::string> viewer_command(std::string_view session, std::string_view bundle_id,
                                        std::string_view socket_name) {
    // Everything after "--args" goes to the viewer rather than to open; the viewer's "-e" then
    // takes the tmux command line.
    return {"open",   "-b",   std::string(bundle_id),   "-n",     "--args", "-e",
            "tmux",   "-L",   std::string(socket_name), "attach", "-t",     std::string(session)};
}

void launch_viewer(std::string_view session, const LaunchViewerOptions& options) {
    // Looked up before the platform test, so an unknown viewer is reported as such on every
    // platform.
    const std::string_view bundle_id = viewer_bundle_id(options.viewer);
    if (!ON_MACOS) throw Error("viewer applications are opened only on macOS");
    run_checked(viewer_command(session, bundle_id, options.socket_name), OPEN_TIMEOUT_SECONDS, false);
}

void launch_cmux(const LaunchCmuxOptions& options) {
    if (!ON_MACOS) {
        log::Logger("zembrel.utils").warning("Not starting cmux: the cmux application runs only on macOS");
        return;
    }
    run_checked({"open", "-b", std::string(CMUX_BUNDLE_ID)}, OPEN_TIMEOUT_SECONDS, false);
    wait_for_cmux(options.timeout, options.clock ? *options.clock : clock::real());
}

bool wait_for_cmux(double timeout, clock::Clock& clock) {
    // The deadline is tested only between looks, so the call can outlast the time-out by one pgrep
    // run and one sleep; with 10 seconds and a 0.2 second pause it looks at most about 50 times.
    const double deadline = clock.monotonic() + timeout;
    while (clock.monotonic() < deadline) {
        if (is_cmux_running()) return true;
        clock.sleep(CMUX_POLL_INTERVAL_SECONDS);
    }
    return false;
}

bool is_cmux_running() {
    const process::RunResult result =
        process::run({"pgrep", "-f", "cmux.app/Contents/MacOS/cmux"}, {.timeout = PGREP_TIMEOUT_SECONDS});
    // pgrep exits 1 when nothing matches, so a status other than 0 is an answer here and not an
    // error.
    return !result.timed_out && result.returncode == 0;
}

bool stdio_is_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

bool is_tmux_available() { return process::which("tmux").has_value(); }

}  // namespace zembrel::platform
