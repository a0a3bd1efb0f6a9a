/*
 * Turns layout fractions into tmux resize commands and tmux's pane listing into placements, and
 * judges one captured screen for a stall. Sizing and evening log a standard exception as a warning
 * and return normally, while measuring and the stall check let theirs reach the caller. Nothing
 * but the logger is kept between calls, so the stall check receives its previous record through
 * its arguments.
 */
#include "zembrel/backends/tmux/geometry.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/runs.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::tmux {

namespace {

const log::Logger& geometry_logger() {
    static const log::Logger instance("zembrel.backends.tmux");
    return instance;
}

// A share of the window in cells: half to even, never below one cell.
int cells(double fraction, int window_cells) {
    // Half of 81 cells is 40.5 and becomes 40; 0.001 of 80 rounds to 0 and is raised to 1.
    return static_cast<int>(std::max<long long>(1, pyfmt::round_to_int(fraction * window_cells)));
}

// Text that does not parse and numbers outside int's range both raise InvalidValue, so one bad
// field makes the whole of _placements fail.
int read_int(const tmux::text::Row& row, const std::string& field) {
    const std::string text = row_value(row, field);
    const std::optional<long long> value = pyfmt::parse_int(text);
    // The empty check comes first because the range tests dereference the optional.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        throw InvalidValue(pyfmt::format("invalid literal for int() with base 10: %r", {text}));
    }
    return static_cast<int>(*value);
}

}  // namespace

void apply_layout(const backends::layouts::RoleMap<std::string>& pane_ids, const backends::layouts::RoleMap<backends::layouts::PaneRect>& rects) {
    if (pane_ids.empty()) return;
    try {
        // Measured once, through the map's first pane, so every share is taken of the same size: a
        // width of 0.25 in a 200-cell window asks for 50. The panes must therefore share one
        // window.
        const tmux::cli::Dims window = tmux::cli::window_dims(pane_ids.begin()->second);
        for (const auto& [role, pane_id] : pane_ids) {
            const backends::layouts::PaneRect* rect = rects.find(role);
            if (rect == nullptr) continue;
            tmux::cli::resize_pane(pane_id, {.width = cells(rect->width, window.width),
                                            .height = cells(rect->height, window.height)});
        }
    } catch (const std::exception& error) {
        geometry_logger().warning_with_traceback("apply_layout failed (non-fatal)", error);
    }
}

void _even_panes(const std::string& pane_id) {
    try {
        tmux::cli::select_layout_even(pane_id);
    } catch (const std::exception& error) {
        geometry_logger().warning_with_traceback("_even_panes failed (non-fatal)", error);
    }
}

std::vector<common::PanePlacement> _placements(const std::string& session, const std::string& source_pane_id) {
    static const std::vector<std::string> fields{"pane_id", "pane_width", "pane_height", "pane_left", "pane_top",
                                                 std::string(OPT_ROLE)};
    const Rows rows = tmux::cli::list_panes(session, fields);
    std::vector<common::PanePlacement> placements;
    for (const tmux::text::Row& row : rows) {
        placements.push_back({.ref = row_value(row, "pane_id"),
                              .role = row_value(row, OPT_ROLE),
                              .width = read_int(row, "pane_width"),
                              .height = read_int(row, "pane_height"),
                              .left = read_int(row, "pane_left"),
                              .top = read_int(row, "pane_top")});
    }
    // Reached only when the listing gave no rows; an exception from the listing or from read_int
    // has already left the function.
    if (placements.empty()) {
        const tmux::cli::Dims dims = tmux::cli::pane_dims(source_pane_id);
        placements.push_back({.ref = source_pane_id, .role = "", .width = dims.width, .height = dims.height});
    }
    return placements;
}

StallCheck check_pane_stall(const std::string& pane_id, const CheckPaneStallArgs& args) {
    const std::string captured = tmux::cli::capture_pane(pane_id);
    const common::ScreenSignature seen = common::agent_screen_signature(captured, *common::resolve_agent(args.agent));
    // The decision gets the signature's text and ready flag, not the raw capture, and the caller's
    // time, as no clock is read here.
    return common::stall_decision(args.previous, {.text = seen.text, .ready = seen.ready, .now = args.now},
                                  args.stall_after_seconds);
}

}  // namespace zembrel::backends::tmux
