/*
 * Drives live panes toward target sizes in passes of measuring, resizing and waiting, with each
 * pass planned from a fresh reading. equalize runs that loop over whatever its measure callable
 * returns; rebalance_eager uses it for the columns first and then for the rows of each column,
 * while rebalance_columns runs its own loop toward equal widths. No sizes are carried from one
 * pass to the next, so a change made meanwhile is simply part of the next plan. Exceptions pass
 * through the inner functions and end as a logged warning in the two rebalance entries.
 */
#include "zembrel/backends/cmux/rebalance.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::backends::cmux {

namespace {

const log::Logger& rebalance_logger() {
    static const log::Logger instance("zembrel.backends.cmux");
    return instance;
}

// The ref a resize goes to: a listed pane without one cannot be resized.
const std::string& resizable(const std::string& ref) {
    // An unknown ref arrives here as an empty string, and throwing ends the whole loop rather than
    // sending a resize without a target.
    if (ref.empty()) throw InvalidValue("the pane to resize has no ref in cmux's pane list");
    return ref;
}

// Applies one nudge to a row of slots; false when there was nothing to move.
bool nudge(const std::vector<std::string>& refs, const std::vector<int>& sizes, const std::vector<int>& targets,
           double cell_points, const GrowDirections& grow_dirs, const ResizePane& resize, const common::Pacing& pacing) {
    // With sizes {50, 30}, targets {40, 40} and 8 points per cell, border 0 is 10 cells too far
    // along, so slot 1 grows back across it by 80 points, provided the tolerance is below 10.
    const std::optional<common::BorderNudge> move =
        common::next_border_nudge(sizes, targets, cell_points, pacing.tunables.rebalance_tol_cells);
    if (!move) return false;
    // The slot on the too-small side grows across the border by the border's whole error.
    if (move->shrink_low) {
        resize(resizable(refs.at(static_cast<std::size_t>(move->border) + 1)), grow_dirs.second, move->amount);
    } else {
        resize(resizable(refs.at(static_cast<std::size_t>(move->border))), grow_dirs.first, move->amount);
    }
    return true;
}

std::vector<int> column_widths_of(const ColumnList& list) {
    std::vector<int> widths;
    for (const ListedColumn& column : list.columns) widths.push_back(column.width);
    return widths;
}

}  // namespace

bool wait_for_resize_applied(const std::function<std::vector<int>()>& read, const std::vector<int>& before,
                             const common::Pacing& pacing) {
    clock::Clock& clock = pacing.clock_ref();
    for (int poll = 0; poll < RESIZE_APPLY_POLLS; ++poll) {
        // Sleeping before the first read gives the resize time to show up in the pane list.
        clock.sleep(RESIZE_APPLY_POLL_INTERVAL_SECONDS);
        // The whole list is compared, so a pane that appears or vanishes counts as a change too.
        if (read() != before) {
            // cmux reports the first resized pane before it has laid out the rest.
            clock.sleep(RESIZE_APPLY_POLL_INTERVAL_SECONDS);
            return true;
        }
    }
    return false;
}

void equalize(const Measure& measure, const GrowDirections& grow_dirs, const ResizePane& resize,
              const common::Pacing& pacing) {
    for (int pass = 0; pass < pacing.tunables.rebalance_max_iters; ++pass) {
        // A missing measurement becomes an empty one, which the slot count below turns into a
        // normal stop.
        const Measurement m = measure().value_or(Measurement{});
        // A cell size of zero would reduce each move to the minimum amount of 1, whatever the
        // error.
        if (m.pane_refs.size() < 2 || !m.cell_points || *m.cell_points == 0) return;
        if (!nudge(m.pane_refs, m.sizes, m.targets, *m.cell_points, grow_dirs, resize, pacing)) return;
        // Planning again from unchanged sizes would repeat the same resize, so a resize without
        // effect ends the loop.
        if (!wait_for_resize_applied([&] { return measure().value_or(Measurement{}).sizes; }, m.sizes, pacing)) return;
    }
}

void wait_for_settled_geometry(const ReadPaneList& read, const common::Pacing& pacing) {
    clock::Clock& clock = pacing.clock_ref();
    for (int poll = 0; poll < GEOMETRY_READY_POLLS; ++poll) {
        if (geometry_is_settled(read())) return;
        clock.sleep(GEOMETRY_READY_POLL_INTERVAL_SECONDS);
    }
}

void rebalance_columns(const ReadPaneList& read, const ResizePane& resize, const common::Pacing& pacing) {
    try {
        for (int pass = 0; pass < pacing.tunables.rebalance_max_iters; ++pass) {
            const ColumnList list = group_columns(read());
            if (list.columns.size() < 2 || !list.cell_points || *list.cell_points == 0) return;
            const std::vector<int> widths = column_widths_of(list);
            long long total = 0;
            for (int width : widths) total += width;
            // Equal weights give equal targets: widths {100, 40, 20} total 160 and each target is
            // 53. Border 0 is then 47 cells off and border 1 only 34, so border 0 moves first.
            const std::vector<int> targets =
                common::column_targets(std::vector<double>(widths.size(), 1.0), static_cast<int>(total));
            std::vector<std::string> refs;
            // The empty string keeps refs aligned with widths; it matters only if that very column
            // is the one to grow.
            for (const ListedColumn& column : list.columns) refs.push_back(column.ref.value_or(""));
            if (!nudge(refs, widths, targets, *list.cell_points, COLUMN_DIRECTIONS, resize, pacing)) return;
            if (!wait_for_resize_applied([&] { return column_widths_of(group_columns(read())); }, widths, pacing)) return;
        }
    } catch (const std::exception& error) {
        rebalance_logger().warning_with_traceback("_rebalance_columns failed (non-fatal)", error);
    }
}

void rebalance_eager(const std::function<void()>& select_workspace, const ReadPaneList& read,
                     const ResizePane& resize, const RoleBySurface& roles,
                     const layouts::RoleMap<layouts::PaneRect>& rects, const common::Pacing& pacing) {
    try {
        select_workspace();
        // The splits are laid out by cmux after their commands return; until two columns stand
        // side by side there is nothing to measure.
        bool split = false;
        for (int poll = 0; poll < GEOMETRY_READY_POLLS && !split; ++poll) {
            split = column_positions(read()).size() > 1;
            if (!split) pacing.clock_ref().sleep(GEOMETRY_READY_POLL_INTERVAL_SECONDS);
        }
        // If no second column appears in time, the rows are left alone as well.
        if (!split) return;
        equalize([&] { return measure_columns(read(), roles, rects); }, COLUMN_DIRECTIONS, resize, pacing);
        // Positions are read only after the column loop, because moving borders shifts the left
        // edges by which measure_rows finds its column.
        for (const long long x : column_positions(read())) {
            equalize([&, x] { return measure_rows(read(), x, roles, rects); }, ROW_DIRECTIONS, resize, pacing);
        }
    } catch (const std::exception& error) {
        rebalance_logger().warning_with_traceback("_rebalance_eager failed (non-fatal)", error);
    }
}

}  // namespace zembrel::backends::cmux
