// Opening the workspace of one project folder: attach to the live one, or build a new one through
// the backend and give its session the switch markers, cleared tier overrides and a watchdog.
// Also the writers of those session markers and the watchdog spawn, which nothing else writes.
//
// Every path here is the project folder as the opening resolved it (absolute, lexically
// normalised, symbolic links kept); the instance is the one the backend gave the workspace.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/config/records.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::cli::workspace {

// How to open a workspace. The defaults are the opening's own; the main command passes each
// option explicitly from its command line.
struct OpenOptions {
    std::string root;  // as typed; resolved by the opening
    std::string template_name;
    // The template of that name as the run resolved it; none: looked up here.
    std::optional<config::Template> template_{};
    // Variables the run hands the watchdog it starts, over this process's own environment.
    std::map<std::string, std::string> child_environment{};
    bool force_new = false;  // build even when a live workspace exists
    bool auto_handoff = true;
    bool lazy = false;
    bool think = false;
    bool saver = false;
    int max_items = backends::DEFAULT_MAX_ITEMS;
    std::optional<std::string> base_branch{};  // written only when non-empty
    bool watchdog = true;
    bool deferral_conductor = true;
    // What runs the tool's own main command for the watchdog; empty: the running executable's
    // self-invocation prefix (platform::self_invocation::zembrel_binary_argv()).
    std::vector<std::string> self_argv{};
};

// Looks the template up unless the options carry it (an unknown name fails even when a workspace
// exists), then either
// re-attaches to the live workspace of the folder (only the think, saver and opt-out markers are
// rewritten, then the window is activated) or builds a new one: legacy state migrated, session
// directory and project path recorded, the backend's build, then the base-branch, think, saver
// and opt-out markers with the tier overrides cleared, the watchdog spawned, the window
// activated. Nothing is caught and nothing is rolled back: an error ends the opening at its step.
void open_workspace(backends::TerminalBackend& backend, const OpenOptions& options);

// ---- session markers ----------------------------------------------------------------------
// Each writer creates the session directory first. Writing replaces the whole file in place;
// removing a missing marker is fine; every other failure raises OsError. Log lines go to
// "zembrel.workspace" at INFO.

// "think" holds "autonomous\n" when on; removed when off ("off" is logged only after a removal).
void _set_think(std::string_view root, const std::string& instance, bool think);
// "saver" holds "1\n" when on; when off it is removed and the tier overrides are cleared, and
// "off" is logged, whether or not a marker was there.
void _set_saver(std::string_view root, const std::string& instance, bool saver);
// "no-deferral-conductor" holds "opted out\n" when the user opted out (deferral_conductor false).
void _set_deferral_conductor_optout(std::string_view root, const std::string& instance, bool deferral_conductor);
// "base-branch" holds the branch and a newline.
void _record_base_branch(std::string_view root, const std::string& instance, std::string_view branch);

// ---- the watchdog -------------------------------------------------------------------------


// Whether the session's watchdog runs. Where the session has a watchdog lock file the lock
// decides (held: running), so a pid handed on to another process never passes for the watchdog;
// otherwise the pid file: a missing, empty or unparsable file, or a pid of 0 or below, is not
// running; a process of another user (EPERM) is.
bool _watchdog_running(std::string_view root, const std::string& instance);

// Called by the watchdog process before its first pass: takes the session's watchdog lock
// (waiting briefly, so a process looking at the lock that moment does not turn it away) and
// records this process's pid. None when another watchdog holds the lock: this one must end.
// Throws OsError when the lock cannot be made.
std::optional<files::FileLock> _claim_watchdog(std::string_view root, const state::Instance& instance);

// The watchdog's command line: `self_argv` (empty: the self-invocation prefix), "watchdog",
// "--root" root, "--instance" instance, then "--tmux" or "--cmux" for those backend names
// (nothing for "hub").
std::vector<std::string> watchdog_argv(std::string_view root, const std::string& instance,
                                       std::string_view backend_name, const std::vector<std::string>& self_argv = {});

// Starts the session's watchdog as a detached child (new session, null descriptors, the current
// environment with the run's variables and ZEMBREL_TERMINAL set to the backend name) unless a live
// one is recorded, and records its pid. An operating-system failure is logged at error level and
// the build goes on.
void _spawn_watchdog(std::string_view root, const std::string& instance, std::string_view backend_name,
                     const std::map<std::string, std::string>& run_environment = {},
                     const std::vector<std::string>& self_argv = {});

}  // namespace zembrel::cli::workspace
