// cmux's automation socket: the probe (`cmux ping`) and its repair. The tool drives cmux from
// outside, and cmux serves only processes started inside it until its setting
// automation.socketControlMode is widened; the repair launches cmux when it is not running and,
// when the socket refuses the tool, sets that key to "automation" in cmux's cmux.json (the one
// place the tool writes that file), asks cmux to reload and probes again. Logs on
// "zembrel.environment". Everything blocks the calling thread; every child runs under a time-out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zembrel/maintenance/questions.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::maintenance::cmux_automation {

// The message of a refusal; a refusal is recognised later by this exact text.
inline constexpr std::string_view CMUX_SOCKET_CONTROL_MODE_HELP =
    "cmux's socket is reachable but refused the connection ('Access denied - only processes started inside cmux "
    "can connect'). This is cmux's automation.socketControlMode setting, defaulting to 'cmuxOnly' - an external "
    "process (like zembrel) needs it widened. Fix: add `\"automation\": {\"socketControlMode\": \"automation\"}` to "
    "~/.config/cmux/cmux.json, then run 'cmux reload-config'.";
inline constexpr std::string_view CMUX_NOT_RUNNING_HELP =
    "cmux is not running. Launch cmux.app, then re-run - or re-run 'zembrel doctor' (without --no-launch) to have "
    "it launched automatically.";
// Appended to the refusal message once cmux.json has been changed.
inline constexpr std::string_view RESTART_HINT = " If it still refuses, fully quit and reopen cmux, then re-run.";

inline constexpr double PING_TIMEOUT_SECONDS = 5.0;
inline constexpr double RELOAD_TIMEOUT_SECONDS = 5.0;
inline constexpr double REACHABLE_WAIT_SECONDS = 10.0;
inline constexpr double REACHABLE_POLL_SECONDS = 0.3;

// (reachable, message): the message is none exactly when reachable, else a text for the user.
using Reachability = std::pair<bool, std::optional<std::string>>;

// Runs `cmux ping` (output captured, `timeout` seconds). Reachable when it exits 0 and prints
// "PONG". Otherwise the message: "Could not run 'cmux ping': <error>" when it cannot be started or
// times out; CMUX_SOCKET_CONTROL_MODE_HELP when its standard error (else its standard output)
// says "Access denied"; else that text trimmed, or "'cmux ping' failed for an unknown reason".
Reachability is_cmux_reachable(double timeout = PING_TIMEOUT_SECONDS);

// True when `message` is exactly CMUX_SOCKET_CONTROL_MODE_HELP.
bool _is_cmux_only_refusal(std::string_view message);

// $XDG_CONFIG_HOME (when set and not empty, else ~/.config) / cmux / cmux.json.
std::string _cmux_config_path();

// `cmux reload-config` exited 0 within `timeout` seconds. Logs nothing.
bool _reload_cmux_config(double timeout = RELOAD_TIMEOUT_SECONDS);

// Probes at once, then every REACHABLE_POLL_SECONDS on `clock` until reachable or `timeout`
// passes; the last probe's answer (the wait may overrun by one probe).
Reachability _wait_for_cmux_reachable(double timeout, clock::Clock& clock);

// Sets automation.socketControlMode to "automation" in the cmux.json at `path`, every other
// member kept in its place. A file that is not a JSON object, or whose "automation" is not an
// object, or that cannot be read, is left untouched. The file is replaced through "<path>.tmp"
// (created 0600, then given the old file's permission bits) and a rename, after one copy to
// "<path>.bak" with the old bytes, permission bits and modification time. Returns false after
// logging the ERROR line of what stopped it.
bool _enable_socket_automation(const std::string& path);

struct RepairOptions {
    bool assume_yes = false;  // widen the socket's access without asking
    bool launch = true;       // may start the cmux application
    Questions questions{};
    clock::Clock* clock = nullptr;  // the real clock when null
    // Whether the application runs, and its launch; platform::is_cmux_running and
    // platform::launch_cmux when empty.
    std::function<bool()> is_cmux_running{};
    std::function<void()> launch_cmux{};
};

// Makes the socket answer the tool: (true, none) once it does, else (false, a message for the
// user). Launches cmux when it is not running (unless `launch` is false or
// ZEMBREL_SKIP_ASSET_SYNC is set); on a refusal, asks (unless `assume_yes`; without a terminal it
// logs how to fix it and asks nothing) before editing cmux.json, then reloads and probes again.
// A launch request that fails is a warning, and the socket is waited for all the same; off macOS
// nothing is launched or waited for. End of input or an interrupt at
// the question declines.
Reachability ensure_cmux_automation_enabled(const RepairOptions& options = {});

}  // namespace zembrel::maintenance::cmux_automation
