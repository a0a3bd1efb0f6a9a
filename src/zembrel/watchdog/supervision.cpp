/*
 * Turns the folded state of one run into reports typed to the chief or the dispatching role.
 * _resolve_supervision_state supplies the state, and _check_supervision hands it to the bounce
 * check and the timing check. Each check compares its figure with a limit, then with the figure
 * its notified file holds, and only then calls _wake_dispatcher. The file is written after that
 * call, so a throw or a busy pane leaves the old record and the report comes up again next pass.
 */
#include "zembrel/watchdog/supervision.hpp"

#include <cctype>

#include "zembrel/state/journal.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/sha1.hpp"
#include "zembrel/watchdog/escalation.hpp"

namespace zembrel::watchdog {

namespace {

// Anchored at both ends, so "1h30m" fails as a whole instead of matching its first part. For a
// bare "90" the second group is empty, which unit_seconds takes as seconds.
const regex::Regex& expect_pattern() {
    static const regex::Regex pattern(R"(^\s*(\d+(?:\.\d+)?)\s*([smhd]?)\s*$)", {.ignore_case = true});
    return pattern;
}

double unit_seconds(std::string_view unit) {
    if (unit == "m") return 60.0;
    if (unit == "h") return 3600.0;
    if (unit == "d") return 86400.0;
    return 1.0;  // "s" or none
}

// The stripped text of a notified file, "0" for an empty one; none when it is missing. An
// unreadable file reads as "0" too, which no report matches.
std::optional<std::string> notified_text(const std::string& path) {
    if (!files::is_file(path)) return std::nullopt;
    try {
        const std::optional<std::string> content = files::read_text(path);
        const std::string text = content ? pyfmt::strip(*content) : "";
        return text.empty() ? "0" : text;
    } catch (const std::exception&) {
        return "0";
    }
}

void write_notified(const std::string& path, std::string_view content) { state::write_state_file(path, content); }

}  // namespace

std::optional<double> parse_expect_seconds(const std::optional<std::string>& expect) {
    if (!expect || expect->empty()) return std::nullopt;
    const std::optional<regex::Match> match = expect_pattern().match(*expect);
    if (!match) return std::nullopt;
    const std::optional<double> number = pyfmt::parse_float(match->str(1));
    if (!number) return std::nullopt;
    std::string unit = match->str(2);
    // unit_seconds knows only lower case, so without this "2 D" would mean 2 seconds instead of 2
    // * 86400 = 172800. The cast matters because std::tolower is undefined for negative char
    // values.
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *number * unit_seconds(unit);
}

std::string _supervision_dir(std::string_view root, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/supervision";
}

// Hashing turns free text, which may hold slashes or be very long, into a short fixed-length file
// name. Changing the key would orphan the records already on disk.
std::string _item_key(std::string_view item) { return sha1::sha1_hex(item).substr(0, 16); }

std::string _timing_notified_path(std::string_view root, const state::Instance& instance, std::string_view item) {
    return _supervision_dir(root, instance) + "/" + _item_key(item) + ".timing-notified";
}

std::string _breaker_notified_path(std::string_view root, const state::Instance& instance, std::string_view item) {
    return _supervision_dir(root, instance) + "/" + _item_key(item) + ".breaker-notified";
}

std::optional<Supervised> _resolve_supervision_state(const Watch& watch, const std::optional<std::string>& run_id) {
    if (!run_id || run_id->empty()) return std::nullopt;
    state::journal::ItemState state =
        state::journal::run_state(state::journal::read_journal(watch.root, watch.instance), *run_id);
    // The overrun trigger needs both: one is whom it tells, the other starts its clock. A run
    // lacking either gets no bounce check as well.
    if (!state.dispatched_by || !state.dispatched_at) return std::nullopt;
    return Supervised{.state = std::move(state), .run_id = *run_id};
}

void _check_supervision(const Watch& watch, const std::optional<Supervised>& supervised,
                        const AgentsByRole& agents_by_role, bool auto_handoff) {
    if (!supervised) return;
    if (files::is_file(state::run_complete_marker_path(watch.root, watch.instance))) return;
    // Both checks share one try, so a throw in the bounce check also skips the timing check for
    // this pass.
    try {
        _check_bounce_breaker(watch, *supervised, agents_by_role, auto_handoff);
        _check_timing_trigger(watch, *supervised, agents_by_role, auto_handoff);
    } catch (const std::exception& error) {
        logger().error_with_traceback("Supervision pass failed (non-fatal)", error);
    }
}

void _check_bounce_breaker(const Watch& watch, const Supervised& supervised, const AgentsByRole& agents_by_role,
                           bool auto_handoff) {
    const int bounces = supervised.state.bounces;
    if (bounces < BOUNCE_BREAKER_THRESHOLD) return;
    const std::string path = _breaker_notified_path(watch.root, watch.instance, supervised.key_text());
    if (const std::optional<std::string> text = notified_text(path)) {
        // The file holds the last count reported: with "2" stored, 2 bounces stay quiet and 3
        // report again. Text that is no number counts as 0, below the threshold, so the report
        // goes out.
        if (pyfmt::parse_int(*text).value_or(0) >= bounces) return;
    }
    const std::optional<Notice> woken = _wake_dispatcher(
        watch, "chief",
        "[supervision] item currently held by '" + supervised.state.holder.value_or("") + "' has bounced " +
            std::to_string(bounces) + " time(s) between roles without landing (breaker threshold " +
            std::to_string(BOUNCE_BREAKER_THRESHOLD) +
            "). Route it to analyst at the max tier with the full bounce history attached, or escalate to the user.",
        agents_by_role, auto_handoff);
    // Not typed: the next pass tells the chief.
    if (woken == Notice::pane_busy) return;
    // A call that returned no value is recorded too, so the chief hears nothing more until the
    // count rises.
    write_notified(path, std::to_string(bounces));
}

void _check_timing_trigger(const Watch& watch, const Supervised& supervised, const AgentsByRole& agents_by_role,
                           bool auto_handoff) {
    const state::journal::ItemState& state = supervised.state;
    const std::optional<double> expected = parse_expect_seconds(state.expect);
    if (!expected || !state.dispatched_at || !state.dispatched_by) return;
    // Dispatched at 1000 with "10m", the item is overdue only after 1600; exactly 1600 is still in
    // time.
    if (watch.clock.wall() - *state.dispatched_at <= *expected) return;
    const std::string path = _timing_notified_path(watch.root, watch.instance, supervised.key_text());
    if (const std::optional<std::string> text = notified_text(path)) {
        // The record is the dispatch time itself, so dispatching the same item again makes a
        // different value and earns a new report.
        if (pyfmt::parse_float(*text).value_or(0.0) == *state.dispatched_at) return;
    }
    const std::optional<Notice> woken = _wake_dispatcher(
        watch, *state.dispatched_by,
        "[supervision] item held by '" + state.holder.value_or("") + "' has exceeded its expected " + *state.expect +
            ". Check on it: ping the role, demand an answer, bounce it formally, escalate to the user, or decide to "
            "wait.",
        agents_by_role, auto_handoff);
    if (woken == Notice::pane_busy) return;
    // std::to_string would round to six decimals, the exact comparison above could then miss, and
    // the report would repeat on later passes.
    write_notified(path, pyfmt::float_repr(*state.dispatched_at));
}

}  // namespace zembrel::watchdog
