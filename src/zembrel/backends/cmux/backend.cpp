// The cmux backend's handles, tab titles and per-instance state file.
#include "zembrel/backends/cmux/backend.hpp"


#include <cerrno>

#include "zembrel/backends/common/launch.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::backends::cmux {

namespace {

constexpr std::string_view STATE_SUFFIX = ".json";
constexpr std::string_view LOCK_SUFFIX = ".lock";

// Compiled on the first call and shared afterwards. Group 1 is the instance and group 2 the role,
// the order _parse_title returns them in.
const regex::Regex& title_pattern() {
    static const regex::Regex pattern(
        "^zb:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}):([A-Za-z0-9_-]+)$");
    return pattern;
}

std::string require_safe_instance(const std::string& instance) {
    // The instance becomes a file name: only one plain path component may, so that a value from
    // a pane's environment or a command line never reads or replaces another file.
    if (!state::is_valid_instance(instance)) {
        throw InvalidValue("Refusing cmux instance " + pyfmt::repr(instance) + ": not a plain file name");
    }
    return instance;
}

}  // namespace

const log::Logger& backend_logger() {
    static const log::Logger logger("zembrel.backends.cmux");
    return logger;
}

const CmuxPane& as_cmux_pane(const PanePtr& pane) {
    const auto* cmux_pane = dynamic_cast<const CmuxPane*>(pane.get());
    // A dynamic_cast of a null pointer gives null, so an empty handle and one from another backend
    // both end here. The reference returned below points into the handle's object and is valid
    // only while some PanePtr keeps it alive.
    if (cmux_pane == nullptr) throw InvalidValue("not a pane of the cmux backend");
    return *cmux_pane;
}

const CmuxWindow& as_cmux_window(const WindowPtr& window) {
    const auto* cmux_window = dynamic_cast<const CmuxWindow*>(window.get());
    if (cmux_window == nullptr) throw InvalidValue("not a window of the cmux backend");
    return *cmux_window;
}

PanePtr make_pane(std::string surface_ref, std::string workspace_ref) {
    return std::make_shared<const CmuxPane>(std::move(surface_ref), std::move(workspace_ref));
}

// ---- tab titles -------------------------------------------------------------------------------

std::string _pane_title(const std::string& instance, const std::string& role) { return "zb:" + instance + ":" + role; }

// Undoes _pane_title only for names the pattern allows: _pane_title checks nothing, so a role with
// a dot or a space gives a title that reads back as none.
std::optional<std::pair<std::string, std::string>> _parse_title(const std::string& title) {
    const std::optional<regex::Match> match = title_pattern().fullmatch(title);
    if (!match) return std::nullopt;
    return std::pair{match->str(1), match->str(2)};
}

// ---- the instance state file ------------------------------------------------------------------

std::string _state_dir() { return common::backend_state_dir(std::string(BACKEND_NAME)); }

std::string _state_path(const std::string& instance) {
    return paths::join(_state_dir(), require_safe_instance(instance) + std::string(STATE_SUFFIX));
}

std::string _state_lock_path(const std::string& instance) {
    return paths::join(_state_dir(), require_safe_instance(instance) + std::string(LOCK_SUFFIX));
}

State _read_state(const std::string& instance) {
    // Tested here because _state_path would throw: a reader gets an empty state for an unusable
    // instance, while the writers refuse it.
    if (!state::is_valid_instance(instance)) return State::object();
    const std::optional<std::string> text = files::read_text(_state_path(instance));
    if (!text) return State::object();
    // The last argument turns parse exceptions off; bad JSON comes back as a discarded value,
    // which the next check catches.
    State parsed = State::parse(*text, nullptr, false);
    // A file caught in the middle of a write, or one that holds no object, is read as nothing.
    if (parsed.is_discarded() || !parsed.is_object()) return State::object();
    return parsed;
}

void _write_state(const std::string& instance, const State& state) {
    // Built before the directory is made, so an unsafe instance throws with nothing created on
    // disk.
    const std::string path = _state_path(instance);
    files::make_dirs(_state_dir(), 0700);
    files::atomic_write(path, json_out::dump(state, json_out::Style::spaced), {.keep_mode = true, .mode = 0600});
}

State _update_state(const std::string& instance, const std::function<void(State&)>& change) {
    const std::string path = _state_path(instance);
    files::make_dirs(_state_dir(), 0700);
    // No lock beside a state file that the write would refuse.
    files::check_replaceable(path, /*follow_symlink=*/false);
    // The lock is a file of its own because _write_state replaces the state file by rename: a lock
    // held on the state file would stay with the old file, and the next writer would lock the new
    // one without waiting.
    const std::optional<files::FileLock> lock = files::FileLock::acquire(_state_lock_path(instance));
    // Read only once the lock is taken, so the change starts from what the previous writer left.
    // If `change` throws, the write is not reached and the stored state stays as it was.
    State state = _read_state(instance);
    change(state);
    _write_state(instance, state);
    return state;
}

std::vector<std::pair<std::string, State>> _each_state() {
    std::vector<std::pair<std::string, State>> states;
    const std::string dir = _state_dir();
    for (const std::string& name : files::list_dir(dir, files::ListErrors::raise_unless_missing)) {
        // Passes over the ".lock" files in the same directory, and a file named just ".json",
        // which would leave an empty instance.
        if (name.size() <= STATE_SUFFIX.size() || !name.ends_with(STATE_SUFFIX)) continue;
        const std::string instance = name.substr(0, name.size() - STATE_SUFFIX.size());
        State state = _read_state(instance);
        // An empty object also stands for a file that vanished after the listing, does not parse
        // or has a name that is no valid instance, so one such file does not end the scan.
        if (!state.empty()) states.emplace_back(instance, std::move(state));
    }
    return states;
}

// Only the last extension goes: "docs/auth.v2.md" has the name "auth.v2.md", whose last dot is at
// index 7, which gives "auth.v2".
std::string _derive_slug(const std::string& doc) {
    const std::size_t slash = doc.rfind('/');
    const std::string name = slash == std::string::npos ? doc : doc.substr(slash + 1);
    // Dots that begin the name start no extension: ".notes" stays whole.
    const std::size_t lead = name.find_first_not_of('.');
    // An empty name, as after a trailing slash, or one made up of dots has no other character to
    // find and is returned unchanged.
    if (lead == std::string::npos) return name;
    const std::size_t dot = name.rfind('.');
    // In "..notes" the last dot is at 1 and the first other character at 2, so that dot belongs to
    // the leading run and the name is kept.
    if (dot == std::string::npos || dot < lead) return name;
    return name.substr(0, dot);
}

}  // namespace zembrel::backends::cmux
