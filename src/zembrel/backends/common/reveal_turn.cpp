/*
 * Locks first and looks for the pane second, then hands both to the caller in one value, so the
 * lock is not dropped on return.
 */
#include "zembrel/backends/common/reveal_turn.hpp"

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::common {

RevealTurn take_reveal_turn(TerminalBackend& backend, const std::string& root, const state::Instance& instance,
                            const std::string& role, const log::Logger& logger, clock::Clock& clock) {
    RevealTurn turn{.lock = state::RevealLock::hold(root, instance, role, clock)};
    // Runs without the lock too: whoever kept it may have opened the pane by now.
    turn.pane = backend.find_role_pane({.marker = root, .role = role, .instance = instance});
    if (!turn.lock) {
        logger.warning(pyfmt::format(
            "Another of zembrel's processes kept opening the pane of role '%s' - not opening another", {role}));
    }
    return turn;
}

}  // namespace zembrel::backends::common
