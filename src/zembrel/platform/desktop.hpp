// The few operating-system utilities: logging set-up of the main command, desktop
// notifications, opening a terminal viewer attached to a workspace's tmux session, starting the
// cmux application and checking whether it runs.
//
// The target is macOS; this layer is where another platform differs. Notifications go through
// `osascript` on macOS, else `notify-send` (or only the log where there is none); applications are opened with `open` only on
// macOS (elsewhere `open` may be an unrelated program). Every outside program runs under a
// time-out, so a hung helper cannot hold up a hook. All calls block the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/platform/os.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::platform {

inline constexpr std::string_view GHOSTTY_BUNDLE_ID = "com.mitchellh.ghostty";
inline constexpr std::string_view ITERM2_BUNDLE_ID = "com.googlecode.iterm2";
inline constexpr std::string_view CMUX_BUNDLE_ID = "com.cmuxterm.app";
// Viewer name -> bundle identifier, in this order. Names match exactly (lower case).
inline constexpr std::pair<std::string_view, std::string_view> VIEWER_BUNDLE_IDS[] = {
    {"ghostty", GHOSTTY_BUNDLE_ID},
    {"iterm2", ITERM2_BUNDLE_ID},
};

// Time-outs of the outside programs, in seconds.
inline constexpr double NOTIFY_TIMEOUT_SECONDS = 10.0;
inline constexpr double OPEN_TIMEOUT_SECONDS = 30.0;
inline constexpr double PGREP_TIMEOUT_SECONDS = 10.0;
// How often launch_cmux looks whether the application runs yet.
inline constexpr double CMUX_POLL_INTERVAL_SECONDS = 0.2;
inline constexpr double DEFAULT_CMUX_LAUNCH_TIMEOUT_SECONDS = 10.0;

// A child program exited with a status other than 0.
class CalledProcessError : public Error {
public:
    CalledProcessError(const std::vector<std::string>& argv, int returncode);
    int returncode() const { return returncode_; }

private:
    int returncode_;
};

// A child program did not finish within its time-out; it was killed.
class TimeoutExpired : public Error {
public:
    TimeoutExpired(const std::vector<std::string>& argv, double timeout);
};

// Sets up the process's logging once: "HH:MM:SS LEVEL   name: message" on standard error, DEBUG
// and up when verbose, else INFO and up. A second call changes nothing.
void setup_logging(bool verbose);

// The AppleScript statement that posts a notification: display notification "<message>" with
// title "<title>", each backslash and double quote inside the literals escaped.
std::string notification_script(std::string_view title, std::string_view message);

// Posts a desktop notification with the platform's notifier and waits for it, at most `timeout`
// seconds (a hung notifier is killed then): `osascript` on macOS; elsewhere `notify-send` when it
// is on PATH, else the notification is only logged (info, "zembrel.platform"). Throws OsError
// when the notifier cannot be started, CalledProcessError for a failure status and
// TimeoutExpired for a hung notifier; callers that must not fail catch these. `macos` is the
// platform's choice, given only by tests of the other platform's branch.
void send_notification(std::string_view title, std::string_view message, double timeout = NOTIFY_TIMEOUT_SECONDS,
                       bool macos = ON_MACOS);

// The bundle identifier of a viewer. Throws InvalidValue "Unknown tmux viewer '<viewer>'. Known
// viewers: ghostty, iterm2" for any other name.
std::string_view viewer_bundle_id(std::string_view viewer);

// The `open` command that starts a new instance of the viewer application running a tmux client
// attached to `session` on the tool's own tmux server.
std::vector<std::string> viewer_command(std::string_view session, std::string_view bundle_id,
                                        std::string_view socket_name);

struct LaunchViewerOptions {
    std::string viewer = "ghostty";
    std::string socket_name{};  // the tmux server's -L name the viewer's client attaches through
};

// Opens a new instance of the viewer application with a tmux client attached to `session` on
// the tool's tmux server, and waits for `open` to return (not for the window). Throws
// InvalidValue for an unknown viewer; off macOS an Error saying so, without running anything (the
// caller then tells the user how to attach by hand); CalledProcessError, TimeoutExpired or
// OsError when `open` fails.
void launch_viewer(std::string_view session, const LaunchViewerOptions& options = {});

struct LaunchCmuxOptions {
    double timeout = DEFAULT_CMUX_LAUNCH_TIMEOUT_SECONDS;
    clock::Clock* clock = nullptr;  // the real clock when null
};

// Starts the cmux application and waits until it runs or `timeout` passes; returns normally
// either way (the caller asks is_cmux_running). Off macOS it starts nothing and returns. Throws
// CalledProcessError / TimeoutExpired / OsError when `open` fails.
void launch_cmux(const LaunchCmuxOptions& options = {});

// Polls is_cmux_running every CMUX_POLL_INTERVAL_SECONDS on the clock until it answers true
// (returns true) or the deadline passes (returns false). The first look is immediate; a time-out
// of 0 or less never looks.
bool wait_for_cmux(double timeout, clock::Clock& clock);

// True when a process whose command line holds the cmux application's executable path runs
// (`pgrep -f` exits 0); false for any other status or a hung pgrep. Throws OsError when pgrep
// cannot be started.
bool is_cmux_running();

// True when both standard input and standard output are terminals: a user sits at this process's
// terminal, which can then show a workspace itself.
bool stdio_is_terminal();

// True when an executable named tmux is on PATH.
bool is_tmux_available();

}  // namespace zembrel::platform
