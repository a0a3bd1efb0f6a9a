/*
 * Reports a finished run to the chief and the user, with the marker file as the record of whether
 * that is still due. _surface_deferrals takes the lock, reads the deferral ledger once and passes
 * it to _notify_chief, whose result decides whether the desktop notification and the final mark
 * follow. The mark comes last, so a process that dies earlier leaves the report due.
 */
#include "zembrel/handoff/run_complete.hpp"

#include <cerrno>

#include "zembrel/config/templates.hpp"
#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/handoff/reveal.hpp"
#include "zembrel/state/deferrals_render.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

// An empty dispatcher is treated like a missing one and gives the neutral wording.
std::string _opener(const std::optional<std::string>& dispatcher) {
    if (dispatcher && *dispatcher == "chief") return "Reviewer PASSed the run you dispatched";
    if (dispatcher && !dispatcher->empty()) return "Reviewer PASSed a run dispatched by " + *dispatcher;
    return "Reviewer PASSed a run";
}

void _surface_deferrals(const Context& ctx, const std::string& finishing_role) {
    const std::string marker_path = state::run_complete_marker_path(ctx.root, ctx.instance);
    // A cheap test that spares the lock for a marker already dealt with.
    if (_already_notified(marker_path)) return;
    // The hook and the watchdog may reach one marker at the same moment; whoever holds the lock
    // reports, the other leaves it (and finds it reported next time).
    const std::optional<files::FileLock> lock = files::FileLock::acquire(
        paths::join(paths::dirname(marker_path), RUN_COMPLETE_LOCK_FILE), {.timeout = 0.0, .clock = &ctx.clock});
    if (!lock) return;
    // Tested again under the lock: another process may have reported and let go between the first
    // test and the acquire, and the chief would then be told twice.
    if (_already_notified(marker_path)) return;
    const std::vector<state::deferrals::Entry> entries = state::deferrals::read_ledger(ctx.root, ctx.instance);
    // The opt-out removes the deferrals from the notice and silences the desktop notification. The
    // chief still hears that the run is over, and the marker is still marked.
    const bool suppressed = files::is_file(state::deferral_conductor_optout_marker_path(ctx.root, ctx.instance));
    const bool settled = _notify_chief(ctx, {.marker_path = marker_path,
                                             .entries = entries,
                                             .finishing_role = finishing_role,
                                             .ledger_suppressed = suppressed});
    // The chief was not told: the report is still due, notification and all.
    if (!settled) return;
    if (!entries.empty() && !suppressed) {
        // Caught here so that a failed notification cannot skip the mark below; the notice is
        // already settled, and the next caller would repeat it.
        try {
            notify(ctx, "zembrel: run complete", "Run complete: " + state::deferrals::render_counts(entries) + ".");
        } catch (const std::exception& error) {
            logger().error_with_traceback("Failed to notify on run completion (non-fatal)", error);
        }
    }
    _mark_notified(marker_path);
}

bool _notify_chief(const Context& ctx, const ChiefNotice& notice) {
    // An ordinary error in this block is logged and falls through to the final true, so the marker
    // is marked and the notice is not tried again.
    try {
        const std::optional<std::string> text = files::read_text(notice.marker_path);
        // A marker that has gone becomes an exception, to take the same logged path as the other
        // failures.
        if (!text) throw OsError(ENOENT, "open", notice.marker_path);
        // The marker's text is the path of the review. Undecodable bytes are replaced instead of
        // failing, and the surrounding white space is stripped so the path fits in the sentence.
        const std::string review_path = pyfmt::strip(pyfmt::decode_replace(*text));
        std::optional<std::string> dispatcher;
        const std::optional<std::string> run_id = ctx.backend.get_run_id(ctx.workspace());
        // Without a run id the journal is not read, the dispatcher stays unset and the opener is
        // "Reviewer PASSed a run".
        if (run_id && !run_id->empty()) {
            dispatcher = state::journal::run_state(state::journal::read_journal(ctx.root, ctx.instance), *run_id)
                             .dispatched_by;
        }
        std::string message = "[run complete] " + _opener(dispatcher) + " - see " + review_path + ".";
        if (!notice.entries.empty() && !notice.ledger_suppressed) {
            message += "\n\n" + state::deferrals::render_pane_summary(notice.entries) + "\n\n" +
                       std::string(TRIAGE_INSTRUCTION);
        }
        const std::optional<std::string> template_name = ctx.backend.get_template_name(ctx.workspace());
        const auto agents_by_role = config::template_pane_agents(template_name);
        backends::PanePtr chief = ctx.backend.find_role_pane({.marker = ctx.root, .role = "chief", .instance = ctx.instance});
        if (!chief) chief = _reveal_destination(ctx, notice.finishing_role, "chief", template_name);
        // Counts as settled: with no pane to be had, the caller goes on to the notification and
        // the mark instead of leaving the report due.
        if (!chief) return true;
        const auto agent = agents_by_role.find("chief");
        // Held until the end of the try block, so it covers the typing below.
        const std::optional<state::PaneWriter> writer = hold_pane(ctx, "chief", "the run-complete notice");
        if (!writer) return false;
        // The text goes into a live input, so control characters are taken out first. The agent
        // name is left unset when the template names none for the chief.
        ctx.backend.send_role_prompt(
            "chief", chief,
            {.text = without_controls(message),
             .submit = false,
             .agent = agent == agents_by_role.end() ? backends::AgentName() : backends::AgentName(agent->second)});
    } catch (const std::exception& error) {
        logger().error_with_traceback("Failed to notify chief of run completion (non-fatal)", error);
    }
    return true;
}

}  // namespace zembrel::handoff
