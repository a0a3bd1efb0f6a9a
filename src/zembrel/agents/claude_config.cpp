/*
 * Works out the list of Claude configuration directories, either from an explicit list in the
 * environment or by searching. The explicit list replaces the search altogether. Both routes only
 * gather candidates, and one last pass drops the duplicates, so the order of gathering decides
 * which spelling of a directory stays.
 */
#include "zembrel/agents/claude_config.hpp"


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "zembrel/agents/homes.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::agents {

namespace {

// An unset variable and an empty one both come out as "", so callers treat them alike.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The names in `dir` that begin with ".claude", sorted by code point.
std::vector<std::string> claude_named_entries(const std::string& dir) {
    std::vector<std::string> names = files::list_dir(dir, files::ListErrors::raise);
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(".claude"); });
    std::sort(names.begin(), names.end());
    return names;
}

// The path with symbolic links resolved, or the path itself when resolving fails.
std::string dedup_key(const std::string& path) {
    try {
        return paths::realpath(path);
    } catch (const OsError&) {
        return path;
    }
}

}  // namespace

std::string default_claude_config_dir() { return default_home(AgentHome::claude); }

std::vector<std::string> claude_config_dirs() {
    std::vector<std::string> candidates;
    if (const std::string listed = env("ZEMBREL_CONFIG_DIRS"); !listed.empty()) {
        std::size_t start = 0;
        while (start <= listed.size()) {
            // After the last colon find gives npos, which min turns into the length; `start` then
            // passes it and the loop ends. "a::b" yields "a" and "b", as the empty piece is
            // skipped.
            const std::size_t end = std::min(listed.find(':', start), listed.size());
            if (end > start) candidates.push_back(paths::expanduser(listed.substr(start, end - start)));
            start = end + 1;
        }
    } else {
        if (const std::string named = env("CLAUDE_CONFIG_DIR"); !named.empty()) {
            candidates.push_back(paths::expanduser(named));
        }
        // Added without testing that it exists. The scan below may find it again, and the last
        // pass drops that second copy.
        candidates.push_back(default_claude_config_dir());
        const std::string home = paths::home_dir();
        for (const std::string& name : claude_named_entries(home)) {
            const std::string dir = paths::join(home, name);
            if (files::is_dir(dir) && files::is_file(paths::join(dir, "settings.json"))) candidates.push_back(dir);
        }
    }
    std::vector<std::string> dirs;
    std::set<std::string> seen;
    for (const std::string& candidate : candidates) {
        // The first spelling wins: if ~/.claude-work links to ~/.claude, only the earlier
        // ~/.claude stays, and its settings file is not edited twice.
        if (seen.insert(dedup_key(candidate)).second) dirs.push_back(candidate);
    }
    return dirs;
}

}  // namespace zembrel::agents
