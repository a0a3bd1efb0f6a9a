// The tmux backend's start-up gate, the autorestore wait, workspace discovery and activation.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "zembrel/backends/tmux/attach.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/interrupt_cleanup.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/uuid.hpp"
#include "zembrel/platform/desktop.hpp"
#include "zembrel/platform/packages.hpp"

namespace zembrel::backends::tmux {

PlatformAdvice platform_advice() { return {.macos = platform::ON_MACOS, .install_tmux = platform::install_command("tmux")}; }

std::string tmux_not_found_help(const PlatformAdvice& advice) {
    if (advice.macos) return std::string(TMUX_NOT_FOUND_HELP);
    std::string text = "tmux is required for the tmux backend and was not found on PATH.\n";
    if (advice.install_tmux) return text + "Install it with the system's package manager: " + *advice.install_tmux;
    return text + "Install it with the system's package manager.";
}

std::string _version_too_old_help(std::string_view found, const PlatformAdvice& advice) {
    const auto [major, minor] = tmux::cli::MIN_TMUX_VERSION;
    const std::string head = "tmux " + pyfmt::repr(std::string(found)) +
                             " is older than the version the tmux backend needs (>= " + std::to_string(major) + "." +
                             std::to_string(minor) + ", for pane-scoped user options and capture-pane). ";
    if (advice.macos) return head + "Upgrade tmux (brew upgrade tmux) or set terminal.backend = \"cmux\".";
    if (advice.install_tmux) return head + "Upgrade tmux with the system's package manager: " + *advice.install_tmux;
    return head + "Upgrade tmux with the system's package manager.";
}

void TmuxBackend::run(const Entrypoint& entrypoint) {
    if (!tmux::cli::is_tmux_available()) {
        backend_logger().error(tmux_not_found_help());
        throw ExitRequest{1};
    }
    // Before the version query, so that even a tmux found too old leaves the configuration as the
    // settings say.
    tmux::persist::write_conf({.persist = settings_.persist, .interval_minutes = settings_.persist_interval_minutes, .command = std::nullopt});
    std::string found;
    try {
        found = tmux::cli::version(settings_.version_timeout_seconds);
    } catch (const BackendUnavailableError& error) {
        backend_logger().error(pyfmt::format("tmux preflight timed out: %s", {error.what()}));
        throw ExitRequest{1};
    } catch (const tmux::cli::TmuxCommandError& error) {
        backend_logger().error(pyfmt::format("Could not run 'tmux -V': %s", {error.what()}));
        throw ExitRequest{1};
    }
    if (!tmux::cli::version_supported(tmux::cli::parse_version(found))) {
        backend_logger().error(_version_too_old_help(found));
        throw ExitRequest{1};
    }
    entrypoint(*this);
}

void TmuxBackend::run_in_workspace(const Entrypoint& entrypoint) {
    // The pane that runs the hook lives in the tmux server the workspace was built on, with its
    // version checked and its configuration written then: asking `tmux -V` again at every turn's
    // end only delays the hand-off.
    if (!tmux::cli::is_tmux_available()) {
        backend_logger().error(tmux_not_found_help());
        throw ExitRequest{1};
    }
    entrypoint(*this);
}

void TmuxBackend::_await_autorestore_if_needed() {
    // Only a restore that can happen is worth the wait: a first run, or one without the plugin,
    // would otherwise sit out the whole wait for nothing.
    if (!settings_.persist || !tmux::persist::restore_possible() || tmux::cli::server_running()) return;
    const std::optional<double> baseline = tmux::persist::marker_mtime();
    const std::string probe = "zb-probe-" + uuid::uuid4().substr(0, 8);
    // Armed before the session exists and held through the wait: Ctrl-C while tmux boots or the
    // restore runs must not leave the probe behind as a stray session.
    std::optional<interrupt_cleanup::Guard> on_interrupt;
    try {
        on_interrupt.emplace(std::vector<std::string>{"tmux", "-L", std::string(tmux::cli::SOCKET_NAME), "kill-session",
                                                      "-t", "=" + probe});
    } catch (const Error& error) {
        backend_logger().debug(pyfmt::format("No interrupt cleanup for the probe session: %s", {error.what()}));
    }
    try {
        // Creating a session starts the server, which loads the plugins and restores.
        tmux::cli::new_session(probe, std::nullopt, settings_.server_environment);
    } catch (const std::exception& error) {
        backend_logger().warning_with_traceback("Could not boot the tmux server to check for an autorestore", error);
        return;
    }
    clock::Clock& clock = pacing_.clock_ref();
    try {
        const double deadline = clock.monotonic() + AUTORESTORE_WAIT_SECONDS;
        while (clock.monotonic() < deadline) {
            if (tmux::persist::marker_mtime() != baseline) break;
            clock.sleep(AUTORESTORE_POLL_INTERVAL_SECONDS);
        }
    } catch (...) {
        tmux::cli::kill_session("=" + probe);
        throw;
    }
    tmux::cli::kill_session("=" + probe);
}

WindowPtr TmuxBackend::find_workspace(const std::string& marker) {
    _await_autorestore_if_needed();
    const std::vector<Row> rows = _matching_rows(marker, std::nullopt);
    if (rows.empty()) return nullptr;
    return std::make_shared<const TmuxWindow>(row_value(rows.front(), "session_name"),
                                              row_value(rows.front(), OPT_INSTANCE));
}

std::vector<WorkspaceListing> TmuxBackend::list_all_workspaces() {
    _await_autorestore_if_needed();
    std::map<std::string, WorkspaceListing> by_session;  // sorted by name, code point by code point
    for (const Row& row : tmux::cli::list_panes_all(pane_fields())) {
        const std::string workspace = row_value(row, OPT_WORKSPACE);
        if (workspace.empty()) continue;
        const std::string session = row_value(row, "session_name");
        auto [entry, added] = by_session.try_emplace(session);
        if (added) entry->second = {.session = session, .workspace = workspace, .instance = row_value(row, OPT_INSTANCE), .roles = {}};
        std::string role = row_value(row, OPT_ROLE);
        if (!role.empty()) entry->second.roles.push_back(std::move(role));
    }
    std::vector<WorkspaceListing> listing;
    for (auto& [session, entry] : by_session) listing.push_back(std::move(entry));
    return listing;
}

void TmuxBackend::activate_window(const WindowPtr& window) {
    const TmuxWindow& target = as_tmux_window(window);
    if (!platform::ON_MACOS) {
        // No viewer application exists here: this command's own terminal shows the workspace
        // (a second client on a session is harmless there), and the command ends as tmux does.
        const int status = attach_here(target.session, platform::stdio_is_terminal());
        if (status != 0) throw ExitRequest{status};
        return;
    }
    // Someone is looking at it already; a second viewer would only duplicate the window.
    if (!tmux::cli::list_clients(target.session).empty()) return;
    try {
        platform::launch_viewer(target.session, {.viewer = settings_.viewer, .socket_name = std::string(cli::SOCKET_NAME)});
    } catch (const std::exception& error) {
        backend_logger().error(pyfmt::format("Could not launch viewer '%s' for tmux session '%s' (%s). The workspace is still "
                                     "running, detached - reattach with: ",
                                     {settings_.viewer, target.session, error.what()}) +
                       "tmux -L " + std::string(tmux::cli::SOCKET_NAME) + " attach -t " + shlex::quote(target.session) +
                       "\nChange the viewer via [terminal.tmux] viewer in ~/.config/zembrel/config.toml.");
    }
}

}  // namespace zembrel::backends::tmux
