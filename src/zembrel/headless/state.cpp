/*
 * Keeps worker records, log names and locks on disk under a session's directory, and reads them
 * back leniently. Role-based paths are built only after require_worker has passed the names, and
 * getting such a path creates the workers directory if need be. A change to a record is meant to
 * run as lock_role, load_state, edit, save_state, with the lock held throughout, because neither
 * load nor save locks by itself. The dispatch lock is a different thing: a small file with a
 * heartbeat time, which holds nobody back and counts only while that time is recent.
 */
#include "zembrel/headless/state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "zembrel/state/paths.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::headless {

namespace {

// How long a load-change-save waits for another process's cycle on the same role. A cycle takes
// milliseconds (one process start at most); a holder this slow has hung.
constexpr double ROLE_LOCK_TIMEOUT_SECONDS = 60;

// The one place where the session's directory is derived, so that worker files and dispatch lock
// land under the same root.
std::string session_dir(std::string_view root, std::string_view instance) {
    return state::session_marker_dir(root, std::string(instance));
}

// Reads a member strictly by type, with null and wrong types treated as absent. A whole number is
// accepted where a double is wanted, but 5.0 is not accepted as an integer.
template <class T>
std::optional<T> optional_member(const Json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) return it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, long long>) {
        if (it->is_number_integer()) return it->template get<long long>();
    } else {
        if (it->is_number()) return it->template get<double>();
    }
    return std::nullopt;
}

// An unset value is written as null instead of being left out, so the file keeps the same members
// at all times.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Built on first use, which spares other static objects any dependence on initialisation order.
const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.headless");
    return instance;
}

// The JSON type keeps insertion order, so the order of these assignments is the order in the file.
Json WorkerState::to_json() const {
    Json data = Json::object();
    data["session_id"] = optional_json(session_id);
    data["pid"] = optional_json(pid);
    data["status"] = status;
    // Reals stay reals in the file, a whole one written "2.0".
    data["started_at"] = started_at ? Json(static_cast<double>(*started_at)) : Json(nullptr);
    data["log"] = optional_json(log);
    // Set to an array before the loop, so an empty queue is written as [] and not left out.
    data["queue"] = Json::array();
    for (const std::string& text : queue) data["queue"].push_back(text);
    data["seq"] = seq;
    data["nagged"] = nagged;
    data["last_heartbeat_at"] = last_heartbeat_at ? Json(static_cast<double>(*last_heartbeat_at)) : Json(nullptr);
    return data;
}

// Starts from a default record and overwrites only what fits, so one damaged member does not cost
// the others.
WorkerState WorkerState::from_json(const Json& data) {
    WorkerState state;
    if (!data.is_object()) return state;
    state.session_id = optional_member<std::string>(data, "session_id");
    state.pid = optional_member<long long>(data, "pid");
    state.started_at = optional_member<double>(data, "started_at");
    state.log = optional_member<std::string>(data, "log");
    state.last_heartbeat_at = optional_member<double>(data, "last_heartbeat_at");
    // Status and seq are not optional in the record, so a missing value must leave the default in
    // place.
    if (const auto status = optional_member<std::string>(data, "status")) state.status = *status;
    if (const auto seq = optional_member<long long>(data, "seq")) state.seq = *seq;
    if (const auto it = data.find("nagged"); it != data.end() && it->is_boolean()) state.nagged = it->get<bool>();
    if (const auto it = data.find("queue"); it != data.end() && it->is_array()) {
        for (const Json& text : *it) {
            if (text.is_string()) state.queue.push_back(text.get<std::string>());
        }
    }
    return state;
}

std::string state_text(const WorkerState& state) { return json_out::dump(state.to_json(), json_out::Style::indent2); }

// Tests plain ASCII ranges, which do not depend on the locale. Since '/' and '.' are refused, a
// role cannot lead out of the workers directory or change a file's extension: "coder-2" passes,
// "2coder" and "../x" do not.
bool is_worker_role_name(std::string_view role) {
    if (role.empty() || role.size() > 32 || role[0] < 'a' || role[0] > 'z') return false;
    for (const char c : role) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Throws before a caller touches the file system, provided it is called first, as the path
// builders below do.
void require_worker(std::string_view role, std::string_view instance) {
    if (!is_worker_role_name(role)) {
        throw InvalidValue("Refusing role name " + pyfmt::repr(std::string(role)) +
                           " for a headless worker: a role is a lowercase letter followed by at most 31 "
                           "lowercase letters, digits, '_' or '-'");
    }
    state::require_valid_instance(instance);
}

std::vector<std::string> worker_roles_in(const std::string& dir) {
    std::vector<std::string> roles;
    for (const std::string& name : files::list_dir(dir)) {
        // Keeps state files apart from their neighbours: "coder.lock" and "coder-3.jsonl" do not
        // end in ".json".
        if (!name.ends_with(".json")) continue;
        // Five is the length of ".json". A file named just ".json" leaves an empty role, which the
        // name test refuses.
        std::string role = name.substr(0, name.size() - 5);
        if (is_worker_role_name(role)) roles.push_back(std::move(role));
    }
    // Sorted so that the result does not depend on the order in which the directory is listed.
    std::sort(roles.begin(), roles.end());
    return roles;
}

// Creates the directory on each call, so even a pure read such as load_state may create it.
std::string _workers_dir(std::string_view root, std::string_view instance) {
    const std::string dir = paths::join(session_dir(root, instance), std::string(WORKERS_SUBDIR));
    state::make_state_dirs(dir);
    return dir;
}

// The names are checked first, so a refused role leaves no directory behind.
std::string _state_path(std::string_view root, std::string_view instance, std::string_view role) {
    require_worker(role, instance);
    return paths::join(_workers_dir(root, instance), std::string(role) + ".json");
}

// The number in the name gives each run a log of its own: role "coder" with seq 3 gives
// "coder-3.jsonl".
std::string _log_path(std::string_view root, std::string_view instance, std::string_view role, long long seq) {
    require_worker(role, instance);
    return paths::join(_workers_dir(root, instance), std::string(role) + "-" + std::to_string(seq) + ".jsonl");
}

std::string _dispatch_lock_path(std::string_view root, std::string_view instance) {
    return paths::join(session_dir(root, instance), std::string(DISPATCH_LOCK_FILENAME));
}

// Problems with the file's content or with reading it end in the default record, so a caller
// cannot tell a damaged file from a role that was never started. A refused name still throws.
WorkerState load_state(std::string_view root, std::string_view instance, std::string_view role) {
    const std::string path = _state_path(root, instance, role);
    if (!files::is_file(path)) return {};
    std::optional<std::string> text;
    try {
        // The file can vanish or become unreadable after the test above, so the read needs its own
        // handling.
        text = files::read_text(path);
    } catch (const OsError&) {
        return {};
    }
    // Checked before parsing, so bytes that are not UTF-8 do not get into the record's strings.
    if (!text || !pyfmt::valid_utf8(*text)) return {};
    const Json data = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!data.is_object()) return {};
    return WorkerState::from_json(data);
}

// Takes no lock: a caller that changes a loaded record must already hold lock_role, or it may
// overwrite another process's change.
void save_state(std::string_view root, std::string_view instance, std::string_view role, const WorkerState& state) {
    state::write_state_file(_state_path(root, instance, role), state_text(state));
}

// The returned lock must be kept in a variable for the whole cycle, from before the load until
// after the save.
files::FileLock lock_role(std::string_view root, std::string_view instance, std::string_view role) {
    require_worker(role, instance);
    // A file of its own is locked, because saving replaces the state file: a lock on the replaced
    // file would not hold back a process that opens the new one.
    const std::string path = paths::join(_workers_dir(root, instance), std::string(role) + ".lock");
    std::optional<files::FileLock> lock = files::FileLock::acquire(path, {.timeout = ROLE_LOCK_TIMEOUT_SECONDS});
    // No lock after the timeout is an error here, so a caller cannot go on unprotected by mistake.
    if (!lock) {
        throw InvalidValue("hub: the worker state of role " + pyfmt::repr(std::string(role)) +
                           " stayed locked by another process (" + path + ")");
    }
    return std::move(*lock);
}

// Each call rewrites the whole file with a new time, so a holder must call again within
// HUB_DISPATCH_LOCK_STALE_SECONDS to stay fresh.
void write_dispatch_lock(std::string_view root, std::string_view instance, long long pid, std::string_view role,
                         double now) {
    const std::string path = _dispatch_lock_path(root, instance);
    Json lock = Json::object();
    lock["pid"] = pid;
    lock["role"] = std::string(role);
    lock["heartbeat_at"] = now;
    // Only file-system errors are swallowed, since worker progress matters more than this file; an
    // invalid session still throws from the path above, outside the try.
    try {
        state::write_state_file(path, json_out::dump(lock, json_out::Style::spaced));
    } catch (const OsError& error) {
        logger().warning_with_traceback("hub: failed to write dispatch lock (non-fatal)", error);
    }
}

// Returns whatever object the file holds without looking at its members; dispatch_lock_is_fresh
// checks the one it needs.
std::optional<Json> read_dispatch_lock(std::string_view root, std::string_view instance) {
    const std::string path = _dispatch_lock_path(root, instance);
    if (!files::is_file(path)) return std::nullopt;
    std::optional<std::string> text;
    try {
        text = files::read_text(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text || !pyfmt::valid_utf8(*text)) return std::nullopt;
    Json lock = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!lock.is_object()) return std::nullopt;
    return lock;
}

bool dispatch_lock_is_fresh(const std::optional<Json>& lock, double now) {
    if (!lock || !lock->is_object()) return false;
    const auto it = lock->find("heartbeat_at");
    // A boolean is no time, though JSON readers elsewhere might take it as 0 or 1.
    if (it == lock->end() || !it->is_number()) return false;
    // The comparison is strict: a heartbeat at 100 is fresh at 129.9 and stale at 130. One in the
    // future gives a negative age and so counts as fresh.
    return now - it->get<double>() < HUB_DISPATCH_LOCK_STALE_SECONDS;
}

// The path is built inside the try, so an error from deriving the session's directory is ignored
// as well, and cleanup code can call this without handling exceptions.
void remove_dispatch_lock(std::string_view root, std::string_view instance) {
    try {
        files::remove_if_exists(_dispatch_lock_path(root, instance));
    } catch (const std::exception&) {
        // The lock is advisory: one left behind goes stale on its own.
    }
}

}  // namespace zembrel::headless
