/*
 * Advances one call's view of the running workers, one poll at a time. A poll checks the time
 * limit, finalizes workers that are gone, picks the running role, reads what its log has gained,
 * and then serves the keep-alive and lock timers. The watched role, its log and the byte offset
 * carry over between polls, so the polls of one loop must come in order with clock readings that
 * don't go back.
 */
#include "zembrel/mcp/stream.hpp"

#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/mcp/tailing.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

std::string ceiling_notice() {
    return "[hub] dispatch still running after " + pyfmt::fixed(HUB_DISPATCH_TIMEOUT_SECONDS / 60, 0) +
           "m - re-attach with follow()";
}

StreamLoop::StreamLoop(StreamArgs args, double start)
    : args_(std::move(args)), start_(start), last_emit_at_(start), last_lock_write_(start) {
    write_lock(args_.initial_role);
}

// The lock is stamped with wall time, while the timers in `poll` compare only the readings passed
// to it; the two must not be mixed.
void StreamLoop::write_lock(const std::string& role) {
    clock::Clock& wall = args_.lock_clock ? *args_.lock_clock : clock::real();
    headless::write_dispatch_lock(args_.root, instance_text(), args_.pid, role, wall.wall());
}

// Any line sent restarts the keep-alive wait. If the callback throws, `last_emit_at_` stays as it
// was.
void StreamLoop::report(double now) {
    args_.report_progress(_format_progress(sections_, watched_role_, now));
    last_emit_at_ = now;
}

std::optional<std::string> StreamLoop::poll(double now) {
    if (now - start_ > HUB_DISPATCH_TIMEOUT_SECONDS) return ceiling_notice();
    const std::string instance = instance_text();
    const std::vector<std::string> roles = manager_.known_roles(args_.root, instance);
    // A run seen ended is finished now, not at the watchdog's next pass: the views and the next
    // dispatch read it as it is.
    backends::hub::finalize_gone_workers(args_.root, args_.instance, roles);
    const std::optional<std::string> live = headless::_pick_running_role(args_.root, instance, roles);
    if (!live) {
        // Keeps the first reading without a worker: if that was 100, the loop can end from 105 on.
        // A queued prompt holds the loop open but does not restart this wait.
        if (!none_since_) none_since_ = now;
        if (!_any_queued(args_.root, instance, roles) && now - *none_since_ >= HUB_HANDOFF_GRACE_SECONDS) {
            return backends::hub::finalize_digest(args_.root, args_.instance, watched_role_.value_or(args_.initial_role));
        }
    } else {
        none_since_.reset();
        if (live != watched_role_) {
            if (watched_role_) {
                if (RoleSection* previous = sections_.find(*watched_role_)) previous->ended = now;
            }
            watched_role_ = live;
            current_log_ = headless::load_state(args_.root, instance, *live).log;
            offset_ = 0;
            if (RoleSection* existing = sections_.find(*live)) {
                // Copied out first because `existing` points into `sections_`, which `put_last`
                // changes.
                RoleSection section = *existing;
                section.reopen(now);
                sections_.put_last(*live, std::move(section));
            } else {
                sections_.put_last(*live, RoleSection(now));
            }
            report(now);
        } else {
            // A new run of the same role (a queued prompt started after the last one ended)
            // writes a new log: follow it from its start.
            const std::optional<std::string> log = headless::load_state(args_.root, instance, *live).log;
            // A state without a log path keeps the current log and offset.
            if (log && log != current_log_) {
                current_log_ = log;
                offset_ = 0;
            }
        }
        // The offset moves on even when nothing in the new lines renders. Of several new events
        // only the last is reported.
        auto [lines, offset] = _tail_new_lines(current_log_, offset_);
        offset_ = offset;
        if (std::optional<headless::Rendering> event = _render_latest(lines)) {
            // The section exists here: the watched role is the live one, and it was put in when
            // the watch began.
            sections_.find(*watched_role_)->add_event(std::move(*event));
            report(now);
        }
    }
    if (now - last_emit_at_ >= PROGRESS_KEEPALIVE_SECONDS) {
        const std::string role = watched_role_.value_or(args_.initial_role);
        RoleSection* section = sections_.find(role);
        // Before any worker has been seen, the initial role gets a section dated from the start of
        // the call.
        if (section == nullptr) section = &sections_.put_last(role, RoleSection(start_));
        if (section->events.empty()) section->add_event({.kind = "text", .text = "still running"});
        report(now);
    }
    // Has its own timer, since steady progress lines keep putting off the keep-alive above. A
    // change of role reaches the lock only at this refresh.
    if (now - last_lock_write_ >= PROGRESS_KEEPALIVE_SECONDS) {
        write_lock(watched_role_.value_or(args_.initial_role));
        last_lock_write_ = now;
    }
    return std::nullopt;
}

}  // namespace zembrel::mcp
