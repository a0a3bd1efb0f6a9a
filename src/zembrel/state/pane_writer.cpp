#include "zembrel/state/pane_writer.hpp"

#include <unistd.h>

#include <map>

#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::state {

namespace {

// The locks this process holds, by path, and how many holds share each. An flock taken a second
// time through another descriptor would wait on the process's own first one.
// A forked child inherits the map but not the right to nest in its parent's holds.
struct Held {
    std::optional<files::FileLock> lock{};  // none when the lock file could not be made
    int holds = 0;
    pid_t owner = 0;
};

std::map<std::string, Held>& held_locks() {
    static std::map<std::string, Held> locks;
    return locks;
}

}  // namespace

std::string pane_writer_lock_path(std::string_view root, std::string_view role, const Instance& instance) {
    return paths::join(session_marker_dir(root, instance), std::string(role) + ".pane.lock");
}

std::optional<PaneWriter> PaneWriter::hold(std::string_view root, const Instance& instance, std::string_view role,
                                           clock::Clock& clock, double timeout) {
    std::string path = pane_writer_lock_path(root, role, instance);
    auto& locks = held_locks();
    if (const auto found = locks.find(path); found != locks.end()) {
        if (found->second.owner == ::getpid()) {
            ++found->second.holds;
            return PaneWriter(std::move(path));
        }
        locks.erase(found);
    }
    Held held{.holds = 1, .owner = ::getpid()};
    try {
        make_state_dirs(paths::dirname(path));
        held.lock = files::FileLock::acquire(
            path, {.timeout = timeout, .poll_interval = PANE_WRITER_POLL_SECONDS, .clock = &clock});
        if (!held.lock) return std::nullopt;
    } catch (const OsError& error) {
        static const log::Logger logger("zembrel.state");
        logger.warning("Could not take the writer lock of the pane of role '" + std::string(role) +
                       "' (non-fatal): " + error.what());
    }
    locks.emplace(path, std::move(held));
    return PaneWriter(std::move(path));
}

PaneWriter::PaneWriter(PaneWriter&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PaneWriter::~PaneWriter() {
    if (path_.empty()) return;
    auto& locks = held_locks();
    const auto found = locks.find(path_);
    if (found != locks.end() && found->second.owner == ::getpid() && --found->second.holds == 0) locks.erase(found);
}

}  // namespace zembrel::state
