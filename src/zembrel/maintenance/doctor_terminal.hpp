// The doctor's terminal checks: which terminal setups can run workspaces here (tmux with its
// viewer application, cmux), the application lookup beneath them (fixed bundle paths, then
// Spotlight by bundle identifier), and the installation of cmux through Homebrew when none is
// usable. Off macOS tmux alone is a usable setup (the workspace opens in the user's own
// terminal) and no application is looked up: Spotlight and cmux exist only on macOS. Logs on
// "zembrel.environment".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/maintenance/questions.hpp"
#include "zembrel/platform/os.hpp"

namespace zembrel::maintenance::environment {

// Where Homebrew lives when it is not on PATH, tried in this order.
inline constexpr std::array<std::string_view, 2> BREW_LOCATIONS{"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};
inline constexpr std::string_view CMUX_PROJECT_PAGE = "cmux.dev";
// How long Spotlight may take to answer one query.
inline constexpr double MDFIND_TIMEOUT_SECONDS = 5.0;

// The fixed Homebrew locations as texts (tests hand in others).
std::vector<std::string> brew_locations();

// A "brew" on PATH, or a regular file at one of `locations` (links followed; the execute bit is
// not looked at).
bool is_brew_available(const std::vector<std::string>& locations = brew_locations());
// The PATH match, else the first of `locations` that is a regular file; "" when there is none.
std::string _brew(const std::vector<std::string>& locations = brew_locations());

// Installs cmux with `<brew> install --cask cmux` on this terminal, after asking (unless
// `assume_yes`; without a terminal it asks nothing and fails). True only when Homebrew exited 0;
// every other outcome logs one ERROR line.
bool install_cmux_via_brew(bool assume_yes, const Questions& questions = {},
                           const std::vector<std::string>& locations = brew_locations());

// "/Applications/iTerm.app", then the Applications folder of the user's home.
std::vector<std::string> iterm_app_paths();

// Whether the application is installed: one of `app_paths` is a directory (links followed),
// else (on macOS only) Spotlight prints a path for "kMDItemCFBundleIdentifier == <bundle_id>".
// Spotlight that cannot start, fails or takes longer than MDFIND_TIMEOUT_SECONDS finds nothing.
bool _app_installed(std::string_view bundle_id, const std::vector<std::string>& app_paths = {},
                    bool macos = platform::ON_MACOS);
bool is_iterm_installed(bool macos = platform::ON_MACOS);
// The cmux application (not its command-line tool), by Spotlight alone: never off macOS.
bool is_cmux_installed(bool macos = platform::ON_MACOS);
// Whether the application behind a tmux viewer name is installed; a name that is not one of the
// known viewers (letter case included) is not, and nothing is looked up for it.
bool _viewer_installed(std::string_view viewer, bool macos = platform::ON_MACOS);

// The usable terminal setups, "tmux" before "cmux". tmux counts when it is on PATH and, on macOS,
// its configured viewer is installed (config.toml is read only when tmux is there); cmux when its
// application is installed and its socket answers. Nothing is launched or repaired.
std::vector<std::string> detect_usable_backends(bool macos = platform::ON_MACOS);

}  // namespace zembrel::maintenance::environment
