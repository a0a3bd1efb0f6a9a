/*
 * Finds out which terminal setups are usable on this machine and can install cmux through
 * Homebrew. detect_usable_backends combines a program or socket test with an application lookup,
 * and the lookups all end in _app_installed, which tries fixed bundle paths before it asks
 * Spotlight. The `macos` flag is passed down through every lookup, so off macOS no Spotlight query
 * is started. install_cmux_via_brew stands apart: it uses _brew to find the program and reports
 * success by Homebrew's exit status.
 */
#include "zembrel/maintenance/doctor_terminal.hpp"

#include <exception>
#include <optional>

#include "zembrel/config/config.hpp"
#include "zembrel/maintenance/cmux_automation.hpp"
#include "zembrel/platform/desktop.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::maintenance::environment {

namespace {

const log::Logger& terminal_logger() {
    static const log::Logger instance("zembrel.environment");
    return instance;
}

const std::string PAGE(CMUX_PROJECT_PAGE);

}  // namespace

std::vector<std::string> brew_locations() { return {BREW_LOCATIONS.begin(), BREW_LOCATIONS.end()}; }

bool is_brew_available(const std::vector<std::string>& locations) { return !_brew(locations).empty(); }

std::string _brew(const std::vector<std::string>& locations) {
    // A match on PATH wins over the fixed locations, which are tried in the order given.
    if (const std::optional<std::string> found = process::which("brew")) return *found;
    for (const std::string& location : locations) {
        if (files::is_file(location)) return location;
    }
    return "";
}

bool install_cmux_via_brew(bool assume_yes, const Questions& questions, const std::vector<std::string>& locations) {
    const std::string brew = _brew(locations);
    if (brew.empty()) {
        terminal_logger().error("cmux is not installed and Homebrew is not available. Install cmux manually (see " + PAGE +
                       ") and re-run.");
        return false;
    }
    // assume_yes skips both the terminal test and the question. Without it, a run with no terminal
    // must fail here, since nobody could consent.
    if (!assume_yes) {
        if (!questions.interactive()) {
            terminal_logger().error("cmux is not installed. Re-run with 'zembrel doctor --yes' to install it automatically, or "
                           "install it from " + PAGE + ".");
            return false;
        }
        if (!accepts(questions.ask("cmux is not installed. Install it now via Homebrew? [y/N] "))) {
            terminal_logger().error("cmux is required. Install it from " + PAGE + " and re-run.");
            return false;
        }
    }
    terminal_logger().info("Installing cmux via 'brew install --cask cmux'...");
    int status = 0;
    try {
        // The found path is run rather than the bare name, because Homebrew may be at a fixed
        // location outside PATH. Its output goes straight to the terminal.
        status = process::run({brew, "install", "--cask", "cmux"}, {.capture = false}).returncode;
    } catch (const std::exception& error) {
        // A fixed location that is not executable, or a Homebrew that vanished meanwhile.
        terminal_logger().error(pyfmt::format("Could not run Homebrew (%s): %s. Install cmux manually (see %s).",
                                     {brew, error.what(), PAGE}));
        return false;
    }
    if (status != 0) {
        terminal_logger().error("Homebrew install failed. Install cmux manually (see " + PAGE + ").");
        return false;
    }
    return true;
}

std::vector<std::string> iterm_app_paths() {
    return {"/Applications/iTerm.app", paths::join(paths::home_dir(), "Applications", "iTerm.app")};
}

bool _app_installed(std::string_view bundle_id, const std::vector<std::string>& app_paths, bool macos) {
    for (const std::string& path : app_paths) {
        // A bundle is a directory, so a plain file at the path does not count. A hit here avoids
        // starting mdfind.
        if (files::is_dir(path)) return true;
    }
    if (!macos) return false;
    try {
        const process::RunResult result = process::run(
            {"mdfind", "kMDItemCFBundleIdentifier == " + std::string(bundle_id)}, {.timeout = MDFIND_TIMEOUT_SECONDS});
        // The exit status is not consulted: non-blank output means found. Output that arrived
        // before a time-out is discarded.
        return !result.timed_out && !pyfmt::strip(pyfmt::decode_replace(result.out)).empty();
    } catch (const std::exception&) {
        return false;
    }
}

bool is_iterm_installed(bool macos) { return _app_installed(platform::ITERM2_BUNDLE_ID, iterm_app_paths(), macos); }

bool is_cmux_installed(bool macos) { return macos && _app_installed(platform::CMUX_BUNDLE_ID, {}, macos); }

bool _viewer_installed(std::string_view viewer, bool macos) {
    for (const auto& [name, bundle_id] : platform::VIEWER_BUNDLE_IDS) {
        if (name != viewer) continue;
        // iTerm2 is the one viewer that also has fixed bundle paths, so it is found even when
        // Spotlight gives no answer. The others depend on Spotlight alone.
        if (name == "iterm2") return is_iterm_installed(macos);
        return _app_installed(bundle_id, {}, macos);
    }
    return false;
}

std::vector<std::string> detect_usable_backends(bool macos) {
    std::vector<std::string> usable;
    // The order of the operands matters: the viewer setting is loaded only when tmux is available
    // and the platform is macOS.
    if (platform::is_tmux_available() && (!macos || _viewer_installed(config::load_tmux_viewer(), macos))) {
        usable.emplace_back("tmux");
    }
    // The socket is tried only once the application is known to be installed; an installed cmux
    // that is not reachable is left out.
    if (is_cmux_installed(macos) && cmux_automation::is_cmux_reachable().first) usable.emplace_back("cmux");
    return usable;
}

}  // namespace zembrel::maintenance::environment
