// One opening of a role's pane at a time. In a lazily built workspace a role's pane is opened by
// whoever first sends work to it: a hand-off, a message or a question, the run-complete notice.
// Two of them that each find no pane and each open one leave two panes with two agents for one
// role, the texts split between them. So each looks for the pane again, and opens it only if it is
// still missing, while it holds the role's reveal lock: an flock on "<role>.reveal.lock" in the
// session directory, which a killed holder gives up with its last descriptor. The second one waits
// for the first one's opening and finds the pane it opened.
//
// Taken before the pane's writer lock and let go before it is taken: a holder opens the pane and
// launches its agent, and types nothing into it, so it never waits for a writer. Holds do not
// nest: a process takes a role's reveal lock once at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::state {

// How long a second opener waits for the first: an opening (split, the fresh pane's settle wait,
// the launch line, cmux's column rebalance) takes a few seconds; this covers a slow terminal whose
// commands run into their time-outs.
inline constexpr double REVEAL_WAIT_SECONDS = 60.0;
inline constexpr double REVEAL_POLL_SECONDS = 0.05;

std::string reveal_lock_path(std::string_view root, std::string_view role, const Instance& instance);

class RevealLock {
public:
    // Takes the reveal lock of the pane of `role` (a canonical role name), waiting at most
    // `timeout` seconds on `clock` for another holder; none when that holder kept it longer. A
    // lock file that cannot be made (a state home that cannot be written, a link at its path) is
    // logged and held as taken: the pane is not kept closed for it.
    static std::optional<RevealLock> hold(std::string_view root, const Instance& instance, std::string_view role,
                                          clock::Clock& clock = clock::real(), double timeout = REVEAL_WAIT_SECONDS);

private:
    explicit RevealLock(std::optional<files::FileLock> lock) : lock_(std::move(lock)) {}
    std::optional<files::FileLock> lock_;  // none when the lock file could not be made
};

}  // namespace zembrel::state
