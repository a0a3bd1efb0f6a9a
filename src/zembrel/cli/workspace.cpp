/*
 * Opens the workspace of one project folder and keeps the on-disk state of its session.
 * open_workspace resolves the folder, then either refreshes the switch markers of a window the
 * backend already has, or builds a window and sets up its markers, overrides and watchdog.
 * Processes share that state through files found by root and instance: markers, a pid file and a
 * lock file. The spawning side records its child's pid, the watchdog takes the lock through
 * _claim_watchdog, and _watchdog_running probes that lock. The instance comes from the window, so
 * the markers are written after it is found or built.
 */
#include "zembrel/cli/workspace.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <string>

#include "zembrel/config/records.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/state/housekeeping.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/tiers/session.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/config/config.hpp"

namespace zembrel::cli::workspace {

namespace {

// Built on first use, so logging does not depend on the order in which globals of different files
// are initialised.
const log::Logger& logger() {
    static const log::Logger instance("zembrel.workspace");
    return instance;
}

// Long enough for a process that only looks at the lock to let go of it.
constexpr double WATCHDOG_CLAIM_WAIT_SECONDS = 2.0;

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// The markers are files in this directory, so the switch writers call this before they touch one.
void make_session_dir(std::string_view root, const std::string& instance) {
    state::make_state_dirs(state::session_marker_dir(root, instance));
}

// Deletes a marker; true when one was there. Any failure but a missing file raises.
bool remove_marker(const std::string& path) {
    if (std::remove(path.c_str()) == 0) return true;
    // errno is read straight after the failed remove, before another call can change it.
    if (errno == ENOENT) return false;
    throw_os_error("unlink", path);
}

}  // namespace

// ---- session markers ----------------------------------------------------------------------

void _set_think(std::string_view root, const std::string& instance, bool think) {
    make_session_dir(root, instance);
    const std::string path = state::think_marker_path(root, instance);
    // Switching off twice logs once: the second call finds no marker, so remove_marker returns
    // false.
    if (think) {
        state::write_state_file(path, "autonomous\n");
        logger().info("Autonomous (--think) mode on for " + in_quotes(root));
    } else if (remove_marker(path)) {
        logger().info("Autonomous (--think) mode off for " + in_quotes(root));
    }
}

void _set_saver(std::string_view root, const std::string& instance, bool saver) {
    make_session_dir(root, instance);
    const std::string path = state::saver_marker_path(root, instance);
    if (saver) {
        state::write_state_file(path, "1\n");
        logger().info("Saver (--saver) mode on for " + in_quotes(root));
        // Returning here keeps existing overrides when saver is on, as on re-attaching to a live
        // saver session; the clearing below is for the off case.
        return;
    }
    remove_marker(path);
    // Overrides granted in saver mode must not outlive it, marker or not.
    tiers::clear_overrides({.root = std::string(root), .instance = instance});
    logger().info("Saver (--saver) mode off for " + in_quotes(root));
}

void _set_deferral_conductor_optout(std::string_view root, const std::string& instance, bool deferral_conductor) {
    make_session_dir(root, instance);
    const std::string path = state::deferral_conductor_optout_marker_path(root, instance);
    // The marker is inverted: its presence means no, so the default of true leaves no file behind.
    if (!deferral_conductor) {
        state::write_state_file(path, "opted out\n");
    } else {
        remove_marker(path);
    }
}

void _record_base_branch(std::string_view root, const std::string& instance, std::string_view branch) {
    const std::string path = state::base_branch_marker_path(root, instance);
    state::write_state_file(path, std::string(branch) + "\n");
    logger().info("Recorded base branch " + in_quotes(branch) + " for " + in_quotes(root));
}

// ---- the watchdog -------------------------------------------------------------------------

bool _watchdog_running(std::string_view root, const std::string& instance) {
    const std::string lock_path = state::watchdog_lock_path(root, instance);
    if (files::is_file(lock_path)) {
        try {
            // A zero timeout makes this a probe: no lock gained means somebody holds it, so the
            // watchdog runs. A lock gained here is a temporary that ends with the statement, and
            // the answer is then false without a look at the pid file.
            return !files::FileLock::acquire(lock_path, {.timeout = 0.0}).has_value();
        } catch (const OsError&) {
            // A lock file that cannot be opened says nothing; the pid file decides.
        }
    }
    // Reached when there is no lock file, as before a session's first claim, or when it could not
    // be opened.
    const std::optional<pid_t> pid = state::read_pid_file(state::watchdog_pid_path(root, instance));
    // Another user's process may be our watchdog under sudo; starting a second one is worse.
    return pid && process::pid_alive(*pid, /*eperm_is_alive=*/true);
}

std::vector<std::string> watchdog_argv(std::string_view root, const std::string& instance,
                                       std::string_view backend_name, const std::vector<std::string>& self_argv) {
    std::vector<std::string> argv = self_argv.empty() ? platform::self_invocation::zembrel_binary_argv() : self_argv;
    argv.insert(argv.end(), {"watchdog", "--root", std::string(root), "--instance", instance});
    // A name outside the list adds no flag, and neither does the empty one open_workspace passes
    // for a backend without a name. With root /w/p, instance 3 and "tmux" the line ends in:
    // watchdog --root /w/p --instance 3 --tmux.
    for (const std::string_view known : config::TERMINAL_BACKENDS) {
        if (backend_name == known) argv.push_back("--" + std::string(known));
    }
    return argv;
}

void _spawn_watchdog(std::string_view root, const std::string& instance, std::string_view backend_name,
                     const std::map<std::string, std::string>& run_environment, const std::vector<std::string>& self_argv) {
    if (_watchdog_running(root, instance)) return;
    const std::vector<std::string> argv = watchdog_argv(root, instance, backend_name, self_argv);
    // Declared outside the try because the log line after it reports the pid.
    pid_t pid = 0;
    try {
        state::make_state_dirs(state::session_marker_dir(root, instance));
        std::map<std::string, std::string> env = run_environment;
        // Set after the copy, so the backend in use wins over a ZEMBREL_TERMINAL already in
        // run_environment.
        env["ZEMBREL_TERMINAL"] = std::string(backend_name);
        pid = process::spawn_detached(argv, {.env = {.set = std::move(env)}});
        // Until the child has made its lock file, this pid is what tells _watchdog_running that
        // one was started.
        state::write_state_file(state::watchdog_pid_path(root, instance), std::to_string(pid) + "\n");
    } catch (const OsError& error) {
        logger().error_with_traceback("Failed to auto-spawn watchdog for " + in_quotes(root) + " - continuing without it",
                                      error);
        return;
    }
    logger().info("Auto-spawned watchdog (pid " + std::to_string(pid) + ") for " + in_quotes(root));
}

// The returned lock is the claim itself: the caller must keep it alive for as long as it watches,
// or _watchdog_running will report that no watchdog runs.
std::optional<files::FileLock> _claim_watchdog(std::string_view root, const state::Instance& instance) {
    state::make_state_dirs(state::session_marker_dir(root, instance));
    std::optional<files::FileLock> lock =
        files::FileLock::acquire(state::watchdog_lock_path(root, instance), {.timeout = WATCHDOG_CLAIM_WAIT_SECONDS});
    // Written only with the lock in hand, so a watchdog that is turned away cannot overwrite the
    // pid of the one holding it.
    if (lock) state::write_state_file(state::watchdog_pid_path(root, instance), std::to_string(::getpid()) + "\n");
    return lock;
}

// ---- opening ------------------------------------------------------------------------------

void open_workspace(backends::TerminalBackend& backend, const OpenOptions& options) {
    // The tilde is expanded first, since abspath would take "~/p" for a name below the current
    // directory. The result serves as lookup key, window marker and state path alike.
    const std::string root = paths::abspath(paths::expanduser(options.root));
    const config::Template template_ =
        options.template_ ? *options.template_ : config::get_template(options.template_name);

    if (!options.force_new) {
        if (const backends::WindowPtr found = backend.find_workspace(root)) {
            logger().info("Workspace " + in_quotes(root) + " already exists - attaching");
            // The switches follow this call's options: attaching with the defaults turns think and
            // saver off in the live session, and saver off also clears its tier overrides.
            _set_think(root, found->instance, options.think);
            _set_saver(root, found->instance, options.saver);
            _set_deferral_conductor_optout(root, found->instance, options.deferral_conductor);
            backend.activate_window(found);
            return;
        }
    }

    logger().info("Building workspace " + in_quotes(root) + " (template " + in_quotes(options.template_name) + ")");
    state::migrate_project_state(root);
    // There is no instance until the backend has built the window, so this directory is made
    // without one.
    state::make_state_dirs(state::session_marker_dir(root, std::nullopt));
    state::record_project_path(root);
    const backends::WindowPtr window = backend.build_workspace({.marker = root,
                                                                .root = root,
                                                                .template_name = options.template_name,
                                                                .template_ = template_,
                                                                .auto_handoff = options.auto_handoff,
                                                                .lazy = options.lazy,
                                                                .think = options.think,
                                                                .saver = options.saver,
                                                                .max_items = options.max_items});
    const std::string& instance = window->instance;
    if (options.base_branch && !options.base_branch->empty()) _record_base_branch(root, instance, *options.base_branch);
    _set_think(root, instance, options.think);
    // _set_saver clears overrides only when saver is off; this call makes a new session with saver
    // on start without them too.
    tiers::clear_overrides({.root = root, .instance = instance});
    _set_saver(root, instance, options.saver);
    _set_deferral_conductor_optout(root, instance, options.deferral_conductor);
    // Started after the markers, so the watchdog finds the session's switches already written.
    if (options.watchdog) {
        _spawn_watchdog(root, instance, backend.backend_name().value_or(""), options.child_environment, options.self_argv);
    }
    // A terminal program may open a window of its own beside the one built; close those left
    // without a workspace pane. The tmux and cmux backends list none, so nothing is closed there.
    for (const backends::WindowPtr& listed : backend.list_windows()) backend.close_window_if_empty(listed);
    backend.activate_window(window);
}

}  // namespace zembrel::cli::workspace
