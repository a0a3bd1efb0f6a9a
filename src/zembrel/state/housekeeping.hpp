// Upkeep of project state directories: moving a project's legacy in-project state
// (`<root>/.zembrel`) into the state home, and finding and removing project state directories
// whose project is provably gone. Nothing here runs on its own: workspace building migrates,
// the operator's `gc` command searches and removes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::state {

// A project state directory whose project is gone, and why we know: "stale-project-path" (its
// project-path file names no existing directory) or "pytest-tmp-leak" (no project-path file, and
// its name is the slug of a folder inside a test runner's temporary directory).
struct Orphan {
    std::string directory;
    std::string reason;
    bool operator==(const Orphan&) const = default;
};

// Moves the legacy directory of `root` to its project state directory when only the legacy one
// exists and no watchdog of its named sessions is alive, then records the project path and makes
// this process choose its active directory afresh. Returns the project state directory when it
// moved, none otherwise. Across file systems the tree is copied into a temporary sibling and
// renamed into place only when whole, so a half copy never becomes the active directory.
// A legacy directory that is a symbolic link, holds one, or cannot be listed whole is never
// moved: a warning names it, the project state directory is created empty (with its project-path)
// and chosen afresh, so the in-project tree is left as it is and no longer used.
// Throws OsError when the projects directory cannot be created.
std::optional<std::string> migrate_project_state(std::string_view root);

// The pids of the live watchdogs of the named sessions of a legacy project state directory
// (`<directory>/s/*/watchdog.pid`, hidden session names skipped), in listing order. A pid that may
// not be signalled counts as not live here.
std::vector<pid_t> _live_watchdog_pids(const std::string& directory);

// The pid a watchdog pid file holds, or none when it cannot be read or holds no positive pid.
std::optional<pid_t> read_pid_file(const std::string& path);

// The orphans among the entries of `<state home>/projects`, in code-point order of their names;
// empty when the projects directory cannot be listed.
std::vector<Orphan> find_orphaned_project_dirs();

// Removes `directory` and everything below it (links removed as links, never followed). False
// when it does not exist, is itself a symbolic link or is not a directory, or on the first
// file-system error (what was removed before it stays removed).
bool remove_project_dir(const std::string& directory);

}  // namespace zembrel::state
