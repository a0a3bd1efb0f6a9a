/*
 * Counts guard denials and questions per role from the run's files and, when a role reaches either
 * threshold, offers the conductor one sentence about it. The counts are taken afresh on each pass
 * and nothing is cached. That goes on until the notified file exists, which ends the check for
 * this session directory. The text is typed but not submitted, so it waits in the conductor's
 * input.
 */
#include "zembrel/watchdog/lane_drift.hpp"


#include <memory>
#include <set>

#include "zembrel/config/templates.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_scan.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::watchdog {

namespace {

// The non-empty text under `key` of a line holding one JSON object, or none.
std::optional<std::string> text_member(std::string_view line, std::string_view key) {
    json_scan::ObjectReader reader(line);
    json_scan::Member member;
    std::optional<std::string> found;
    // Reads through to the last member instead of stopping at the first match, since the validity
    // test below needs the whole line and a repeated key takes its last value:
    // {"role":"a","role":"b"} gives "b", while {"role":"a","role":3} gives none.
    while (reader.next(member)) {
        if (member.key != key) continue;
        if (member.kind != json_scan::Kind::string) {
            found.reset();
            continue;
        }
        // The raw slice is the text itself unless it holds escapes; only then is decoding needed.
        found = member.escaped ? json_scan::decode_string(member.raw) : std::string(member.raw);
    }
    // A malformed line is dropped even if the key was already found in it.
    if (!reader.valid() || !found || found->empty()) return std::nullopt;
    return found;
}

// Only regular files are read: a pipe planted under a ledger's name would block the pass.
std::optional<std::string> read_or_none(const std::string& path) {
    if (!files::is_file(path)) return std::nullopt;
    try {
        return files::read_text(path);
    } catch (const std::exception&) {
        // A file that vanishes or turns unreadable after the test above counts as absent, so it
        // cannot end the pass.
        return std::nullopt;
    }
}

}  // namespace

RoleCounts _count_by_role(const std::string& path, std::string_view key) {
    RoleCounts counts;
    const std::optional<std::string> content = read_or_none(path);
    if (!content) return counts;
    for (const std::string_view line : strings::split(*content, '\n')) {
        // Blank lines, such as the piece after a final newline, hold no object and add nothing.
        if (const std::optional<std::string> role = text_member(line, key)) ++counts[*role];
    }
    return counts;
}

RoleCounts _ask_counts_by_asker(std::string_view root, const state::Instance& instance) {
    RoleCounts counts;
    const std::string asks = state::session_marker_dir(root, instance) + "/asks";
    for (const std::string& name : files::list_dir(asks)) {
        if (!name.ends_with(".question")) continue;
        const std::optional<std::string> content = read_or_none(asks + "/" + name);
        if (!content) continue;
        // A question file is parsed whole as one object, so it adds at most one to its asker's
        // count.
        if (const std::optional<std::string> asker = text_member(*content, "asker")) ++counts[*asker];
    }
    return counts;
}

std::optional<std::string> lane_drift_summary(std::string_view root, const state::Instance& instance) {
    const RoleCounts denials = _count_by_role(state::guard_denials_path(root, instance), "role");
    const RoleCounts asks = _ask_counts_by_asker(root, instance);
    // A set, so a role over both thresholds is named once and the order of names does not depend
    // on which count flagged it.
    std::set<std::string> flagged;  // byte order is code-point order in UTF-8
    for (const auto& [role, count] : denials) {
        if (count >= LANE_DRIFT_DENIAL_THRESHOLD) flagged.insert(role);
    }
    for (const auto& [role, count] : asks) {
        if (count >= LANE_DRIFT_ASK_THRESHOLD) flagged.insert(role);
    }
    if (flagged.empty()) return std::nullopt;
    // A role flagged by one count may be missing from the other, which then reads as 0: five
    // denials and no questions give "(5 guard denial(s), 0 ask(s))".
    const auto count_of = [](const RoleCounts& counts, const std::string& role) {
        const auto found = counts.find(role);
        return found == counts.end() ? 0 : found->second;
    };
    std::string note = "Possible lane drift this run: ";
    bool first = true;
    for (const std::string& role : flagged) {
        if (!first) note += "; ";
        first = false;
        note += role + " (" + std::to_string(count_of(denials, role)) + " guard denial(s), " +
                std::to_string(count_of(asks, role)) + " ask(s))";
    }
    return note + ".";
}

std::string _lane_drift_notified_path(std::string_view root, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/lane-drift.notified";
}

void _check_lane_drift(const Watch& watch) {
    const std::string notified = _lane_drift_notified_path(watch.root, watch.instance);
    // Tested first, so the ledger and the question files are not read again once the note is
    // settled.
    if (files::is_file(notified)) return;
    const std::optional<std::string> note = lane_drift_summary(watch.root, watch.instance);
    if (!note) return;
    try {
        const backends::PanePtr pane =
            watch.backend.find_role_pane({.marker = watch.root, .role = "conductor", .instance = watch.instance});
        if (pane) {
            const std::optional<std::string> template_name = watch.backend.get_template_name(watch.workspace());
            // Role names come from ledgers other processes write: no control character reaches the pane.
            const Notice offered = send_notice(watch, "conductor", pane,
                                               {.text = handoff::without_controls(*note),
                                                .submit = false,
                                                .agent = agent_for(config::template_pane_agents(template_name),
                                                                   "conductor")});
            // Not typed: the note is offered again on the next pass.
            if (offered == Notice::pane_busy) return;
        }
    } catch (const std::exception& error) {
        logger().error_with_traceback("Failed to prefill lane-drift note to conductor (non-fatal)", error);
    }
    // Reached after a send, whether or not the agent took it, after a logged failure, and when the
    // conductor has no pane. In each case the note counts as settled and is not offered again;
    // only a busy pane returns earlier and leaves this file unwritten.
    state::write_state_file(notified, "");
}

}  // namespace zembrel::watchdog
