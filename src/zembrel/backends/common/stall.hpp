// The stall and idle-completion verdicts behind the watchdog's pane probes. Each pass compares
// what it sees of a pane with the record the previous pass returned; the caller keeps the records
// (one per role) and hands each back as `previous`. Pure: time enters only through `now`, the
// caller's monotonic seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/agents/base.hpp"
#include "zembrel/backends/base.hpp"

namespace zembrel::backends::common {

// A captured screen reduced to what the verdicts compare: the text, and whether the agent waits
// at its drawn input.
struct ScreenSignature {
    std::string text;
    bool ready = false;
    bool operator==(const ScreenSignature&) const = default;
};

// What the watchdog sees of an agent's pane. `ready` holds only while the agent's input box is
// drawn (agents::Agent::input_box; its glyph may have scrolled off under a long text) and no turn
// runs: the agent programs keep their input on screen during a turn, so the box alone does not
// tell a finished turn from a running one. While a turn runs, the text
// has what ticks on its own blanked (digits: the turn's seconds and token counts; the spinner
// and blinking bullet glyphs), so a turn that stopped making progress shows an unchanged screen.
ScreenSignature agent_screen_signature(std::string_view text, const agents::Agent& agent);

// What one pass saw of a pane.
struct PaneSighting {
    std::string text;
    bool ready = false;
    double now = 0.0;
};

// Stalled when the previous pass saw the same text, this pass is not at the prompt, and the text
// has stood unchanged without the prompt for at least `stall_after_seconds` (so the verdict stays
// true on later unchanged passes: an alarming caller remembers that it alarmed). A first pass, a
// changed text or a ready screen restarts the clock at `now`.
StallCheck stall_decision(const std::optional<StallRecord>& previous, const PaneSighting& seen,
                          double stall_after_seconds);

// The idle clock: `since` is when the pane was first seen at its prompt with this same text.
struct IdleRecord {
    std::string text;
    bool ready = false;
    double since = 0.0;
    bool operator==(const IdleRecord&) const = default;
};

struct IdleCheck {
    IdleRecord state;
    bool idle = false;
    bool operator==(const IdleCheck&) const = default;
};

// Idle when this pass is at the prompt and the pane has shown the prompt with this same text
// since at least `idle_after_seconds` ago. A pass without the prompt, a changed text, or the first
// ready pass after one that was not ready restarts the clock at `now`.
IdleCheck idle_completion_decision(const std::optional<IdleRecord>& previous, const PaneSighting& seen,
                                   double idle_after_seconds);

}  // namespace zembrel::backends::common
