// The event journal: one append-only JSON Lines file per workspace session ("journal.jsonl" in
// the session directory) recording hand-offs, tier and budget decisions, delivery trouble and
// the watchdog's findings. Many processes append to it at once without a lock; each append is a
// single whole-line write. It is never truncated, rotated or rewritten.
//
// A line holds exactly these members, in this order, written with ", " and ": " and nothing but
// ASCII:  {"ts": 1700000000.25, "role": "reviewer", "event": "handoff", "item": null,
//          "dispatched_by": "implementer", "detail": "done:docs/design/x.md", "run_id": "r1"}
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::state::journal {

// One journal record.
struct Entry {
    double ts = 0.0;  // epoch seconds
    std::string role{};
    std::string event{};
    std::optional<std::string> item{};
    std::optional<std::string> dispatched_by{};
    std::optional<std::string> detail{};
    std::optional<std::string> run_id{};

    bool operator==(const Entry&) const = default;
};

// What append_event records; the time is taken at the append.
struct Event {
    std::string role{};
    std::string event{};
    std::optional<std::string> item{};
    std::optional<std::string> dispatched_by{};
    std::optional<std::string> detail{};
    std::optional<std::string> run_id{};
};

// The common event names. Any name may be appended; the hand-off engine also writes
// "handoff_undelivered", "dispatch_unverified", "dispatch_retry", "dispatch_failed", "relaunch"
// and "retune".
inline constexpr std::array<std::string_view, 14> EVENTS{
    "handoff", "stopped_no_marker", "guard_denied", "ask",   "reply",   "ask_timeout", "stalled",
    "idle",    "usage_limited",     "observe",      "cleared", "clear_skipped", "tier", "budget"};

// A run's dispatcher is the latest of the dispatcher roles to hand it on.
using state::DISPATCHER_ROLES;

bool is_dispatcher_role(std::string_view role);

// Appends one line to the session's journal, creating the session directory when missing. The
// detail is stored with its white space collapsed (a detail of only white space becomes "").
// Best effort: a file-system error (a journal that is not a regular file included) loses this one
// event with a warning naming it, and the call returns normally.
void append_event(std::string_view root, const state::Instance& instance, const Event& event,
                  clock::Clock& clock = clock::real());

// append_event for callers that must tell the user when the record is lost (the hooks, whose
// denials and turn events are the journal's evidence): throws OsError instead of swallowing it.
void append_event_checked(std::string_view root, const state::Instance& instance, const Event& event,
                          clock::Clock& clock = clock::real());

// The events in order, their lines in one write, so that a process killed meanwhile leaves all of
// them or none. Best effort, as append_event.
void append_events(std::string_view root, const state::Instance& instance, const std::vector<Event>& events,
                   clock::Clock& clock = clock::real());
// append_events that throws OsError when the lines were not written (the hand-off's record, which
// later hand-offs read back).
void append_events_checked(std::string_view root, const state::Instance& instance, const std::vector<Event>& events,
                           clock::Clock& clock = clock::real());

// The records whose "ts" is `since` or later, in file order, read backwards from the journal's end
// (appenders finish in nearly the order of their times: the reading stops a minute's margin before
// `since`), so a long journal costs only its tail. Skips lines as read_journal does; empty when
// there is no journal. Throws OsError when an existing journal cannot be read.
std::vector<Entry> read_journal_since(std::string_view root, const state::Instance& instance, double since);

// The session's journal in file order; empty when there is none. Lines that are not a JSON
// object with "role" and "event", whose "ts" is not a number (or numeric text) of a representable
// time, or that are not UTF-8 are skipped. Throws OsError when an existing journal cannot be read.
std::vector<Entry> read_journal(std::string_view root, const state::Instance& instance);

// One line per record: "<local ctime-style time> <role> <event>" then "item=", "dispatched_by="
// and "detail=" parts for the non-empty ones; lines joined by "\n" with none at the end.
// "No journal entries found." for no records.
std::string render_journal(const std::vector<Entry>& entries);

// "Thu Jan  1 00:00:00 1970": `ts` as local time in the layout of C's ctime, the fraction of the
// second dropped. Fixed English names: the text must not change with the user's locale.
std::string local_ctime(double ts);

// `text` split at runs of white space and joined with single blanks.
std::string _normalize_detail(std::string_view text);

// read_journal for an explicit file path.
std::vector<Entry> _read_journal_file(const std::string& path);

// The record a journal line holds, or none when the line is to be skipped.
std::optional<Entry> parse_journal_line(std::string_view line);

// The journal line (with its line feed) for `entry`.
std::string format_journal_line(const Entry& entry);

}  // namespace zembrel::state::journal
