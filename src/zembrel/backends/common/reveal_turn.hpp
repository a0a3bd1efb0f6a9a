// The step every opener of a role's missing pane takes before it opens one (the hand-off's reveal,
// msg and ask): it takes the role's reveal lock (state::RevealLock) and looks for the pane again,
// so a pane another process opened meanwhile is used instead of a second one beside it.
#pragma once

#include <optional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/reveal_lock.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::backends::common {

struct RevealTurn {
    std::optional<state::RevealLock> lock{};  // held until the opening is done; none: waited in vain
    PanePtr pane{};                           // the role's pane as found under the lock
    // The caller opens the pane itself: it holds the lock and no pane was found under it.
    bool to_open() const { return lock && !pane; }
};

// Takes the reveal lock of `role`'s pane (waited for on `clock`) and looks for that pane again.
// When another process kept the lock past the wait, warns on `logger` ("Another of zembrel's
// processes kept opening the pane of role '<role>' - not opening another") and answers the pane
// found then, if any. Errors of the backend's lookup pass through.
RevealTurn take_reveal_turn(TerminalBackend& backend, const std::string& root, const state::Instance& instance,
                            const std::string& role, const log::Logger& logger, clock::Clock& clock = clock::real());

}  // namespace zembrel::backends::common
