// Advice on installing a program: the command line of the platform's package manager. On macOS
// that is Homebrew; elsewhere the system's own manager, found by its program on PATH.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zembrel::platform {

struct PackageAdviceOptions {
    bool macos;  // the platform the advice is for
    // Whether a program is on PATH; process::which when null.
    std::function<bool(const std::string&)> on_path{};
};

// The command that installs `package`: "brew install <package>" on macOS; elsewhere, for the
// first of apt-get, dnf, pacman, zypper and apk on PATH, "sudo apt-get install <package>",
// "sudo dnf install ...", "sudo pacman -S ...", "sudo zypper install ...", "sudo apk add ...".
// None when no known package manager is found.
std::optional<std::string> install_command(std::string_view package, const PackageAdviceOptions& options);
// The same for this platform.
std::optional<std::string> install_command(std::string_view package);

}  // namespace zembrel::platform
