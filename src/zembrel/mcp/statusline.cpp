/*
 * Builds the roster text from the workers' state files and the ends of their logs, keeping nothing
 * between calls. The roles come from `known_roles`, are put in display order, and are then turned
 * one by one into a line by `role_line`. All lines share one wall clock reading, so their elapsed
 * times are measured to the same moment.
 */
#include "zembrel/mcp/statusline.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "zembrel/headless/liveness.hpp"
#include "zembrel/headless/manager.hpp"
#include "zembrel/mcp/progress.hpp"
#include "zembrel/mcp/tailing.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

// A role missing from this list is still shown, after the listed ones.
constexpr std::array<std::string_view, 8> STATUSLINE_ORDER{"chief",     "conductor",   "researcher", "planner",
                                                           "principal", "implementer", "reviewer",   "analyst"};

// Counts code points, not bytes, so non-ASCII text is not padded short; text already wide enough
// is returned whole, never cut.
std::string pad(std::string text, std::size_t width) {
    const std::size_t length = code_point_count(text);
    if (length < width) text.append(width - length, ' ');
    return text;
}

std::string role_line(const std::string& root, const std::string& instance, const std::string& role, double now) {
    const headless::WorkerState state = headless::load_state(root, instance, role);
    // A state that still says "running" but whose recorded pid is dead counts as ended and gets
    // the check mark; without a pid the status alone decides.
    const bool live = state.status == "running" && !(state.pid && !headless::is_alive(state.pid));
    const std::string_view glyph = live ? "\u25cf" : state.status == "idle" ? "\u00b7" : "\u2713";
    std::string elapsed;
    // A start time of 0 counts as unset; otherwise the whole wall clock reading would show as
    // elapsed.
    if (live && state.started_at && *state.started_at != 0) {
        elapsed = std::to_string(pyfmt::round_to_int(now - *state.started_at)) + "s";
    }
    std::string detail;
    if (const std::optional<headless::Rendering> event = _tail_last_rich_event(state.log)) {
        // The latest event wins over the status, so an unusual status is spelled out only when the
        // log yields no event.
        detail = std::string(kind_glyph(event->kind)) + " " + event->text;
    } else if (state.status != "running" && state.status != "idle" && state.status != "done") {
        detail = state.status;
    }
    // Width 11 fits "implementer", the longest listed role; width 5 fits up to "9999s".
    const std::string line = std::string(role_emoji(role)) + " " + pad(role, 11) + " " + std::string(glyph) + " " +
                             pad(elapsed, 5) + " " + detail;
    return cut_code_points(pyfmt::rstrip(line), STATUSLINE_LINE_MAX);
}

}  // namespace

std::string render_hub_statusline(const std::string& root, const std::optional<std::string>& instance,
                                  clock::Clock& clock) {
    const std::string inst = instance.value_or("");
    const std::vector<std::string> known = headless::HeadlessWorkerManager().known_roles(root, inst);
    if (known.empty()) return "";
    std::vector<std::string> ordered;
    for (std::string_view role : STATUSLINE_ORDER) {
        if (std::find(known.begin(), known.end(), role) != known.end()) ordered.emplace_back(role);
    }
    for (const std::string& role : known) {
        if (std::find(STATUSLINE_ORDER.begin(), STATUSLINE_ORDER.end(), role) == STATUSLINE_ORDER.end()) {
            ordered.push_back(role);
        }
    }
    const double now = clock.wall();
    std::string text;
    for (const std::string& role : ordered) {
        if (!text.empty()) text += '\n';
        text += role_line(root, inst, role, now);
    }
    return text;
}

}  // namespace zembrel::mcp
