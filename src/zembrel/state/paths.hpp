// Where a workspace's run state lives, and the name of every run-state file in it.
//
// The state home is `~/.zembrel` (or $ZEMBREL_STATE_HOME); each project folder (the root) has a
// project state directory `<state home>/projects/<slug>`, the slug being the root's normalised
// absolute path with every "/" turned into "-". Older installations kept it inside the project
// as `<root>/.zembrel` (the legacy directory). A process picks one of the two per root, once, at
// its first use (the active project state directory). Each named workspace instance has a session
// directory `<active>/s/<instance>`; the flat session (no instance) is the active directory itself.
//
// Path builders only compute text: they create nothing and look at nothing on disk, except the
// one-time choice of the active directory. Writers create missing directories themselves.
// A builder refuses (InvalidValue) a path component that is "", ".", "..", or holds "/" or NUL
// where it would otherwise leave the state directory; callers check names from outside with
// state::is_canonical_role / is_valid_instance first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::state {

// An instance name, or none for the flat session. The empty text also means the flat session.
using Instance = std::optional<std::string>;

inline constexpr std::string_view MARKER_DIR = ".zembrel";
inline constexpr std::string_view STATE_HOME_ENV = "ZEMBREL_STATE_HOME";
inline constexpr std::string_view PROJECTS_DIR = "projects";
inline constexpr std::string_view PROJECT_PATH_FILE = "project-path";
inline constexpr std::string_view SESSION_DIR = "s";
inline constexpr std::string_view MEMORY_DIR = "memory";
inline constexpr std::string_view MEMORY_INDEX = "MEMORY.md";
// The pid file of a named instance's watchdog, written by workspace building into the instance's
// session directory: the pid in decimal and a line feed.
inline constexpr std::string_view WATCHDOG_PID_FILE = "watchdog.pid";
// The lock a running watchdog holds on its session for as long as it runs: free, no watchdog runs.
inline constexpr std::string_view WATCHDOG_LOCK_FILE = "watchdog.lock";

// ---- state home, project and session directories ----------------------------------------------

// $ZEMBREL_STATE_HOME (tilde-expanded, made absolute) when set and non-empty, else ~/.zembrel.
// Computed afresh on every call.
std::string state_home();

// The root made canonical: `~` expanded, made absolute against the working directory, normalised
// lexically (no symbolic links resolved) and every trailing "/" removed ("/" becomes "").
std::string normalized_root(std::string_view root);

// normalized_root with every "/" turned into "-" ("/Users/dev/app" -> "-Users-dev-app").
std::string project_slug(std::string_view root);

// `<state home>/projects/<slug>`; the root "/" gives `<state home>/projects/` (trailing slash).
std::string project_state_dir(std::string_view root);

// The root verbatim, trailing slashes removed, then "/.zembrel" (no expansion, no absolute form).
std::string legacy_project_state_dir(std::string_view root);

// The project state directory when it exists, else the legacy directory when that is a directory
// (a symbolic link there does not count), else the project state directory. Chosen once per normalised root and remembered for the life of the
// process (a later-created legacy directory is never picked up); only a successful legacy
// migration in this process makes it choose again.
std::string active_project_state_dir(std::string_view root);

// Makes the next active_project_state_dir call for `root` choose afresh. Used after the legacy
// directory was moved into the state home.
void forget_active_project_state_dir(std::string_view root);

// The same for every root: for a process that changed its state home on purpose (a test's
// sandbox).
void forget_active_project_state_dirs();

// The session directory: `<active>/s/<instance>`, or the active directory itself when `instance`
// is none or empty. Plain concatenation, no normalisation.
std::string session_marker_dir(std::string_view root, const Instance& instance);

// The instances that have a session directory in the project state directory `project_dir`:
// the directories of its "s" folder whose names do not start with '.', sorted by byte order.
// None when the folder cannot be listed.
std::vector<std::string> session_names(const std::string& project_dir);

// Writes `<project state dir>/project-path` (under the state home, whichever directory is active)
// holding the normalised root and a line feed, creating the directory first (owner-only, replaced
// atomically: a link at the name is replaced, never written through). File-system errors are
// swallowed: the call always returns normally.
void record_project_path(std::string_view root);

// ---- per-session files (in session_marker_dir) ---------------------------------------------------

std::string done_marker_path(std::string_view root, std::string_view role, const Instance& instance = std::nullopt);
std::string blocked_marker_path(std::string_view root, std::string_view role, const Instance& instance = std::nullopt);
std::string paused_marker_path(std::string_view root, std::string_view role, const Instance& instance = std::nullopt);
std::string turn_marker_path(std::string_view root, std::string_view role, const Instance& instance = std::nullopt);
std::string dispatched_from_marker_path(std::string_view root, std::string_view role,
                                        const Instance& instance = std::nullopt);

std::string conductor_run_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string run_complete_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string repro_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string think_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string saver_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string deferral_conductor_optout_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string base_branch_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string worktree_marker_path(std::string_view root, const Instance& instance = std::nullopt);
std::string journal_path(std::string_view root, const Instance& instance = std::nullopt);
std::string deferrals_ledger_path(std::string_view root, const Instance& instance = std::nullopt);
std::string guard_denials_path(std::string_view root, const Instance& instance = std::nullopt);
std::string tier_overrides_path(std::string_view root, const Instance& instance = std::nullopt);
std::string pane_tune_path(std::string_view root, const Instance& instance = std::nullopt);
std::string usage_ledger_path(std::string_view root, const Instance& instance = std::nullopt);
// Note the order: the instance comes before the role, and must be given.
std::string usage_offsets_path(std::string_view root, const Instance& instance, std::string_view role);
std::string spend_size_path(std::string_view root, const Instance& instance = std::nullopt);
std::string budget_crossed_path(std::string_view root, const Instance& instance = std::nullopt);
std::string watchdog_pid_path(std::string_view root, const Instance& instance = std::nullopt);
std::string watchdog_lock_path(std::string_view root, const Instance& instance = std::nullopt);

// ---- per-project files (in active_project_state_dir, shared by every instance) ---------------------

std::string usage_history_path(std::string_view root);
std::string memory_dir(std::string_view root);
std::string memory_index_path(std::string_view root);

// ---- run switches and the worktree root ------------------------------------------------------------

// On when the session's "think" file is a regular file (content never read), else when the
// process's ZEMBREL_THINK is exactly "1". Never fails.
bool think_active(std::string_view root, const Instance& instance = std::nullopt);
// The same over the "saver" file and ZEMBREL_SAVER.
bool saver_active(std::string_view root, const Instance& instance = std::nullopt);

// The directory the session's agents work in: the stripped content of the session's "worktree"
// file when that names an existing directory (returned exactly as written), else `root` exactly
// as passed. Throws OsError when the file exists but cannot be read, InvalidValue when it is not
// UTF-8 text.
std::string resolve_root(std::string_view root, const Instance& instance = std::nullopt);

}  // namespace zembrel::state
