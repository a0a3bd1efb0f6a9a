/*
 * Classifies copies of the tool by path text, a marker file and a few file checks. Folder names in
 * a path tell npm from pipx; for a copy that is not self-contained, a valid marker in the prefix
 * outranks them. Source clones are recognised separately, by probing folders from the executable
 * upwards. The PATH scan resolves links, so that one file reached by two names counts once. No
 * state is kept between calls.
 */
#include "zembrel/maintenance/channel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::maintenance::channel {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The slashes on both sides demand a whole folder name, so "/node_modules_old/" does not match. A
// path holding both patterns is "pipx", because that test comes first.
std::string label(std::string_view path) {
    if (contains(path, "/pipx/venvs/")) return "pipx";
    if (contains(path, "/node_modules/")) return "npm";
    return "unknown";
}

// stat follows links, so a link to a program counts. The type test is needed because folders
// usually carry execute bits too.
bool executable_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string to_string(const Channel& channel) {
    return "Channel(" + pyfmt::repr(channel.name) + ", " + pyfmt::repr(channel.binary_path) + ")";
}

bool _is_compiled() { return true; }

std::string installation_prefix() {
    const std::vector<std::string> argv = platform::self_invocation::zembrel_binary_argv();
    return paths::dirname(paths::dirname(argv.front()));
}

bool is_checkout(const std::string& folder) {
    struct stat st {};
    return ::lstat(paths::join(folder, ".git").c_str(), &st) == 0 &&
           executable_regular_file(paths::join(folder, "scripts", "run"));
}

std::optional<std::string> checkout_above(const std::string& executable) {
    std::string dir = paths::dirname(executable);
    while (!dir.empty()) {
        if (is_checkout(dir)) return dir;
        const std::string parent = paths::dirname(dir);
        // At the root dirname gives back its own input, and without this test the loop would not
        // end. For /a/b/x the folders tried are /a/b, /a and /.
        if (parent == dir) break;
        dir = parent;
    }
    return std::nullopt;
}

bool npm_installed(const std::string& executable) { return contains(paths::realpath(executable), "/node_modules/"); }

std::optional<std::string> clone_of(const std::string& executable, const std::string& recorded) {
    if (!recorded.empty() && is_checkout(recorded)) return paths::realpath(recorded);
    return checkout_above(executable);
}

std::string _marker_path() { return paths::join(installation_prefix(), std::string(CHANNEL_MARKER_NAME)); }

std::string channel_for(const InstallFacts& facts) {
    if (facts.compiled) return "npm";
    try {
        const std::optional<std::string> marker =
            files::read_text(paths::join(facts.prefix, std::string(CHANNEL_MARKER_NAME)));
        if (marker) {
            const std::string name = pyfmt::strip(*marker);
            // Any other content falls through to the prefix tests, just like an absent marker.
            if (name == "npm" || name == "pipx") return name;
        }
    } catch (const Error&) {
        // An unreadable marker (no permission, a directory in its place) lets the prefix decide.
    }
    if (contains(facts.prefix, "/pipx/venvs/")) return "pipx";
    if (contains(facts.prefix, "/node_modules/")) return "npm";
    return "pipx";
}

std::string installed_channel() {
    if (_is_compiled()) return "npm";
    try {
        return channel_for({.compiled = false, .prefix = installation_prefix()});
    } catch (const Error&) {
        return "pipx";
    }
}

std::vector<Channel> competing_installs() {
    std::vector<Channel> found;
    std::set<std::string> seen;
    const char* value = std::getenv("PATH");
    const std::string search = value == nullptr ? std::string() : std::string(value);
    std::size_t start = 0;
    while (start <= search.size()) {
        // The last entry has no colon after it, so find gives npos and min cuts that to the
        // string's length. For "a:b" the entries end at 1 and 3, then start becomes 4 and the loop
        // stops.
        const std::size_t end = std::min(search.find(':', start), search.size());
        const std::string entry = search.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const std::string candidate = entry.ends_with('/') ? entry + "zembrel" : entry + "/zembrel";
        if (!executable_regular_file(candidate)) continue;
        char resolved[PATH_MAX];
        const std::string canonical = ::realpath(candidate.c_str(), resolved) != nullptr ? std::string(resolved) : candidate;
        if (!seen.insert(canonical).second) continue;
        // The label needs the resolved path, since a link in a bin folder hides the package tree;
        // binary_path keeps the name found through PATH.
        found.push_back({.name = label(canonical), .binary_path = candidate});
    }
    return found;
}

}  // namespace zembrel::maintenance::channel
