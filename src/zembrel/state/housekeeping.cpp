#include "zembrel/state/housekeeping.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::state {

namespace fs = std::filesystem;

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.state");
    return instance;
}

// Why a legacy tree may not be moved into the state home: the first symbolic link in it (the
// directory itself included) or the first directory in it that cannot be listed, with the words
// that say which; none for a tree of plain directories and files. A link in a tree that came
// with a repository would, once moved, redirect the state writes that follow into any file of
// the user's, and what cannot be listed cannot be vouched for.
std::optional<std::string> unsafe_entry(const std::string& directory) {
    std::error_code error;
    if (fs::symlink_status(directory, error).type() == fs::file_type::symlink) {
        return "'" + directory + "' is a symbolic link";
    }
    fs::recursive_directory_iterator walk(directory, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (walk->is_symlink(error)) return "'" + walk->path().string() + "' is a symbolic link";
        if (error) break;
    }
    if (error) return "part of it cannot be read (" + error.message() + ")";
    return std::nullopt;
}

// The slug of a folder at least one level inside a numbered pytest temporary directory:
// "-...-T-pytest-of-<user>-pytest-<n>-...". Matched from the start of the name.
const regex::Regex& pytest_tmp_slug_pattern() {
    static const regex::Regex pattern(R"(^-.*-T-pytest-of-[^-]+-pytest-\d+-)");
    return pattern;
}

// Copies `source` to `target` through a temporary sibling of `target`, published by a rename
// only when the copy is whole. Returns false (leaving no temporary behind) on any error.
bool copy_into_place(const std::string& source, const std::string& target) {
    const std::string temporary =
        paths::join(paths::dirname(target), "." + paths::basename(target) + ".migrating-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove_all(temporary, error);
    error.clear();
    fs::copy(source, temporary, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (!error) fs::rename(temporary, target, error);
    if (error) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        return false;
    }
    return true;
}

// Moves `source` to the absent `target`: a rename, or across file systems a whole copy put in
// place before the source is removed.
bool move_tree(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) == 0) return true;
    if (!copy_into_place(source, target)) return false;
    // The copy is in place and wins the active choice from now on; a source that cannot be
    // removed completely is left-over clutter, not lost state.
    std::error_code ignored;
    fs::remove_all(source, ignored);
    return true;
}

std::optional<std::string> recorded_project_path(const std::string& directory) {
    try {
        const std::optional<std::string> content = files::read_text(paths::join(directory, PROJECT_PATH_FILE));
        if (!content || !pyfmt::valid_utf8(*content)) return std::nullopt;
        return pyfmt::strip(*content);
    } catch (const OsError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<pid_t> read_pid_file(const std::string& path) {
    std::optional<std::string> content;
    try {
        content = files::read_text(path);
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!content || !pyfmt::valid_utf8(*content)) return std::nullopt;
    const std::optional<long long> pid = pyfmt::parse_int(*content);
    // kill(0, 0) and kill(-1, 0) succeed without naming a process, so only positive pids count.
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

std::vector<pid_t> _live_watchdog_pids(const std::string& directory) {
    std::vector<pid_t> live;
    const std::string sessions = paths::join(directory, SESSION_DIR);
    for (const std::string& name : session_names(directory)) {
        const std::optional<pid_t> pid = read_pid_file(paths::join(sessions, name, WATCHDOG_PID_FILE));
        // A process we may not signal is taken as someone else's, not as our watchdog: the pid file
        // outlives its watchdog and its number may have been reused. (Workspace building, which
        // must never start a second watchdog, takes the opposite side.)
        if (pid && process::pid_alive(*pid, /*eperm_is_alive=*/false)) live.push_back(*pid);
    }
    return live;
}

std::optional<std::string> migrate_project_state(std::string_view root) {
    const std::string legacy = legacy_project_state_dir(root);
    if (!files::is_dir(legacy)) return std::nullopt;
    const std::string target = project_state_dir(root);
    // The root "/" has no directory of its own under projects/ to move into.
    if (project_slug(root).empty() || files::is_dir(target)) return std::nullopt;
    if (const std::optional<std::string> why = unsafe_entry(legacy)) {
        logger().warning("Not migrating legacy state directory '" + legacy + "' into the state home: " + *why +
                         ". Nothing was moved; it is left as it is and no longer used.");
        // A project state directory of its own makes every process choose the state home over
        // the in-project tree from now on.
        record_project_path(root);
        forget_active_project_state_dir(root);
        return std::nullopt;
    }
    if (!_live_watchdog_pids(legacy).empty()) return std::nullopt;
    make_state_dirs(paths::dirname(target));
    if (!move_tree(legacy, target)) return std::nullopt;
    make_state_dirs(target);
    record_project_path(root);
    forget_active_project_state_dir(root);
    return target;
}

std::vector<Orphan> find_orphaned_project_dirs() {
    const std::string projects = paths::join(state_home(), PROJECTS_DIR);
    std::vector<std::string> names = files::list_dir(projects);
    std::ranges::sort(names, pyfmt::codepoint_less);
    std::vector<Orphan> orphans;
    for (const std::string& name : names) {
        const std::string directory = paths::join(projects, name);
        if (!files::is_dir(directory)) continue;
        if (const std::optional<std::string> recorded = recorded_project_path(directory)) {
            if (!recorded->empty() && !files::is_dir(*recorded)) orphans.push_back({directory, "stale-project-path"});
        } else if (pytest_tmp_slug_pattern().match(name)) {
            orphans.push_back({directory, "pytest-tmp-leak"});
        }
    }
    return orphans;
}

bool remove_project_dir(const std::string& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code error;
    fs::remove_all(directory, error);
    return !error;
}

}  // namespace zembrel::state
