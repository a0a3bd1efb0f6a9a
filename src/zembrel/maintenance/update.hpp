// The self-update: replaces the installed tool with the newest published version through the
// channel it was installed with (npm: a global install of the package's "latest" tag; pipx: a
// shallow clone of the source repository installed in place of the old copy). A copy built from
// a clone of the repository is the clone's to update: it is told how. It installs what
// the channel publishes, as published. Logs on "zembrel.update"; every reported failure ends the
// process with status 1 (ExitRequest). The outside programs share the tool's standard streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::maintenance::update {

inline constexpr std::string_view NPM_PACKAGE = "@kestrune/zembrel";
// Cloned over https only: the transport authenticates the server the code comes from.
inline constexpr std::string_view REPO_URL = "https://github.com/kestrune/zembrel.git";

inline constexpr std::string_view NPM_HINT =
    "npm is required to update an npm-installed zembrel. Install Node.js (https://nodejs.org/) and re-run.";
inline constexpr std::string_view GIT_HINT = "Install git and re-run.";
inline constexpr std::string_view PIPX_HINT =
    "Install pipx (https://pipx.pypa.io/) and re-run, or reinstall via install.sh.";

// The entry of "zembrel-update": bare INFO logging on standard error, then run_update().
// Arguments are ignored.
int main(const std::vector<std::string>& argv);

// What decides how a copy updates.
struct Copy {
    std::optional<std::string> executable;  // the running executable; none when unknown
    std::string build_source;               // the source folder its build was configured from
};

// The running copy: its recorded executable and this build's source folder.
Copy running_copy();

// The update through installed_channel(), then "zembrel is up to date.", for a copy that npm
// installed. Any other copy is not updated and the run ends with status 1, since nothing was
// updated: one built from a clone of the repository says how the clone is updated (pull, build,
// then sync the assets), wherever its build tree or installation lies; any other says that npm did not install it.
void run_update(const Copy& copy);
void run_update();  // the running copy

// Logs how the clone at `clone` is updated and ends with status 1.
[[noreturn]] void _refuse_clone_update(const std::string& clone);

// Logs that npm did not install the copy at `executable` and ends with status 1.
[[noreturn]] void _refuse_foreign_update(const std::optional<std::string>& executable);

void _run_npm_update();
void _run_pipx_update();

// Returns when `tool` is on PATH; else logs the requirement with `hint` and ends with status 1.
void _require(std::string_view tool, std::string_view hint);

// The interpreter handed to pipx's --python: this build runs on no interpreter, so none.
std::optional<std::string> _base_python();

}  // namespace zembrel::maintenance::update
