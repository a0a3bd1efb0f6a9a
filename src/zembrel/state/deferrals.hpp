// The deferral ledger: per workspace session, the items roles consciously left open or settled on
// their own during a run ("deferrals.jsonl" in the session directory). It is append-only: an item
// is never edited or removed; resolving one appends a retraction naming its id, and readers fold
// retractions into the entry's `resolved` flag.
//
// Two kinds of line, each one JSON object written with ", " and ": " and nothing but ASCII:
//   {"id": "1a2b3c4d", "role": "planner", "kind": "deferred", "summary": "...",
//    "pointer": "docs/planning/x.md#retry", "ts": 1700000000.25, "gap": null}
//   {"resolves": "1a2b3c4d", "ts": 1700000100.5}
//
// Writers: `zembrel defer`, `zembrel defer-resolve`, the ask command. Readers: run-complete
// reporting, the watchdog, the status board and `zembrel deferrals`. No lock is taken: each append
// is one whole-line write on an O_APPEND descriptor.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::state::deferrals {

// The recognised kinds, in display order (kind counts, the `defer` command's choices).
inline constexpr std::array<std::string_view, 4> KINDS{"deferred", "downscoped", "autonomous", "unresolved"};
// Kinds recorded for audit only; every other kind is actionable.
inline constexpr std::array<std::string_view, 1> AUDIT_KINDS{"autonomous"};

// One deferral item (not the journal's Entry).
struct Entry {
    std::string role{};
    std::string kind{};
    std::string summary{};
    // Document holding the prose detail, optionally "#anchor".
    std::string pointer{};
    double ts = 0.0;
    std::optional<std::string> gap{};
    // The ledger id; none for items that did not come from a ledger.
    std::optional<std::string> id{};
    bool resolved = false;

    bool operator==(const Entry&) const = default;
};

struct NewEntry {
    std::string role{};
    std::string kind{};
    std::string summary{};
    std::string pointer{};
    std::optional<std::string> gap{};
};

// Appends one entry line (summary normalised, nothing else validated) and returns its new id:
// 8 lowercase hexadecimal digits from a random UUID, not checked against the file. Creates the
// session directory when missing. Throws OsError when the directory or the line cannot be written.
std::string append_entry(std::string_view root, const Instance& instance, const NewEntry& entry,
                         clock::Clock& clock = clock::real());

// Appends a retraction of `entry_id` (not checked for existence or form). Throws OsError.
void resolve_entry(std::string_view root, const Instance& instance, std::string_view entry_id,
                   clock::Clock& clock = clock::real());

// The session ledger's entries in file order with retractions folded in (resolved ones flagged,
// not dropped). Empty for a missing ledger.
std::vector<Entry> read_ledger(std::string_view root, const Instance& instance);

// The same for a ledger file given by path: empty unless it is a regular file. Blank lines, lines
// that are not UTF-8, not JSON or not an object, entries lacking role/kind/summary/pointer and
// entries whose "ts" is not a number (or numeric text) are skipped. Throws OsError when an
// existing file cannot be read.
std::vector<Entry> _read_ledger_file(const std::string& path);

// The entries of every named session's ledger (<project state dir>/s/*/deferrals.jsonl, in path
// order) whose pointer contains `slug`; the flat session's ledger is not among them.
std::vector<Entry> find_ledger_entries_for_slug(std::string_view root, std::string_view slug);

// The ledger files of the project's named sessions, sorted by path. Names beginning with "." are
// not sessions.
std::vector<std::string> _session_ledger_paths(std::string_view root);

// Runs of white space made one blank, none at either end.
std::string _normalize_summary(std::string_view text);

// The entry line written for `entry` with `id` and `ts` (with its line feed).
std::string _entry_line(std::string_view id, const NewEntry& entry, double ts);

}  // namespace zembrel::state::deferrals
