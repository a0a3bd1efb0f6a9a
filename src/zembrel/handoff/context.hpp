// What one hand-off works with: the workspace's backend, the project root (also the workspace
// marker of every backend call), the workspace instance and the clock its waits and stored times
// go through. One Context per hand-off process (the Stop hook) or per watchdog retry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/backends/base.hpp"
#include "zembrel/state/pane_writer.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::handoff {

struct Context {
    backends::TerminalBackend& backend;
    std::string root;
    state::Instance instance{};
    clock::Clock& clock = clock::real();
    // The role whose Stop hook runs this hand-off (none in the watchdog). Its pane's turn lasts
    // until the hook has ended, and an interrupt key there aborts the hook with its hand-off: that
    // pane is never interrupted or cleared by the hand-off itself.
    std::optional<std::string> caller_role{};
    // Called at each step of a hand-off's record where a kill may fall ("typed": the prompt is in,
    // nothing recorded; "recorded": in the journal, the marker not yet marked; "marked"), so that
    // tests can end a run there as a kill would. Unset outside tests.
    std::function<void(std::string_view step)> crash_point{};

    backends::WorkspaceRef workspace() const { return {.marker = root, .instance = instance}; }
    // The instance as the backend's reveal and relaunch take it ("" for the flat session).
    std::string instance_text() const { return instance.value_or(""); }
    void reached(std::string_view step) const {
        if (crash_point) crash_point(step);
    }
};

// The hand-off module's logger, "zembrel.handoff".
const log::Logger& logger();

// `text` without control characters: C0 (line feed kept when `keep_line_feeds`), DEL and C1.
// Everything an agent wrote passes through this before it reaches a pane or a notification.
std::string without_controls(std::string_view text, bool keep_line_feeds = true);

// Posts a desktop notification for the workspace through the backend, with control characters
// taken out of title and message.
void notify(const Context& ctx, std::string_view title, std::string_view message);

// The role pane's writer lock (state::PaneWriter), waited for on the context's clock; none, after
// a warning that `what` is not typed into it now, when another of the tool's writers kept it.
std::optional<state::PaneWriter> hold_pane(const Context& ctx, const std::string& role, std::string_view what);

}  // namespace zembrel::handoff
