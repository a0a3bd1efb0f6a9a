/*
 * Maps a role to a lock file in its session directory and takes it with a bounded wait, so callers
 * see three outcomes: a held lock, nullopt on time-out, or a RevealLock with nothing inside after
 * an OsError.
 */
#include "zembrel/state/reveal_lock.hpp"

#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::state {

std::string reveal_lock_path(std::string_view root, std::string_view role, const Instance& instance) {
    return paths::join(session_marker_dir(root, instance), std::string(role) + ".reveal.lock");
}

std::optional<RevealLock> RevealLock::hold(std::string_view root, const Instance& instance, std::string_view role,
                                           clock::Clock& clock, double timeout) {
    const std::string path = reveal_lock_path(root, role, instance);
    try {
        // Inside the try because it throws OsError too, so an unwritable directory ends in the
        // same warning as a failed acquire.
        make_state_dirs(paths::dirname(path));
        std::optional<files::FileLock> lock =
            files::FileLock::acquire(path, {.timeout = timeout, .poll_interval = REVEAL_POLL_SECONDS, .clock = &clock});
        if (!lock) return std::nullopt;
        return RevealLock(std::move(lock));
    } catch (const OsError& error) {
        static const log::Logger logger("zembrel.state");
        logger.warning("Could not take the reveal lock of the pane of role '" + std::string(role) +
                       "' (non-fatal): " + error.what());
        // An engaged result around an empty lock: callers testing it go ahead as if they held it,
        // unlike the nullopt of a time-out, but nothing excludes a second opener.
        return RevealLock(std::nullopt);
    }
}

}  // namespace zembrel::state
