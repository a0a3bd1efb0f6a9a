// One writer at a time in a role's pane. Several of the tool's processes may type into one pane at
// once: a hand-off, the pane's own clear after its turn, a new topic's clears, a message or a
// question, the watchdog's notices, cancel. Each reads the input box, decides, and presses keys;
// two such sequences interleaved glue their texts into one submission, or one empties what the
// other typed and both report success. So each holds the pane's writer lock from its ready wait to
// its confirmation: an flock on "<role>.pane.lock" in the session directory, which a killed holder
// gives up with its last descriptor. A holder never waits for another writer while it holds it.
//
// Holds of one pane nest inside one process (a hand-off's delivery around its clear, say): the
// first takes the lock, the others share it, and the last to end lets it go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::state {

// How long a writer waits for the pane's current writer before giving up on its keys: a delivery
// with its turn-start checks (twice 8 s) usually holds the pane for less.
inline constexpr double PANE_WRITER_WAIT_SECONDS = 60.0;
inline constexpr double PANE_WRITER_POLL_SECONDS = 0.05;

std::string pane_writer_lock_path(std::string_view root, std::string_view role, const Instance& instance);

class PaneWriter {
public:
    // Takes the role pane's writer lock (`role` a canonical role name), waiting at most `timeout` seconds on `clock` for another
    // holder; none when that holder kept it longer. A lock file that cannot be made (a state home
    // that cannot be written) is logged and held as taken: the keys are not held back for it.
    static std::optional<PaneWriter> hold(std::string_view root, const Instance& instance, std::string_view role,
                                          clock::Clock& clock = clock::real(),
                                          double timeout = PANE_WRITER_WAIT_SECONDS);

    PaneWriter(PaneWriter&& other) noexcept;
    PaneWriter& operator=(PaneWriter&&) = delete;
    PaneWriter(const PaneWriter&) = delete;
    PaneWriter& operator=(const PaneWriter&) = delete;
    ~PaneWriter();

private:
    explicit PaneWriter(std::string path) : path_(std::move(path)) {}
    std::string path_;  // "" once moved from
};

}  // namespace zembrel::state
