#include "zembrel/platform/packages.hpp"

#include <utility>

#include "zembrel/platform/os.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::platform {

namespace {

// Package manager program -> how it installs, in the order they are looked for. Distributions
// that carry several (dnf beside yum, say) answer with the first.
constexpr std::pair<std::string_view, std::string_view> MANAGERS[] = {
    {"apt-get", "sudo apt-get install "}, {"dnf", "sudo dnf install "},       {"pacman", "sudo pacman -S "},
    {"zypper", "sudo zypper install "},   {"apk", "sudo apk add "},
};

}  // namespace

std::optional<std::string> install_command(std::string_view package, const PackageAdviceOptions& options) {
    if (options.macos) return "brew install " + std::string(package);
    for (const auto& [program, install] : MANAGERS) {
        const std::string name(program);
        const bool found = options.on_path ? options.on_path(name) : process::which(name).has_value();
        if (found) return std::string(install) + std::string(package);
    }
    return std::nullopt;
}

std::optional<std::string> install_command(std::string_view package) {
    return install_command(package, {.macos = ON_MACOS});
}

}  // namespace zembrel::platform
