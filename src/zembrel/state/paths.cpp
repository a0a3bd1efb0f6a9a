/*
 * Computes state paths in layers: the root is normalised into a slug and a cache key, one of two
 * candidate directories is chosen for it and remembered, the instance adds its session part, and a
 * fixed or role-derived file name goes on the end. Per-session file builders all go through
 * session_file, so the name check and the session lookup sit in one place. The remembered choice
 * is shared by the whole process behind a mutex; code that moves the directories must drop it
 * before asking for a path again. The run switches and resolve_root then read files that these
 * builders name.
 */
#include "zembrel/state/paths.hpp"


#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::state {

namespace {

// The active project state directory chosen per normalised root. Process-wide on purpose: the
// choice must stay the same for the life of the process (a legacy directory appearing or going
// away later must not split one process's state across two places). The lock covers the few
// processes that run a second thread.
class StateDirCache {
public:
    // Returns a copy made while the lock is held, so the caller's text stays valid if another
    // thread erases the entry right after.
    std::optional<std::string> find(const std::string& key) {
        const std::lock_guard lock(mutex_);
        const auto it = dirs_.find(key);
        if (it == dirs_.end()) return std::nullopt;
        return it->second;
    }
    // Keeps the first choice when two threads race to fill the same key.
    std::string insert(const std::string& key, std::string dir) {
        const std::lock_guard lock(mutex_);
        // try_emplace leaves an existing entry alone and points at it, so the returned text can
        // differ from `dir`; callers must go on with the result, not with what they passed in.
        return dirs_.try_emplace(key, std::move(dir)).first->second;
    }
    void erase(const std::string& key) {
        const std::lock_guard lock(mutex_);
        dirs_.erase(key);
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        dirs_.clear();
    }

private:
    // Guards dirs_. Each method takes it for itself and it is not recursive, so one method must
    // not call another while holding it.
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> dirs_;
};

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so the cache is ready even for a call made while other globals are still being set up.
StateDirCache& state_dir_cache() {
    static StateDirCache cache;
    return cache;
}

// A file or directory name taken from outside must stay one name inside its directory.
void require_safe_component(std::string_view component) {
    // Only the exact names "." and ".." move between directories, so "..x" passes. A "/" would add
    // a level, and a NUL would cut the path short once it reaches a C call.
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string_view::npos || component.find('\0') != std::string_view::npos) {
        throw InvalidValue("Refusing unsafe path component " + pyfmt::repr(component));
    }
}

// "/" comes out as the empty text, so callers that append add their own separator: the legacy
// directory of "/" becomes "/.zembrel", without a doubled slash.
std::string strip_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// The name is checked first, so a refused one throws before session_marker_dir can choose and
// remember an active directory.
std::string session_file(std::string_view root, const Instance& instance, std::string_view name) {
    require_safe_component(name);
    std::string path = session_marker_dir(root, instance);
    path += '/';
    path += name;
    return path;
}

// The check sees role and suffix joined: a "/" in the role is refused, but an empty role gives
// ".done", which passes. Whether the role itself is a proper name is for the caller to settle
// beforehand.
std::string role_file(std::string_view root, std::string_view role, const Instance& instance,
                      std::string_view suffix) {
    std::string name(role);
    name += suffix;
    return session_file(root, instance, name);
}

// The file speaks for one session, the variable for every session this process handles. Either is
// enough, so removing the file does not switch off a variable set to "1"; a value such as "true"
// counts as off.
bool switch_active(const std::string& marker, const char* env_name) {
    if (files::is_file(marker)) return true;
    const char* value = std::getenv(env_name);
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::string state_home() {
    const char* configured = std::getenv(std::string(STATE_HOME_ENV).c_str());
    if (configured != nullptr && *configured != '\0') {
        return paths::abspath(paths::expanduser(configured));
    }
    return paths::join(paths::expanduser("~"), MARKER_DIR);
}

std::string normalized_root(std::string_view root) {
    // The tilde has to be expanded first: abspath would take "~/app" for a relative name and put
    // it under the working directory.
    return strip_trailing_slashes(paths::abspath(paths::expanduser(root)));
}

std::string project_slug(std::string_view root) {
    std::string slug = normalized_root(root);
    // With no "/" left, the whole root becomes a single directory name below the projects
    // directory instead of a nested tree.
    for (char& c : slug) {
        if (c == '/') c = '-';
    }
    return slug;
}

std::string project_state_dir(std::string_view root) {
    return paths::join(state_home(), PROJECTS_DIR, project_slug(root));
}

std::string legacy_project_state_dir(std::string_view root) {
    std::string dir = strip_trailing_slashes(root);
    dir += '/';
    dir += MARKER_DIR;
    return dir;
}

std::string active_project_state_dir(std::string_view root) {
    // Keyed by the normalised root, so "/srv/app" and "/srv/app/" share one choice.
    const std::string key = normalized_root(root);
    // The lock is not held from here to the insert, so two threads may both look at the disk;
    // insert then gives both the same answer.
    if (auto cached = state_dir_cache().find(key)) return *cached;
    std::string project_dir = project_state_dir(root);
    std::string legacy_dir = legacy_project_state_dir(root);
    // A legacy directory counts only as a real directory: a `.zembrel` link that came with a
    // repository would send every state write wherever it points.
    struct stat legacy_status {};
    const bool legacy_is_dir = ::lstat(legacy_dir.c_str(), &legacy_status) == 0 && S_ISDIR(legacy_status.st_mode);
    // The project directory wins when both exist and also when neither does; legacy is taken only
    // when it stands alone. The condition is evaluated before either move, so is_dir still sees
    // the full path.
    std::string chosen = (!files::is_dir(project_dir) && legacy_is_dir) ? std::move(legacy_dir) : std::move(project_dir);
    return state_dir_cache().insert(key, std::move(chosen));
}

void forget_active_project_state_dir(std::string_view root) {
    state_dir_cache().erase(normalized_root(root));
}

void forget_active_project_state_dirs() { state_dir_cache().clear(); }

std::vector<std::string> session_names(const std::string& project_dir) {
    const std::string sessions = project_dir + "/" + std::string(SESSION_DIR);
    std::vector<std::string> names = files::list_dir(sessions);
    // The dot test comes first and spares hidden names the disk check. Sorting afterwards makes
    // the result independent of the order list_dir gives.
    std::erase_if(names, [&](const std::string& name) {
        return name.starts_with('.') || !files::is_dir(sessions + "/" + name);
    });
    std::sort(names.begin(), names.end());
    return names;
}

std::string session_marker_dir(std::string_view root, const Instance& instance) {
    std::string dir = active_project_state_dir(root);
    // An empty instance takes the flat path here and so never reaches the check, which would
    // refuse it.
    if (instance && !instance->empty()) {
        require_safe_component(*instance);
        dir += '/';
        dir += SESSION_DIR;
        dir += '/';
        dir += *instance;
    }
    return dir;
}

void record_project_path(std::string_view root) {
    const std::string dir = project_state_dir(root);
    const std::string path = paths::join(dir, PROJECT_PATH_FILE);
    // The root is stored as text because a slug cannot be turned back into it: "-srv-my-app" fits
    // both "/srv/my-app" and "/srv/my/app".
    const std::string content = normalized_root(root) + "\n";
    try {
        // Replaced, never written in place: a project-path planted as a link (a legacy directory
        // shipped inside a repository) must not redirect the write into the user's files.
        write_state_file(path, content);
    } catch (const OsError&) {
        // Best effort by design: a missing project-path file only hides the directory from the
        // orphan search, and the state itself is written by its own writers.
    }
}

// ---- per-session files ------------------------------------------------------------------------

std::string done_marker_path(std::string_view root, std::string_view role, const Instance& instance) {
    return role_file(root, role, instance, ".done");
}
std::string blocked_marker_path(std::string_view root, std::string_view role, const Instance& instance) {
    return role_file(root, role, instance, ".blocked");
}
std::string paused_marker_path(std::string_view root, std::string_view role, const Instance& instance) {
    return role_file(root, role, instance, ".paused");
}
std::string turn_marker_path(std::string_view root, std::string_view role, const Instance& instance) {
    return role_file(root, role, instance, ".turn");
}
std::string dispatched_from_marker_path(std::string_view root, std::string_view role, const Instance& instance) {
    return role_file(root, role, instance, ".from");
}

std::string conductor_run_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "conductor-run");
}
std::string run_complete_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "run.complete");
}
std::string repro_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "repro");
}
std::string think_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "think");
}
std::string saver_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "saver");
}
std::string deferral_conductor_optout_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "no-deferral-conductor");
}
std::string base_branch_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "base-branch");
}
std::string worktree_marker_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "worktree");
}
std::string journal_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "journal.jsonl");
}
std::string deferrals_ledger_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "deferrals.jsonl");
}
std::string guard_denials_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "guard-denials.jsonl");
}
std::string tier_overrides_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "tier-overrides.json");
}
std::string pane_tune_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "pane-tune.json");
}
std::string usage_ledger_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "usage.jsonl");
}
// The role stands inside the name, as in "usage-offsets-planner.json", so this goes straight to
// session_file and not through role_file, which puts the role first.
std::string usage_offsets_path(std::string_view root, const Instance& instance, std::string_view role) {
    return session_file(root, instance, "usage-offsets-" + std::string(role) + ".json");
}
std::string spend_size_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "spend-size");
}
std::string budget_crossed_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, "budget-crossed");
}
std::string watchdog_pid_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, WATCHDOG_PID_FILE);
}

std::string watchdog_lock_path(std::string_view root, const Instance& instance) {
    return session_file(root, instance, WATCHDOG_LOCK_FILE);
}

// ---- per-project files -------------------------------------------------------------------------

std::string usage_history_path(std::string_view root) {
    // Leaves out the instance, and needs no component check since the name is a constant.
    return paths::join(active_project_state_dir(root), "usage-history.jsonl");
}
std::string memory_dir(std::string_view root) {
    return paths::join(active_project_state_dir(root), MEMORY_DIR);
}
std::string memory_index_path(std::string_view root) {
    return paths::join(memory_dir(root), MEMORY_INDEX);
}

// ---- run switches and the worktree root ---------------------------------------------------------

bool think_active(std::string_view root, const Instance& instance) {
    return switch_active(think_marker_path(root, instance), "ZEMBREL_THINK");
}

bool saver_active(std::string_view root, const Instance& instance) {
    return switch_active(saver_marker_path(root, instance), "ZEMBREL_SAVER");
}

std::string resolve_root(std::string_view root, const Instance& instance) {
    const std::string marker = worktree_marker_path(root, instance);
    if (!files::is_file(marker)) return std::string(root);
    const std::optional<std::string> content = files::read_text(marker);
    if (!content) return std::string(root);  // removed between the test and the read
    if (!pyfmt::valid_utf8(*content)) {
        // Throws instead of falling back to `root`, which would silently put the agents in a
        // directory other than the recorded one.
        throw InvalidValue("The worktree file is not UTF-8 text: " + pyfmt::repr(marker));
    }
    // Drops the line feed a text file usually ends with; otherwise "/srv/wt\n" would be looked up
    // with the line feed as part of the name.
    std::string candidate = pyfmt::strip(*content);
    // A blank file or a directory since removed falls back to `root`. The result is a place to
    // work in: state paths still need the original root, as a different one has its own cache key
    // and state directory.
    if (!candidate.empty() && files::is_dir(candidate)) return candidate;
    return std::string(root);
}

}  // namespace zembrel::state
