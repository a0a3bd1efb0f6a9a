/*
 * Shows what one worker has been doing, either as a snapshot of its latest events or as a running
 * follow. The command settles root, session and role, takes the log's path from the worker's
 * state, and passes the raw lines of a LogTail through _render_stream_lines to print_events. The
 * follow loads the state anew on each pass, because both the log's path and the status can change
 * while it runs.
 */
#include "zembrel/operator/hub_peek.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "zembrel/headless/state.hpp"
#include "zembrel/operator/arguments.hpp"
#include "zembrel/operator/target.hpp"
#include "zembrel/operator/log_tail.hpp"

namespace zembrel::operator_ {

namespace {

void print_events(const std::vector<std::string>& events, std::ostream& out) {
    for (const std::string& event : events) out << terminal_safe(event) << "\n";
    out.flush();
}

}  // namespace

void _follow_hub_peek(const std::string& root, const std::string& role, const std::string& instance,
                      const std::string& initial_log, std::ostream& out, const ViewLoop& loop) {
    LogTail tail(initial_log);
    // When the passes began to see the worker stopped; negative while it runs.
    double idle_since = -1;
    while (!loop.stopped()) {
        const headless::WorkerState state = headless::load_state(root, instance, role);
        // Another path in the state means the worker was started again. The new LogTail begins at
        // offset 0, so the new log is shown from its first event.
        if (state.log && !state.log->empty() && *state.log != tail.path()) {
            out << "--- " << role << ": new session, following " << *state.log << " ---\n";
            tail = LogTail(*state.log);
        }
        std::vector<std::string> events = _render_stream_lines(tail.read_new_lines());
        // A stop that came during the read ends the follow before these events are printed.
        if (loop.stopped()) return;
        print_events(events, out);
        if (state.status == "running") {
            idle_since = -1;
        } else {
            const double now = loop.clock->monotonic();
            // Only the first pass that finds the worker stopped sets the time, and a running pass
            // clears it, so a quick restart does not end the follow. With a stop first seen at
            // 100.0, a pass at 103.0 still goes on and one at 103.5 ends.
            if (idle_since < 0) idle_since = now;
            if (now - idle_since > PEEK_FOLLOW_GRACE_SECONDS) {
                // The worker has stopped writing: an unfinished last line is all there will be.
                print_events(_render_stream_lines(tail.read_new_lines(true)), out);
                out << "--- " << role << ": " << state.status << " ---\n";
                out.flush();
                return;
            }
        }
        loop.clock->sleep(VIEW_PASS_INTERVAL_SECONDS);
    }
}

void _run_hub_peek_command(const argparse::Namespace& args, std::ostream& out, const ViewLoop& loop) {
    const std::string root = resolve_root(args.text("root"));
    const std::string instance = target_session(root, args.optional_text("instance"), Use::view).value_or("");
    const std::string& role = args.text("role");
    check_worker_role(role);
    const headless::WorkerState state = headless::load_state(root, instance, role);
    if (!state.log || !is_log_file(*state.log)) {
        out << "No stream log yet for role '" << role << "' - it hasn't run in this workspace.\n";
        return;
    }
    if (args.flag("follow")) {
        _follow_hub_peek(root, role, instance, *state.log, out, loop);
        return;
    }
    LogTail tail(*state.log);
    const std::vector<std::string> events = _render_stream_lines(tail.read_new_lines(true));
    // --lines is at least 1 (the grammar refuses less).
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(args.integer("lines"), 1));
    // The comparison keeps the unsigned subtraction from wrapping: 50 events with 20 wanted start
    // at index 30, 5 events with 20 wanted start at 0.
    const std::size_t first = events.size() > wanted ? events.size() - wanted : 0;
    print_events({events.begin() + static_cast<std::ptrdiff_t>(first), events.end()}, out);
    out << "--- " << role << ": " << state.status << ", session " << state.session_id.value_or("None") << " ---\n";
}

}  // namespace zembrel::operator_
