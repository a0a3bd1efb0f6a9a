// The files through which every process of a hub workspace meets the headless workers, all in the
// session directory S: the worker state file S/workers/<role>.json (one JSON object per role),
// the worker logs S/workers/<role>-<seq>.jsonl (what each run of the agent printed), and the
// dispatch lock S/hub-dispatch.lock (the MCP server streams worker progress while it is fresh).
//
// Nothing is cached: every load reads the file afresh. A state file is replaced atomically, so a
// reader sees the old record or the new one; a change is a load-change-save cycle under an
// exclusive flock on the role's lock file S/workers/<role>.lock (see RoleLock), so that two
// processes never start two workers for one role or lose each other's queued prompt. Role names
// become file names here and are refused unless they are plain names (require_worker_role).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::headless {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view WORKERS_SUBDIR = "workers";
inline constexpr std::string_view DISPATCH_LOCK_FILENAME = "hub-dispatch.lock";
// A dispatch lock whose heartbeat is this many seconds old or older is stale.
inline constexpr double HUB_DISPATCH_LOCK_STALE_SECONDS = 30;
// Least time from a worker's start, or its last heartbeat notice, to the next notice.
inline constexpr double HEARTBEAT_MIN_INTERVAL_SECONDS = 300;
inline constexpr int TERMINATE_CONFIRM_ATTEMPTS = 10;
inline constexpr double TERMINATE_CONFIRM_INTERVAL_SECONDS = 0.1;

// The module's logger, "zembrel.backends.headless".
const log::Logger& logger();

// One role's worker in one session; `instance` is "" for the session without an instance name.
struct WorkerRef {
    std::string root;
    std::string instance;
    std::string role;
};

// The persisted state of one role's worker. Statuses written: "running", "done",
// "stopped_without_marker", "cancelled", "budget_stopped"; "idle" is the default of a record that
// was never saved.
struct WorkerState {
    std::optional<std::string> session_id{};  // the agent session the next run resumes
    std::optional<long long> pid{};           // the last run's process id
    std::string status = "idle";
    std::optional<double> started_at{};       // epoch seconds of the last run's start
    std::optional<std::string> log{};         // the last run's log path
    std::vector<std::string> queue{};         // prompts waiting for the role, oldest first
    long long seq = 0;                        // runs started so far; run n logs to <role>-n.jsonl
    bool nagged = false;                      // always false, kept for the file's readers
    std::optional<double> last_heartbeat_at{};
    bool operator==(const WorkerState&) const = default;

    // The nine members in file order.
    Json to_json() const;
    // Each of the nine members when present with its own type, else its default; members of
    // another type (null where a value is required included) take the default, non-text queue
    // entries are dropped, other keys are ignored.
    static WorkerState from_json(const Json& data);
};

// The state file's text: the nine members indented by two, ASCII only, no final line feed.
std::string state_text(const WorkerState& state);

// True for a role name that may name worker files: `^[a-z][a-z0-9_-]{0,31}$`.
bool is_worker_role_name(std::string_view role);
// Throws InvalidValue "Refusing role name '<role>' for a headless worker: ..." unless the name
// passes is_worker_role_name, and for an instance that is no valid instance name.
void require_worker(std::string_view role, std::string_view instance);

// S/workers, created (owner-only, with parents) when missing; OsError when it cannot be.
std::string _workers_dir(std::string_view root, std::string_view instance);
// The roles with a state file ("<role>.json") in the workers directory `dir`, sorted; only names
// that pass is_worker_role_name (anything else was not written here). None when `dir` cannot be
// listed; nothing is created.
std::vector<std::string> worker_roles_in(const std::string& dir);
// S/workers/<role>.json, through _workers_dir.
std::string _state_path(std::string_view root, std::string_view instance, std::string_view role);
// S/workers/<role>-<seq>.jsonl, through _workers_dir.
std::string _log_path(std::string_view root, std::string_view instance, std::string_view role, long long seq);
// S/hub-dispatch.lock; creates nothing.
std::string _dispatch_lock_path(std::string_view root, std::string_view instance);

// The role's state; the default record when the file is missing, not a regular file, unreadable,
// not UTF-8 or not a JSON object. Never writes. OsError when S/workers cannot be created.
WorkerState load_state(std::string_view root, std::string_view instance, std::string_view role);
// Replaces the role's state file atomically (owner-only; a link there is replaced, not followed).
void save_state(std::string_view root, std::string_view instance, std::string_view role, const WorkerState& state);

// The exclusive lock every load-change-save of a role's state holds, on S/workers/<role>.lock
// (a name that no reader takes for a state file). Waits for another holder; OsError when the
// lock file cannot be opened, and InvalidValue after a minute of waiting (a holder that hangs).
files::FileLock lock_role(std::string_view root, std::string_view instance, std::string_view role);

// Writes {"pid": .., "role": .., "heartbeat_at": now} on one line; a file-system error is
// logged as "hub: failed to write dispatch lock (non-fatal)" and swallowed.
void write_dispatch_lock(std::string_view root, std::string_view instance, long long pid, std::string_view role,
                         double now);
// The lock's JSON object, or none when it is missing, unreadable or not an object.
std::optional<Json> read_dispatch_lock(std::string_view root, std::string_view instance);
// True when `lock` has a numeric "heartbeat_at" less than 30 s before `now` (a future one is fresh).
bool dispatch_lock_is_fresh(const std::optional<Json>& lock, double now);
// Deletes the lock whoever wrote it; every error is ignored.
void remove_dispatch_lock(std::string_view root, std::string_view instance);

}  // namespace zembrel::headless
